#include <gtest/gtest.h>

#include <string>

#include <grpc/support/log.h>

#include "online/grpc/GrpcLibraryLog.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::services::ipc::kMaxGrpcLineBytes;
using vyx::services::ipc::logGrpcLibraryLine;

size_t linesWith(const vyx::test::RecordingLogger& logger, const std::string& text) {
    size_t found = 0;
    for (const auto& record : logger.records()) {
        found += record.message.find(text) != std::string::npos ? 1 : 0;
    }
    return found;
}

// However often the library writes from one place, the log gets its first line of the minute; each
// other place gets its own, so a flood of one kind never hides another. Each line is cut short.
TEST(GrpcLibraryLog, EachPlaceIsLoggedOnceAMinuteAndCut) {
    vyx::test::RecordingLogger logger;
    logger.setLevel(99999);
    const std::string longText = "peer said " + std::string(20000, 'x') + "\n\x1b[2Jforged line";
    for (int i = 0; i < 5000; ++i) {
        logGrpcLibraryLine("src/core/tsi/flood_a.cc", 11, GPR_LOG_SEVERITY_ERROR, longText);
        logGrpcLibraryLine("src/core/tsi/flood_b.cc", 22, GPR_LOG_SEVERITY_ERROR, "handshake failed");
    }
    EXPECT_EQ(linesWith(logger, "flood_a.cc:11"), 1u);
    EXPECT_EQ(linesWith(logger, "flood_b.cc:22: handshake failed (and 0 more since the last report)"), 1u);
    EXPECT_EQ(logger.records().size(), 2u);
    for (const auto& record : logger.records()) {
        EXPECT_LE(record.message.size(), kMaxGrpcLineBytes + 128) << record.message.substr(0, 200);
        EXPECT_EQ(record.message.find("forged line"), std::string::npos);
        EXPECT_EQ(record.severity, vyx::ILogger::Error);
    }
}

// Once routed, the library's errors reach the program's log and nothing reaches standard error;
// its lines below errors are not written at all.
TEST(GrpcLibraryLog, TheLibrarysLinesGoToTheLogNotStandardError) {
    vyx::services::ipc::routeGrpcLibraryLog();
    vyx::services::ipc::routeGrpcLibraryLog(); // a second call changes nothing
    vyx::test::RecordingLogger logger;
    logger.setLevel(99999);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) {
        gpr_log(GPR_ERROR, "library error %d", i);
        gpr_log(GPR_INFO, "library info %d", i);
        gpr_log(GPR_DEBUG, "library debug %d", i);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "");
    EXPECT_EQ(linesWith(logger, "library error 0 (and 0 more since the last report)"), 1u);
    EXPECT_EQ(linesWith(logger, "library error"), 1u);
    EXPECT_EQ(linesWith(logger, "library info"), 0u);
    EXPECT_EQ(linesWith(logger, "library debug"), 0u);
    EXPECT_EQ(linesWith(logger, "GrpcLibraryLogTest.cpp:"), 1u);
}

} // namespace
