/*
 * Checks how a log call becomes text and where it goes. formatLogMessage picks printf or brace
 * style from the format itself, the macros pass the result to the current logger and its
 * listeners, and a helper cuts the compiler's function signature down to the qualified name. A
 * RecordingLogger receives the macros' records as soon as it is constructed, while a null gLogger
 * makes a log call do nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "foundation/logging/Log.h"
#include "support/RecordingLogger.h"

namespace {

// The listener receives the function name as a bare pointer; storing it as a string keeps the text
// beyond the call.
struct Record {
    vyx::ILogger::Severity severity;
    std::string function;
    std::string message;
};

TEST(FormatLogMessage, ChoosesStyleByFormatText) {
    EXPECT_EQ(vyx::formatLogMessage("Could not parse [%s] from cfg", "abc"),
              "Could not parse [abc] from cfg");
    EXPECT_EQ(vyx::formatLogMessage("value {} and {}", 1, std::string("two")), "value 1 and two");
    // When both styles appear, the printf conversion decides: {} stays as plain text and %%
    // becomes a single percent sign.
    EXPECT_EQ(vyx::formatLogMessage("braces {} with %d%%", 7), "braces {} with 7%");
    EXPECT_EQ(vyx::formatLogMessage("took [{}]", std::chrono::milliseconds(25)), "took [25ms]");
    EXPECT_EQ(vyx::formatLogMessage("{:.3}", "abcdef"), "abc");
    EXPECT_EQ(vyx::formatLogMessage("100%% done"), "100% done");
    EXPECT_EQ(vyx::formatLogMessage("%s", std::string("str")), "str");
}

TEST(FormatLogMessage, RemovesOnlyTheLastLineFeedOfPrintfStyle) {
    EXPECT_EQ(vyx::formatLogMessage("a%s\n", "b"), "ab");
    EXPECT_EQ(vyx::formatLogMessage("a%s\n\n", "b"), "ab\n");
    // The last line feed goes wherever it stands, even in the middle of the text, and just one is
    // removed. Brace style keeps its line feeds.
    EXPECT_EQ(vyx::formatLogMessage("x\ny%d", 1), "xy1");
    EXPECT_EQ(vyx::formatLogMessage("keep {}\n", 1), "keep 1\n");
}

TEST(FormatLogMessage, BadFormatGivesFixedText) {
    const std::string expected =
        "[ERROR] LOG or ASSERT may have an invalid format or arguments: fmt[{} and {}]";
    // A missing argument must not throw out of a log call. The caller gets a fixed text that
    // quotes the format, so the faulty call can be found.
    EXPECT_EQ(vyx::formatLogMessage("{} and {}", 1), expected);
    EXPECT_EQ(vyx::formatLogMessage("{:d}", "text"),
              "[ERROR] LOG or ASSERT may have an invalid format or arguments: fmt[{:d}]");
}

TEST(FormatLogMessage, CutsLongPrintfMessages) {
    const std::string big(10000, 'x');
    // The length limit applies to printf style alone; brace style returns all 10000 characters.
    EXPECT_EQ(vyx::formatLogMessage("%s", big.c_str()).size(), 4094u);
    EXPECT_EQ(vyx::formatLogMessage("{}", big).size(), 10000u);
}

TEST(LogCall, ReachesLoggerAndListenersWithQualifiedName) {
    vyx::test::RecordingLogger logger;
    logger.setLevel(vyx::ILogger::Warn);
    std::vector<Record> heard;
    logger.addListener([&](vyx::ILogger::Severity s, const char* f, const std::string& m) {
        heard.push_back({s, f, m});
    });
    VYX_LOG_INFO("hello {}", 1);
    VYX_LOG_ERROR("bad %d", 2);
    // The Warn level holds the info record back from the logger's records but not from the
    // listener, which therefore hears both.
    ASSERT_EQ(heard.size(), 2u);
    ASSERT_EQ(logger.records().size(), 1u);
    EXPECT_EQ(logger.records()[0].message, "bad 2");
    EXPECT_EQ(heard[0].message, "hello 1");
    EXPECT_EQ(heard[0].function,
              "{anonymous}::LogCall_ReachesLoggerAndListenersWithQualifiedName_Test::TestBody");
}

TEST(LogCall, NothingHappensWithoutLogger) {
    vyx::gLogger = nullptr;
    VYX_LOG_INFO("nobody {}", 1);
    SUCCEED();
}

TEST(QualifiedFunctionName, StripsReturnTypeAndParameters) {
    struct Case {
        const char* pretty;
        const char* expected;
    };
    // Spaces and brackets inside template arguments must not be taken for the end of the return
    // type, and operator() keeps its own parentheses while the parameter list after it goes. A
    // constructor has no return type, and a bare name passes unchanged.
    const Case cases[] = {
        {"void vyx::apps::startBgService(int)", "vyx::apps::startBgService"},
        {"static bool vyx::KVPs::addFromTomlString(const std::string&)", "vyx::KVPs::addFromTomlString"},
        {"std::map<int, std::basic_string<char> > vyx::A<int>::get() const", "vyx::A<int>::get"},
        {"vyx::Logger::Logger()", "vyx::Logger::Logger"},
        {"bool vyx::X::operator()(int)", "vyx::X::operator()"},
        {"main", "main"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vyx::detail::qualifiedFunctionName(c.pretty), c.expected) << c.pretty;
    }
}

} // namespace
