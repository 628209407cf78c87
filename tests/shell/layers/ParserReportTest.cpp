#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "shell/config/ConfigFiles.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"

namespace {

// Bytes that are no UTF-8 in a layer whose two readers disagree (the array) are reported, not
// thrown out of the reader: the report carries them replaced.
TEST(ParserReport, LayerWithInvalidUtf8IsReportedWithoutThrowing) {
    vyx::test::RecordingLogger logger;
    vyx::test::RecordingTelemetry telemetry;
    vyx::services::settings::ConfigSystem store;
    std::istringstream layer("a = \"x\xff\xfey\"\nlist = [1, 2]\n\"k\xc3\" = 1\n");
    vyx::services::settings::loadStream(store, layer, "latin.cfg");
    const auto events = telemetry.named("load.new.cfg");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].attributes.getString("success"), "false");
    EXPECT_NE(events[0].attributes.getString("new").find("x\xef\xbf\xbd"), std::string::npos)
        << events[0].attributes.getString("new");
    // And said in the log: the file's owner learns that it is not what a settings file must be.
    EXPECT_EQ(
        logger.count("Configuration layer [latin.cfg] is not valid UTF-8; its bytes are taken as they are"),
        1u);
}

} // namespace
