#include <gtest/gtest.h>

#include <string>

#include "foundation/logging/Log.h"

namespace {

using vyx::formatLogMessage;

TEST(FormatLogMessagePrintfPath, CutsAndLineFeedsAtTheEdges) {
    const std::string big(5000, 'x');
    // Cut to 4094 characters first; a line feed beyond the cut is gone with the rest.
    EXPECT_EQ(formatLogMessage("%s\n", big.c_str()), std::string(4094, 'x'));
    // A line feed inside the kept part is the last one and is removed.
    const std::string withLf = std::string(100, 'a') + "\n" + std::string(5000, 'b');
    const std::string cut = formatLogMessage("%s", withLf.c_str());
    EXPECT_EQ(cut.size(), 4093u);
    EXPECT_EQ(cut, std::string(100, 'a') + std::string(3993, 'b'));
    EXPECT_EQ(formatLogMessage("%s", std::string(4094, 'y').c_str()).size(), 4094u);
    EXPECT_EQ(formatLogMessage("%s", std::string(4093, 'y').c_str()).size(), 4093u);
    EXPECT_EQ(formatLogMessage("\n%d", 5), "5");
    EXPECT_EQ(formatLogMessage("%d\n", 5), "5");
    EXPECT_EQ(formatLogMessage("%s", ""), "");
}

TEST(FormatLogMessagePrintfPath, TextEndsAtAnEmbeddedNul) {
    EXPECT_EQ(formatLogMessage("ab%cde\n", '\0'), "ab");
    EXPECT_EQ(formatLogMessage("%s|%c|%s", "left", '\0', "right"), "left|");
}

TEST(FormatLogMessagePrintfPath, WithoutArgumentsOnlyDoubledPercentConverts) {
    EXPECT_EQ(formatLogMessage("50%% and %s stays\n"), "50% and %s stays");
    EXPECT_EQ(formatLogMessage("%"), "%");
    std::string many(5000, '%');
    EXPECT_EQ(formatLogMessage(many.c_str()).size(), 2500u);
    many = std::string(9000, 'z') + "%%";
    EXPECT_EQ(formatLogMessage(many.c_str()).size(), 4094u);
}

} // namespace
