/*
 * Runs the file logger against real files in temporary folders and reads back what it wrote. The
 * tests follow a record from the call through the level check and the formatter into the file, and
 * on through rotation, fallback names and failures to open or rotate. Clocks that stand still, can
 * be moved or run a hook replace the system time, so that stamps and the interleaving of threads
 * can be controlled. Records logged before init are held and come out when it runs, so several
 * tests log first and open the file later.
 */
#include <gtest/gtest.h>

#include "support/RecordingTelemetry.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/logging/Log.h"
#include "foundation/logging/LogFormatter.h"
#include "foundation/logging/Logger.h"
#include "foundation/paths/AppTable.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/system/SystemUtils.h"
#include "foundation/telemetry/ITelemetry.h"

namespace {

// At ten million ticks a second this is 1614834367.089 seconds after the Unix epoch.
constexpr int64_t kFixedTicks = 16148343670890000; // 2021-03-04T05:06:07.089Z

class FixedClock : public vyx::IClock {
public:
    int64_t nowSeconds() const override { return kFixedTicks / vyx::kTicksPerSecond; }
    int64_t secondsSince(int64_t s) const override { return nowSeconds() - s; }
    int64_t now() const override { return kFixedTicks; }
    int64_t since(int64_t t) const override { return kFixedTicks - t; }
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out = vyx::foundation::split(text, '\n');
    // Text that ends in a line feed yields one empty piece at the end, which is not a line. Only
    // that one is dropped, so "a\n\nb\n" gives a, an empty line and b, and the blank line the
    // logger puts before a run stays countable.
    if (!out.empty() && out.back().empty()) {
        out.pop_back();
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link that points nowhere counts as absent.
    return stat(path.c_str(), &st) == 0;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/logger-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The trailing slash is needed because file names are simply appended to this text.
        dir = std::string(tmpl) + "/";
    }
    void TearDown() override {
        // Loggers live on the stack of a test. Clearing the pointer here covers a test that left
        // early, before it could reset the pointer itself.
        vyx::gLogger = nullptr;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir;
    FixedClock clock;
};

TEST_F(LoggerTest, WritesTabSeparatedRecordsAfterABlankLine) {
    { std::ofstream(dir + "Portavo.log") << "old run\n"; }
    vyx::Logger logger;
    // The log takes its name from the last part of the program path without the extension. A level
    // of 99999 lets every severity through, and the final false asks for UTC stamps, which end in
    // Z.
    ASSERT_TRUE(logger.initInFolder(dir, "/opt/x/Portavo.exe", 99999, false));
    EXPECT_EQ(logger.filePath(), dir + "Portavo.log");
    logger.setClock(&clock);
    logger.log(vyx::ILogger::Info, "vyx::apps::AppMainCommon::AppMainCommon", "hello\tworld");
    logger.log(vyx::ILogger::Verbose, "f", "second");
    // A null clock means going back to the system time.
    logger.setClock(nullptr);
    logger.log(vyx::ILogger::Debug, "g", "third");

    const std::string tid = std::to_string(vyx::foundation::getCurrentThreadId());
    // Thread ids are right-aligned in six columns; a longer one is written in full, so the padding
    // must not go below zero.
    const std::string pad(tid.size() < 6 ? 6 - tid.size() : 0, ' ');
    const std::vector<std::string> got = lines(readFile(logger.filePath()));
    // The line of the old run, the blank separator and three records: the existing file is
    // appended to, not replaced.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "old run");
    EXPECT_EQ(got[1], "");
    // The tab inside the message is written as \x09, so that splitting the line at tabs still
    // gives six fields.
    EXPECT_EQ(got[2], "     0\t[2021-03-04T05:06:07.089Z]\t" + pad + tid +
                          "\tINFO    \t(vyx::apps::AppMainCommon::AppMainCommon)\thello\\x09world");
    EXPECT_EQ(got[3], "     1\t[2021-03-04T05:06:07.089Z]\t" + pad + tid + "\tVERBOSE \t(f)\tsecond");
    // With the clock reset the system time is used.
    EXPECT_EQ(got[4].substr(0, 8), "     2\t[");
    EXPECT_EQ(got[4].find("2021-03-04"), std::string::npos);
}

// Peers control parts of messages (names, headers, paths): nothing in a message may start a new
// line, split a field or reach a terminal as a control sequence.
TEST(CsvFormatter, EscapesControlCharactersInMessages) {
    // The bytes C2 9B form one control character and are escaped one by one, whereas C2 A0 and C3
    // A9 are printable and pass. A C2 at the very end has no second byte to form a control
    // character with and stays. The text with a zero byte needs its length given, or the string
    // would end at that byte.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "plain text"},
        {"forged\r\n     7\t[2021]\tINFO", "forged\\x0D\\x0A     7\\x09[2021]\\x09INFO"},
        {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7F"},
        {"c1 \xc2\x9b"
         "2J",
         "c1 \\xC2\\x9B2J"},
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
        {"trailing \xc2", "trailing \xc2"},
    };
    for (const auto& c : cases) {
        const vyx::LogRecord record{1, kFixedTicks, 0, 7, "f", vyx::ILogger::Info, c.in};
        std::string line;
        vyx::CsvFormatter().formatTo(record, line);
        // The message starts four characters after the start of "(f)" and its tab.
        EXPECT_EQ(line.substr(line.rfind("(f)\t") + 4), c.out) << c.in;
        // The line template is a second way to produce the same record and serves as the reference
        // for the quicker formatter.
        EXPECT_EQ(vyx::formatWithLineTemplate(record, '\t'), line) << c.in;
    }
}

// Long messages are scanned many bytes at a time: a byte to escape (or one that only looks like it)
// must be found at every offset of a group and across group ends.
TEST(CsvFormatter, EscapesAtEveryOffsetOfALongMessage) {
    const struct {
        std::string special;
        std::string escaped;
    } cases[] = {
        {"\n", "\\x0A"}, {"\x1f", "\\x1F"},        {"\x7f", "\\x7F"}, {"\xc2\x85", "\\xC2\\x85"},
        {" ", " "},      {"\xc2\xa0", "\xc2\xa0"}, {"\x80", "\x80"},  {"~", "~"},
    };
    for (const auto& c : cases) {
        // The text around the special bytes always adds up to 40 characters, so only the position
        // changes, from the very start to the very end.
        for (size_t at = 0; at <= 40; ++at) {
            const std::string before(at, 'a');
            const std::string after(40 - at, 'b');
            // The function appends; text already in the output must survive.
            std::string out = "kept:";
            vyx::appendEscapedLogText(before + c.special + after, out);
            EXPECT_EQ(out, "kept:" + before + c.escaped + after) << at << " " << c.escaped;
        }
    }
}

TEST_F(LoggerTest, ThresholdFiltersFileButNotListeners) {
    vyx::Logger logger;
    // Level 2 admits FATAL, ERROR and WARN, and shuts out INFO, which is 3, and everything above.
    ASSERT_TRUE(logger.initInFolder(dir, "Cindral", 2, false));
    std::vector<std::string> heard;
    logger.addListener(
        [&](vyx::ILogger::Severity, const char*, const std::string& m) { heard.push_back(m); });
    vyx::gLogger = &logger;
    VYX_LOG_FATAL("f");
    VYX_LOG_ERROR("e %d", 1);
    VYX_LOG_WARN("w");
    VYX_LOG_INFO("i");
    VYX_LOG_DEBUG("d");
    vyx::gLogger = nullptr;
    EXPECT_EQ(heard, (std::vector<std::string>{"f", "e 1", "w", "i", "d"}));
    const std::vector<std::string> got = lines(readFile(dir + "Cindral.log"));
    // Even a new file begins with the blank line, so the three admitted records are at indexes 1
    // to 3.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[1].find("\tFATAL   \t"), std::string::npos);
    EXPECT_NE(got[2].find("\tERROR   \t"), std::string::npos);
    EXPECT_NE(got[3].find("\tWARN    \t"), std::string::npos);
    // A new level applies from the next record on, without opening the file again.
    logger.setLevel(99999);
    logger.log(vyx::ILogger::Verbose, "v", "now");
    EXPECT_EQ(lines(readFile(dir + "Cindral.log")).size(), 5u);
}

TEST(CsvFormatter, FieldWidthsAndSeverityNames) {
    struct Case {
        uint32_t line;
        // Kept as an int so that values outside the enumeration can be tried.
        int severity;
        int32_t localTime;
        std::string expectedStart;
    };
    const std::vector<Case> cases = {
        {12, 3, 0, "    12\t[2021-03-04T05:06:07.089Z]\t  7340\tINFO    \t(fn)\tmsg"},
        {1234567, 7, 0, "1234567\t[2021-03-04T05:06:07.089Z]\t  7340\t???     \t(fn)\tmsg"},
        {0, -3, 0, "     0\t[2021-03-04T05:06:07.089Z]\t  7340\tFATAL   \t(fn)\tmsg"},
        {0, 5, 0, "     0\t[2021-03-04T05:06:07.089Z]\t  7340\tVERBOSE \t(fn)\tmsg"},
    };
    const std::string message = "msg";
    for (const Case& c : cases) {
        const vyx::LogRecord record{c.line, kFixedTicks, c.localTime,
                                    7340,   "fn",        static_cast<vyx::ILogger::Severity>(c.severity),
                                    message};
        auto formatter = vyx::createCsvFormatter();
        std::ostringstream out;
        formatter->format(record, out);
        EXPECT_EQ(out.str(), c.expectedStart);
    }
    const vyx::LogRecord local{0, kFixedTicks, 1, 1, "fn", vyx::ILogger::Info, message};
    std::ostringstream out;
    vyx::CsvFormatter formatter;
    formatter.setSeparator(',');
    formatter.format(local, out);
    const std::string text = out.str();
    const size_t open = text.find('[');
    const size_t close = text.find(']');
    // The time zone of the machine is not known here, so only the shape of the local stamp is
    // checked: 2021-03-04T05:06:07.089 has 23 characters, and the Z for UTC is missing.
    EXPECT_EQ(close - open - 1, 23u) << text;
    EXPECT_EQ(text.find('Z'), std::string::npos);
    EXPECT_EQ(text.substr(close + 1, 1), ",");
}

TEST_F(LoggerTest, RotatesOnlyAboveTheLimitAndKeepsLineNumbers) {
    vyx::Logger logger;
    ASSERT_TRUE(logger.initInFolder(dir, "Gelvane", 99999, false));
    logger.setClock(&clock);
    { std::ofstream(dir + "Gelvane.bak") << "older backup"; }
    const std::string message(1000, 'x');
    // Fill the file to above 4 MiB with the real limit.
    uint32_t written = 0;
    struct stat st {};
    // The size is checked before a record is written, so the record that carries the file over the
    // limit still goes into it and the loop ends with the file intact.
    while (stat((dir + "Gelvane.log").c_str(), &st) == 0 && st.st_size <= vyx::Logger::kDefaultSizeLimit) {
        logger.log(vyx::ILogger::Info, "fill", message);
        ++written;
        // Each record takes a little over 1000 bytes, so about 4000 are enough. The bound ends the
        // loop if the file is rotated too early and never gets past the limit.
        ASSERT_LT(written, 10000u);
    }
    EXPECT_EQ(readFile(dir + "Gelvane.bak"), "older backup");
    logger.log(vyx::ILogger::Info, "next", "first of new file");
    ASSERT_TRUE(exists(dir + "Gelvane.bak"));
    // The full file has taken the backup's name, and the older backup is gone.
    EXPECT_GT(readFile(dir + "Gelvane.bak").size(), size_t{vyx::Logger::kDefaultSizeLimit});
    const std::vector<std::string> fresh = lines(readFile(dir + "Gelvane.log"));
    ASSERT_EQ(fresh.size(), 1u) << "no blank line after a rotation";
    // The records so far were numbered from 0 to written - 1, so the first one in the new file
    // carries the number written.
    EXPECT_EQ(fresh[0].substr(0, 7), fmt::format("{:>6}\t", written));
}

TEST_F(LoggerTest, FileOfExactlyTheLimitIsNotRotated) {
    vyx::Logger logger;
    ASSERT_TRUE(logger.initInFolder(dir, "Edge", 99999, false));
    logger.log(vyx::ILogger::Info, "f", "a");
    struct stat st {};
    ASSERT_EQ(stat((dir + "Edge.log").c_str(), &st), 0);
    // The limit is set to exactly the present size. Record b finds the file at the limit and is
    // appended, which takes it above; c then finds it too large and rotates it.
    logger.setSizeLimit(static_cast<uint32_t>(st.st_size));
    logger.log(vyx::ILogger::Info, "f", "b");
    EXPECT_FALSE(exists(dir + "Edge.bak"));
    logger.log(vyx::ILogger::Info, "f", "c");
    EXPECT_TRUE(exists(dir + "Edge.bak"));
    EXPECT_EQ(lines(readFile(dir + "Edge.log")).size(), 1u);
}

// Line numbers of the run's records in `text` (each record starts with its number, right-aligned).
std::vector<long> recordNumbers(const std::string& text) {
    std::vector<long> numbers;
    for (const std::string& line : lines(text)) {
        // A record has its tab right after the six columns of the number. Blank lines and the text
        // planted as leftovers of earlier runs fail this test and are skipped.
        if (line.size() > 7 && line[6] == '\t') {
            numbers.push_back(std::stol(line.substr(0, 6)));
        }
    }
    return numbers;
}

// After every record, whatever the rotations so far: the run's first record is kept (in the
// current, previous or start file), and the previous file ends right where the current one begins,
// so that the two hold the latest records without a gap. Files left by earlier runs are replaced,
// never mistaken for this run's.
TEST_F(LoggerTest, EveryRotationKeepsTheRunsStartAndTheLatestRecords) {
    struct Case {
        const char* name;
        bool fullFromEarlierRun;
        bool filesFromEarlierRun;
        int records;
        int rotationsAfterStart; // at least; none means none
    };
    const std::vector<Case> cases = {
        {"no rotation", false, false, 5, 0},
        {"one rotation", false, false, 25, 1},
        {"two rotations", false, false, 35, 2},
        {"many rotations", false, false, 260, 12},
        {"full file from an earlier run", true, false, 120, 5},
        {"previous and start files of an earlier run", false, true, 120, 5},
    };
    const std::string log = dir + "Keep.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(("rm -f '" + dir + "'Keep.*").c_str()), 0);
        if (c.fullFromEarlierRun) {
            // 4097 bytes are already above the limit of 2048 set below, so the first record of
            // this run has to move the old content away.
            std::ofstream(log) << std::string(4096, 'o') << "\n";
        }
        if (c.filesFromEarlierRun) {
            std::ofstream(vyx::previousLogPath(log)) << "earlier previous\n";
            std::ofstream(vyx::runStartLogPath(log)) << "earlier start\n";
        }
        vyx::Logger logger;
        ASSERT_TRUE(logger.initInFolder(dir, "Keep", 99999, false));
        // A record takes about 160 bytes, so roughly 13 fill a file: 25 records rotate it once and
        // 35 twice.
        logger.setSizeLimit(2048);
        int rotationsAfterStart = 0;
        long firstInFile = 0;
        for (int i = 0; i < c.records; ++i) {
            // The first record has its own wording, so that it can be found again in whichever
            // file it ends up.
            logger.log(vyx::ILogger::Info, "f", (i == 0 ? "started " : "record ") + std::string(100, '.'));
            const std::string current = readFile(log);
            const std::string previous = readFile(vyx::previousLogPath(log));
            const std::string start = readFile(vyx::runStartLogPath(log));
            const std::vector<long> now = recordNumbers(current);
            ASSERT_FALSE(now.empty()) << "after record " << i;
            ASSERT_EQ(now.back(), i);
            // A rotation shows as a new first number in the current file. One that moves only an
            // earlier run's content leaves record 0 in front and is not counted, as the logger had
            // not yet written anything there.
            if (now.front() != firstInFile) {
                ++rotationsAfterStart;
                firstInFile = now.front();
            }
            // The file may pass the limit by the one record that was admitted while it was still
            // below, hence the allowance of 256 bytes.
            ASSERT_LE(current.size(), 2048u + 256u);
            const std::vector<long> before = recordNumbers(previous);
            if (now.front() > 0) {
                // Rotated in this run: the previous file leads up to the current one.
                ASSERT_FALSE(before.empty()) << "after record " << i;
                ASSERT_EQ(before.back() + 1, now.front()) << "after record " << i;
                // At least ten records show that the previous file was moved when it was full, not
                // after a few lines.
                ASSERT_GE(before.size(), 10u) << "after record " << i;
            }
            const bool startKept = current.find("\tstarted ") != std::string::npos ||
                                   previous.find("\tstarted ") != std::string::npos ||
                                   start.find("\tstarted ") != std::string::npos;
            ASSERT_TRUE(startKept) << "after record " << i;
            if (c.filesFromEarlierRun) {
                // The earlier run's previous file must stay until this run rotates for the first
                // time, and be gone from then on.
                ASSERT_EQ(previous.find("earlier previous") == std::string::npos, now.front() > 0);
            }
        }
        // The run's start file holds the run's start once a second rotation needed the previous name.
        const std::string start = readFile(vyx::runStartLogPath(log));
        // With one rotation the previous file still holds the start. The second needs that name
        // for newer records, so the start has to move to its own file, where neither the earlier
        // start file nor the filler of an earlier log may be left.
        if (rotationsAfterStart >= 2) {
            EXPECT_NE(start.find("\tstarted "), std::string::npos);
            EXPECT_EQ(start.find("earlier start"), std::string::npos);
            EXPECT_EQ(start.find(std::string(64, 'o')), std::string::npos);
        } else if (c.filesFromEarlierRun) {
            EXPECT_EQ(start, "earlier start\n");
        }
        EXPECT_GE(rotationsAfterStart, c.rotationsAfterStart);
        if (c.rotationsAfterStart == 0) {
            EXPECT_EQ(rotationsAfterStart, 0);
        }
    }
}

TEST_F(LoggerTest, BackupNameComesFromTheFileNameNotTheFolder) {
    // The folder name contains .log as well. Replacing the first match in the whole path would put
    // the backup at app.bak beside the folder.
    const std::string folder = dir + "app.log.d/";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    vyx::Logger logger;
    ASSERT_TRUE(logger.initInFolder(folder, "Portavo", 99999, false));
    // With a limit of 1 byte the file is too large as soon as it holds a record, so the second
    // record rotates it.
    logger.setSizeLimit(1);
    logger.log(vyx::ILogger::Info, "f", "one");
    logger.log(vyx::ILogger::Info, "f", "two");
    EXPECT_TRUE(exists(folder + "Portavo.bak"));
    EXPECT_FALSE(exists(dir + "app.bak"));
    EXPECT_NE(readFile(folder + "Portavo.log").find("\ttwo"), std::string::npos);
}

TEST_F(LoggerTest, FailedRotationStopsLoggingToTheFileWithOneLineOnStandardError) {
    vyx::Logger logger;
    ASSERT_TRUE(logger.initInFolder(dir, "Portavo", 99999, false));
    logger.setSizeLimit(1);
    logger.log(vyx::ILogger::Info, "f", "zero");
    // A non-empty folder where the backup belongs makes the move fail.
    ASSERT_EQ(mkdir((dir + "Portavo.bak").c_str(), 0755), 0);
    { std::ofstream(dir + "Portavo.bak/keep") << "x"; }
    const std::string before = readFile(dir + "Portavo.log");
    // Fifty records meet the same obstacle, but the user should see one line on standard error,
    // not fifty.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) {
        logger.log(vyx::ILogger::Info, "f", "dropped " + std::to_string(i));
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(said).size(), 1u) << said;
    EXPECT_NE(said.find(dir + "Portavo.log"), std::string::npos) << said;
    // The file keeps what it had and grows no more; the backup folder is untouched.
    EXPECT_EQ(readFile(dir + "Portavo.log"), before);
    EXPECT_NE(before.find("\tzero"), std::string::npos);
    EXPECT_TRUE(exists(dir + "Portavo.bak/keep"));
    // It stays that way for the run, even when the way is free again.
    ASSERT_EQ(std::system(("rm -rf '" + dir + "Portavo.bak'").c_str()), 0);
    // Reopening does not bring the file back after a failed rotation, and no late rotation happens
    // either.
    logger.reopen();
    logger.log(vyx::ILogger::Info, "f", "after");
    EXPECT_EQ(readFile(dir + "Portavo.log"), before);
    EXPECT_FALSE(exists(dir + "Portavo.bak"));
}

// Whatever sits at the log file's name that is not a regular file is left alone: the logger
// neither follows a link nor waits on a FIFO, and takes the next name.
TEST_F(LoggerTest, NeverFollowsALinkOrOpensAFifoAtTheLogName) {
    struct Case {
        const char* name;
        // Makes the obstacle at the given path. Each kind needs a different system call, so every
        // case brings its own function.
        std::function<void(const std::string& at)> plant;
    };
    const std::string target = dir + "someone-elses-file";
    // Opening a FIFO for writing waits until a reader comes, so a logger that tried it would hang
    // the test. Writing through the dangling link would create the file it points to, which is
    // checked below by its absence.
    const std::vector<Case> cases = {
        {"link to a file", [&](const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); }},
        {"dangling link",
         [&](const std::string& at) { ASSERT_EQ(symlink((dir + "nowhere").c_str(), at.c_str()), 0); }},
        {"fifo", [&](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the L1.log of the case before, so that each case starts with the first
        // fallback name free.
        ASSERT_EQ(std::system(("rm -f '" + dir + "'L*").c_str()), 0);
        { std::ofstream(target) << "theirs\n"; }
        c.plant(dir + "L.log");
        vyx::Logger logger;
        ASSERT_TRUE(logger.initInFolder(dir, "L", 99999, false));
        EXPECT_EQ(logger.filePath(), dir + "L1.log");
        logger.log(vyx::ILogger::Info, "f", "mine");
        EXPECT_EQ(readFile(target), "theirs\n");
        EXPECT_FALSE(exists(dir + "nowhere"));
        EXPECT_NE(readFile(dir + "L1.log").find("\tmine"), std::string::npos);
    }
}

TEST_F(LoggerTest, FallsBackToNumberedNamesAndReportsWhenNoneOpens) {
    vyx::test::RecordingTelemetry telemetry;
    // A folder in place of the log file makes it impossible to open, even for root.
    ASSERT_EQ(mkdir((dir + "P.log").c_str(), 0755), 0);
    {
        vyx::Logger logger;
        ASSERT_TRUE(logger.initInFolder(dir, "P", 99999, false));
        EXPECT_EQ(logger.filePath(), dir + "P1.log");
    }
    // The log just written is moved aside so that a folder can take its name and block the first
    // fallback as well.
    ASSERT_EQ(std::rename((dir + "P1.log").c_str(), (dir + "P1.keep").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "P1.log").c_str(), 0755), 0);
    {
        vyx::Logger logger;
        ASSERT_TRUE(logger.initInFolder(dir, "P", 99999, false));
        EXPECT_EQ(logger.filePath(), dir + "P2.log");
    }
    ASSERT_EQ(std::remove((dir + "P2.log").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "P2.log").c_str(), 0755), 0);
    vyx::Logger logger;
    // P.log, P1.log and P2.log are all blocked now, and no further name is tried.
    EXPECT_FALSE(logger.initInFolder(dir, "P", 99999, false));
    // A single event in total also shows that the two loggers that found a fallback name reported
    // nothing.
    ASSERT_EQ(telemetry.events().size(), 1u);
    EXPECT_EQ(telemetry.events()[0].name, "diags.logs.erro");
    EXPECT_EQ(telemetry.events()[0].attributes.size(), 1u);
    // The default x would show if the attribute were missing; the empty result means that it is
    // there without a value.
    EXPECT_EQ(telemetry.events()[0].attributes.getString("reason", "x"), "");
    int heard = 0;
    logger.addListener([&](vyx::ILogger::Severity, const char*, const std::string&) { ++heard; });
    vyx::gLogger = &logger;
    VYX_LOG_ERROR("still heard");
    vyx::gLogger = nullptr;
    // Listeners work without a file.
    EXPECT_EQ(heard, 1);
}

// Settings are read before the log file exists: what is said then reaches the file once it opens,
// or standard error when it never does.
TEST_F(LoggerTest, RecordsFromBeforeTheFileOpensAreKept) {
    struct Case {
        const char* name;
        bool fileOpens;
        int records;
        std::vector<std::string> expected; // messages, in order, where they end up
    };
    const std::vector<Case> cases = {
        {"to the file", true, 3, {"early error", "early warning", "after init"}},
        {"to standard error", false, 3, {"early error", "early warning"}},
        {"bounded", true, 300, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir + c.name + "/";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        if (!c.fileOpens) {
            // Blocks the log name and both fallbacks, so that init has nowhere to write.
            for (const char* name : {"H.log", "H1.log", "H2.log"}) {
                ASSERT_EQ(mkdir((folder + name).c_str(), 0700), 0);
            }
        }
        vyx::Logger logger;
        if (c.records == 3) {
            logger.log(vyx::ILogger::Error, "vyx::early", "early error");
            logger.log(vyx::ILogger::Debug, "vyx::early", "early debug"); // above the level given at init
            logger.log(vyx::ILogger::Warn, "vyx::early", "early warning");
        } else {
            for (int i = 0; i < c.records; ++i) {
                logger.log(vyx::ILogger::Error, "vyx::early", "early " + std::to_string(i));
            }
        }
        // The capture has to begin before init, because that is when the held records are written
        // out.
        testing::internal::CaptureStderr();
        // The level given here is applied to the held records too, which is why the early debug
        // record does not appear.
        EXPECT_EQ(logger.initInFolder(folder, "H", 3, false), c.fileOpens);
        logger.log(vyx::ILogger::Info, "vyx::late", "after init");
        const std::string stderrText = testing::internal::GetCapturedStderr();
        const std::string text = c.fileOpens ? readFile(folder + "H.log") : stderrText;
        std::vector<std::string> got;
        for (const std::string& line : lines(text)) {
            const std::vector<std::string> fields = vyx::foundation::split(line, '\t');
            // Six fields mark a record; the blank line at the start and any other line on standard
            // error are passed over.
            if (fields.size() == 6) {
                // Numbers run without a gap although the debug record was left out, so a record
                // that is filtered takes no number.
                EXPECT_EQ(std::stoul(fields[0]), got.size()) << line;
                got.push_back(fields[5]);
            }
        }
        if (c.records == 3) {
            EXPECT_EQ(got, c.expected);
        } else {
            // The first 256 of the 300 records are held and the other 44 are counted. The notice
            // about them follows the held ones, and the record logged after init comes last: 256 +
            // 1 + 1 = 258.
            ASSERT_EQ(got.size(), 258u);
            EXPECT_EQ(got[0], "early 0");
            EXPECT_EQ(got[255], "early 255");
            EXPECT_EQ(got[256], "44 log records from before the log file opened were dropped");
            EXPECT_EQ(got[257], "after init");
        }
        if (c.fileOpens) {
            EXPECT_EQ(stderrText, "");
        }
    }
}

// Whether the thread sleeps in the kernel (as one waiting for a lock does).
bool threadSleeps(pid_t tid) {
    const std::string text = readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The line reads like "123 (name) S 1 ...", and the name may itself contain spaces or
    // parentheses. The state letter is therefore looked for two characters after the last closing
    // one. If the thread is gone, the text is empty and the answer is false.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// A clock that, once armed, runs a step of the test the next time the logger asks it the time.
class HookClock : public FixedClock {
public:
    int64_t now() const override {
        // The hook is taken out before it runs, so it fires once, and a call for the time made
        // while it runs does not start it again.
        if (std::function<void()> hook = std::exchange(onNow, nullptr)) {
            hook();
        }
        return FixedClock::now();
    }
    // Mutable because now() is const but has to clear the hook.
    mutable std::function<void()> onNow;
};

// A record another thread logs while the file opens (here: while init releases the held records)
// is held or written after them, never lost.
TEST_F(LoggerTest, NoRecordIsLostWhileTheFileOpens) {
    HookClock hook;
    vyx::Logger logger;
    logger.setClock(&hook);
    for (int i = 0; i < 300; ++i) { // more than are held, so init asks the time for its notice
        logger.log(vyx::ILogger::Info, "early", "held");
    }
    std::thread other;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    // Armed only after the early records have been logged, so that the next request for the time
    // comes from init, when it stamps its notice about the dropped records.
    hook.onNow = [&] {
        other = std::thread([&] {
            // The kernel's thread id is needed for the path under /proc; std::thread's own id is
            // of no use there.
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            logger.log(vyx::ILogger::Info, "other", "from another thread");
            done = true;
        });
        // Until that thread has logged (and the record was lost) or waits for the logger.
        for (int i = 0; i < 5000 && !done.load(); ++i) {
            if (tid.load() != 0 && threadSleeps(tid.load())) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    ASSERT_TRUE(logger.initInFolder(dir, "Race", 99999, false));
    logger.log(vyx::ILogger::Info, "late", "after init");
    // The thread cannot be joined inside the hook: it may be waiting for a lock that init holds,
    // and init waits for the hook to return.
    other.join();
    std::vector<std::string> messages;
    for (const std::string& line : lines(readFile(dir + "Race.log"))) {
        const std::vector<std::string> fields = vyx::foundation::split(line, '\t');
        if (fields.size() == 6) {
            messages.push_back(fields[5]);
        }
    }
    // 256 held records, the notice, the other thread's record and the one logged after init. A
    // lost record would make the count fall short.
    ASSERT_EQ(messages.size(), 256u + 3u);
    EXPECT_EQ(messages[256], "44 log records from before the log file opened were dropped");
    // The other thread and this one log side by side after init: either may come first.
    EXPECT_EQ((std::set<std::string>{messages[257], messages[258]}),
              (std::set<std::string>{"from another thread", "after init"}));
}

// A clock that the test moves.
class SettableClock : public vyx::IClock {
public:
    int64_t nowSeconds() const override { return ticks / vyx::kTicksPerSecond; }
    int64_t secondsSince(int64_t s) const override { return nowSeconds() - s; }
    int64_t now() const override { return ticks; }
    int64_t since(int64_t t) const override { return ticks - t; }
    int64_t ticks = kFixedTicks;
};

// At start records are held (stamped by the system clock) until the file opens, then the trusted
// clock, counting from a whole second, takes over: the log stays in time order across the change;
// a real step of the clock is shown as it is.
TEST_F(LoggerTest, TheLogStaysInTimeOrderWhenTheClockChanges) {
    struct Case {
        const char* name;
        int64_t back; // how far the second clock is behind the first
        // Whether the logger is expected to repeat the last stamp instead of showing the step
        // back.
        bool levelled;
    };
    const Case cases[] = {
        {"a part of a second", vyx::kTicksPerSecond * 9 / 10, true},
        {"a whole second", vyx::kTicksPerSecond, true},
        {"an hour", 3600 * vyx::kTicksPerSecond, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir + std::to_string(c.back) + "/";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        SettableClock system;
        SettableClock trusted;
        // The second clock starts behind the first, as a clock that counts from a whole second
        // does after the change.
        trusted.ticks = kFixedTicks - c.back;
        vyx::Logger logger;
        logger.setClock(&system);
        logger.log(vyx::ILogger::Info, "early", "held");
        ASSERT_TRUE(logger.initInFolder(folder, "Order", 99999, false));
        logger.log(vyx::ILogger::Info, "late", "first");
        logger.setClock(&trusted);
        logger.log(vyx::ILogger::Info, "late", "trusted");
        // One second past the first clock's time, so every case ends with a stamp later than all
        // those before it.
        trusted.ticks = kFixedTicks + vyx::kTicksPerSecond;
        logger.log(vyx::ILogger::Info, "late", "caught up");
        std::vector<std::string> times;
        for (const std::string& line : lines(readFile(folder + "Order.log"))) {
            const std::vector<std::string> fields = vyx::foundation::split(line, '\t');
            if (fields.size() == 6) {
                times.push_back(fields[1]);
            }
        }
        ASSERT_EQ(times.size(), 4u);
        EXPECT_EQ(times[0], "[2021-03-04T05:06:07.089Z]");
        EXPECT_EQ(times[3], "[2021-03-04T05:06:08.089Z]");
        // A lag of up to a whole second is hidden: the third record repeats 05:06:07.089. An hour
        // is taken for a real change and written as it is, 04:06:07.089. Stamps have a fixed width
        // with the largest unit first, so comparing them as text compares the times.
        if (c.levelled) {
            EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
            EXPECT_EQ(times[2], times[1]);
        } else {
            EXPECT_LT(times[2], times[1]);
        }
    }
}

TEST_F(LoggerTest, ThreadsNeverInterleaveAndNumbersIncrease) {
    vyx::Logger logger;
    ASSERT_TRUE(logger.initInFolder(dir, "Threads", 99999, false));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i) {
                logger.log(vyx::ILogger::Info, "worker",
                           "thread " + std::to_string(t) + " item " + std::to_string(i));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const std::vector<std::string> got = lines(readFile(dir + "Threads.log"));
    // 8 threads with 200 records each, and the blank line at the start.
    ASSERT_EQ(got.size(), 1601u);
    for (size_t i = 1; i < got.size(); ++i) {
        const std::vector<std::string> fields = vyx::foundation::split(got[i], '\t');
        // Two records written into each other would change the number of tabs in a line.
        ASSERT_EQ(fields.size(), 6u) << got[i];
        // Numbers must rise in the order of the lines, so a number has to be given and its line
        // written in one step. The blank line shifts the index by one.
        EXPECT_EQ(std::stoul(fields[0]), i - 1);
        EXPECT_EQ(fields[5].rfind("thread ", 0), 0u);
    }
}

TEST_F(LoggerTest, CloseAndReopen) {
    vyx::Logger logger;
    ASSERT_TRUE(logger.initInFolder(dir, "R", 99999, false));
    logger.log(vyx::ILogger::Info, "f", "a");
    logger.close();
    logger.log(vyx::ILogger::Info, "f", "dropped");
    logger.reopen();
    logger.log(vyx::ILogger::Info, "f", "b");
    logger.flush();
    const std::string text = readFile(dir + "R.log");
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    // Record a has number 0 and b has 1. The record logged while the file was closed took no
    // number, and reopening does not start the count again.
    EXPECT_NE(text.find("     1\t"), std::string::npos);
    EXPECT_NE(text.find("\tb\n"), std::string::npos);
}

} // namespace

namespace {

TEST(CsvFormatter, FastPathMatchesTheLineTemplate) {
    const std::string message = "m\twith tab";
    // Values at the edges of the time arithmetic: the epoch itself, one tick before a full second,
    // 9999 ticks that do not yet make a millisecond, and a time before the epoch, where division
    // and remainder of negative numbers need care.
    const int64_t ticks[] = {
        0, 10890000, 9999999, kFixedTicks, kFixedTicks + 9999, 17000000000000000, -10001, 25000000000000000};
    for (int64_t t : ticks) {
        for (int32_t local : {0, 1}) {
            // Severities below, within and above the named range, since both formatters must fall
            // back to the same text.
            for (int severity : {-1, 0, 3, 5, 6, 42}) {
                // From one digit to seven, to cover both padding and a number wider than its six
                // columns.
                for (uint32_t line : {0u, 99999u, 1234567u}) {
                    const vyx::LogRecord record{
                        line,   t, local, 4242, "ns::f", static_cast<vyx::ILogger::Severity>(severity),
                        message};
                    vyx::CsvFormatter formatter;
                    std::string fast;
                    formatter.formatTo(record, fast);
                    EXPECT_EQ(fast, vyx::formatWithLineTemplate(record, '\t')) << t << " " << local;
                }
            }
        }
    }
}

} // namespace

namespace {

TEST(LoggerInit, OpensTheProgramsFileInTheProductLogFolder) {
    char tmpl[] = "/tmp/loginit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Puts the user's data folder inside the temporary one, so that init creates its log folder
    // there and not in the real home.
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    vyx::foundation::AppTable table;
    table.desktopProductName = "Lumora";
    table.logsFolder = "Logs";
    vyx::foundation::setAppTable(table);
    {
        // The inner block destroys the logger, and with it the open file, before the folder is
        // removed.
        vyx::Logger logger;
        // The last argument asks for local time, so the stamps must not end in Z.
        ASSERT_TRUE(logger.init("/opt/Veyland/Portavo.exe", 99999, true));
        EXPECT_EQ(logger.filePath(), dir + "/Veyland/Lumora/Logs/Portavo.log");
        logger.log(vyx::ILogger::Info, "f", "local");
        const std::string text = readFile(logger.filePath());
        EXPECT_EQ(text.find("Z]"), std::string::npos);
        EXPECT_NE(text.find("\tlocal\n"), std::string::npos);
    }
    // The table and the environment variable hold for the whole process, so both are put back for
    // the tests that run later.
    vyx::foundation::setAppTable(vyx::foundation::AppTable{});
    unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace
