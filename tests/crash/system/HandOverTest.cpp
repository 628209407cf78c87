/*
 * Checks the crash record that travels between programs as a file: its exact bytes, how it is read
 * back, and which files writer and reader refuse. A fixture gives each record test a scratch
 * folder, where a sample record is written, compared with bytes built by hand, and then cut,
 * lengthened or replaced by something that is not a plain file. Further tests cover the values
 * that go into a record, such as shortened paths and the category id, and how program and
 * environment names are compared. The last one covers reading the end of a log through its folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/io/FileStream.h"
#include "base/io/StreamUtil.h"
#include "crash/handler/ExceptionHandler.h"
#include "crash/platform/CrashFiles.h"
#include "crash/system/CrashReporterData.h"
#include "crash/system/ExceptionSystem.h"

namespace {

using namespace vyx::services::exception;

// Gives a test its own scratch folder, so fixed names such as record.tmp cannot clash between
// tests.
class HandOverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place; a string literal
        // could not be changed.
        char pattern[] = "/tmp/vey-handover-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
    }
    // The quotes keep the path one shell argument. This also runs when SetUp failed; mDir is then
    // still empty and the command names no folder.
    void TearDown() override { std::system(("rm -rf '" + mDir + "'").c_str()); }

    // Writes the record and returns the file's raw bytes. record.tmp stays in the folder
    // afterwards, and some tests go on to read or change that file. The write is checked with
    // EXPECT because ASSERT can't be used in a function that returns a value.
    std::string bytesOf(const crashReporterData& data) {
        const std::string path = mDir + "/record.tmp";
        EXPECT_TRUE(data.writeToFile(path));
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string mDir;
};

// Builds one string field as the file should hold it: four length bytes, highest first, then the
// text without a terminator. The casts keep the low eight bits of each shift, so a length of 300
// (0x012C) gives 00 00 01 2C. Built here by hand so that the expected bytes do not depend on the
// writer under test.
std::string field(const std::string& text) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    std::string out;
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    return out + text;
}

// A record with no field left empty and no two neighbouring strings alike, so that swapped fields
// show up. The first path is 19 bytes long, which the length check further down relies on.
crashReporterData sample() {
    crashReporterData data;
    data.crashingAppPath = "/opt/lumora/Portavo";
    data.crashReportPath = "/home/u/.local/share/Veyland/Lumora/Logs/Portavo.txt";
    data.configFilePath = "configFilePath_unknown";
    data.bootStrapLogFilePath = "bootStrapLogFilePath_unknown";
    data.crashingAppLogFilePath = "/home/u/.local/share/Veyland/Lumora/Logs/Portavo.log";
    data.sku = "vey.tolmen.quarro.Windows_on_x64";
    data.buildSignature = "12.0.28-4799-e75341f91";
    data.categoryIdString = "3F-1A2B";
    data.kelvryMode = 1;
    data.appVersion = "12.0.28-4799-e75341f91";
    data.finalFlag = true;
    return data;
}

// Nine empty strings take four length bytes each, which makes 36; the mode, the zero byte after it
// and the final flag add one each, so 39.
TEST_F(HandOverTest, EmptyRecordIsThirtyNineZeroBytes) {
    EXPECT_EQ(bytesOf(crashReporterData{}), std::string(39, '\0'));
}

TEST_F(HandOverTest, FieldsAreWrittenInOrderWithBigEndianLengths) {
    const crashReporterData data = sample();
    // The explicit lengths 2 and 1 matter: built from the literal alone, the string would end at
    // its zero byte and lose the byte between mode and version.
    const std::string expected = field(data.crashingAppPath) + field(data.crashReportPath) +
                                 field(data.configFilePath) + field(data.bootStrapLogFilePath) +
                                 field(data.crashingAppLogFilePath) + field(data.sku) +
                                 field(data.buildSignature) + field(data.categoryIdString) +
                                 std::string("\x01\x00", 2) + field(data.appVersion) + std::string("\x01", 1);
    const std::string bytes = bytesOf(data);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x00\x13", 4)); // 19 bytes, most significant first
}

// Reads the fields one by one with the stream helpers instead of readFromFile, so the layout is
// confirmed by a second route.
TEST_F(HandOverTest, StreamHelpersReadTheRecordBack) {
    const crashReporterData data = sample();
    const std::string path = mDir + "/record.tmp";
    ASSERT_TRUE(data.writeToFile(path));
    Vey::IO::FileStream stream(path.c_str());
    ASSERT_TRUE(stream.Open(Vey::IO::kAccessFlagRead, Vey::IO::kCDOpenExisting));
    // Holds 259 characters and the terminating zero.
    char text[260];
    const std::string strings[] = {data.crashingAppPath,        data.crashReportPath,
                                   data.configFilePath,         data.bootStrapLogFilePath,
                                   data.crashingAppLogFilePath, data.sku,
                                   data.buildSignature,         data.categoryIdString};
    // A wrong length here would leave the stream in the middle of a field and spoil the reads
    // after it, so the test stops at the first mismatch.
    for (const std::string& expected : strings) {
        ASSERT_EQ(Vey::IO::ReadString(&stream, text, sizeof(text), Vey::IO::kEndianBig),
                  static_cast<int64_t>(expected.size()));
        EXPECT_EQ(std::string(text), expected);
    }
    uint8_t mode = 0;
    // Starts at 9 so that the later check for 0 proves the byte was really read; mode and
    // finalFlag likewise start at values the record does not hold.
    uint8_t reserved = 9;
    bool finalFlag = false;
    ASSERT_TRUE(Vey::IO::ReadUint8(&stream, mode));
    ASSERT_TRUE(Vey::IO::ReadUint8(&stream, reserved));
    ASSERT_GE(Vey::IO::ReadString(&stream, text, sizeof(text), Vey::IO::kEndianBig), 0);
    EXPECT_EQ(std::string(text), data.appVersion);
    ASSERT_TRUE(Vey::IO::ReadBool(&stream, finalFlag));
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(reserved, 0);
    EXPECT_TRUE(finalFlag);
}

TEST_F(HandOverTest, LongStringIsWrittenWholeAndTheReaderStillFindsTheNextField) {
    crashReporterData data = sample();
    // 300 bytes are more than the reader keeps. The writer still stores them whole, with length
    // 0x012C; the reader keeps 259 and has to skip the other 41 to land on the next length.
    data.crashingAppPath = std::string(300, 'p');
    const std::string bytes = bytesOf(data);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
    crashReporterData back;
    // Reads the file that bytesOf left behind.
    ASSERT_TRUE(back.readFromFile(mDir + "/record.tmp"));
    EXPECT_EQ(back.crashingAppPath, std::string(259, 'p'));
    // Fails if the reader stopped after 259 bytes, since it would then take path characters for a
    // length.
    EXPECT_EQ(back.crashReportPath, data.crashReportPath);
    EXPECT_EQ(back.appVersion, data.appVersion);
}

TEST_F(HandOverTest, TrailingBytesAreIgnoredAndATruncatedFileFails) {
    const crashReporterData data = sample();
    const std::string path = mDir + "/record.tmp";
    const std::string bytes = bytesOf(data);
    {
        // Appends to the record already written by bytesOf. The block closes the stream, which
        // flushes it before the file is read.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "extra bytes";
    }
    crashReporterData back;
    ASSERT_TRUE(back.readFromFile(path));
    EXPECT_EQ(back.categoryIdString, data.categoryIdString);
    EXPECT_TRUE(back.finalFlag);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // Drops just the last byte, the final flag: a record that is complete but for one byte
        // still counts as a failure.
        out << bytes.substr(0, bytes.size() - 1);
    }
    EXPECT_FALSE(back.readFromFile(path));
    EXPECT_FALSE(back.readFromFile(mDir + "/missing.tmp"));
    EXPECT_FALSE(data.writeToFile(mDir + "/no/such/folder/record.tmp"));
    EXPECT_FALSE(data.writeToFile("/dev/full")); // every write fails: no space left
}

// The limit matches the reader's: 259 characters pass unchanged, while 260 would lose their end
// and are replaced by the field's name with "_unknown" added. A cut path could name a different
// file.
TEST(HandOverPath, PathsTheReaderWouldCutBecomeUnknown) {
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/short/path.log", "/short/path.log"},
        {std::string(259, 'a'), std::string(259, 'a')},
        {std::string(260, 'a'), "crashingAppLogFilePath_unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handOverPath(c.path, "crashingAppLogFilePath"), c.expected);
    }
}

// Compares the last path component, split at a slash or a backslash, without regard to case and
// with one ".exe" at the end ignored. The suffix counts only at the very end, a folder of that
// name does not match, and two empty names are not the same program.
TEST(ProgramName, ComparisonIgnoresCaseAndExeSuffix) {
    const struct {
        const char* path;
        const char* program;
        bool same;
    } cases[] = {
        {"/opt/lumora/Cindral.exe", "Cindral.exe", true},
        {"/opt/lumora/cindral", "Cindral.exe", true},
        {"/opt/lumora/CINDRAL.EXE", "Cindral", true},
        {"C:\\Lumora\\Cindral.exe", "cindral.exe", true},
        {"/opt/lumora/Cindral.exe.bak", "Cindral.exe", false},
        {"/opt/Cindral.exe/Portavo", "Cindral.exe", false},
        {"/opt/lumora/Portavo", "Cindral.exe", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameProgramName(c.path, c.program), c.same) << c.path << " vs " << c.program;
    }
}

TEST(Environment, OnlyProductionInAnyCaseIsProduction) {
    const struct {
        const char* value;
        bool production;
    } cases[] = {{"production", true},   {"Production", true}, {"PRODUCTION", true},
                 {"production ", false}, {"", false},          {"staging", false}};
    for (const auto& c : cases) {
        const std::string value = c.value;
        // Captured by value, so the source keeps its own copy of the string. The source outlasts
        // this statement and is replaced on the next round.
        setEnvironmentNameSource([value] { return value; });
        EXPECT_EQ(ExceptionHandlerClient::isProductionEnvironment(), c.production) << c.value;
    }
    // Drops the last lambda, so that later tests do not inherit its value; with no source the
    // answer is false.
    setEnvironmentNameSource(nullptr);
    EXPECT_FALSE(ExceptionHandlerClient::isProductionEnvironment());
}

// The same "25-0000" that categoryIdFor gives for an empty name list and address 0 in the next
// test.
TEST(CategoryId, NoModulesAndAddressZeroGiveTheHashOfTheEmptyList) {
    Vey::Debug::ExceptionHandler handler(false);
    ExceptionHandlerClient client(nullptr);
    std::string id;
    client.getCategoryIdString(&handler, id);
    EXPECT_EQ(id, "25-0000");
}

// The part before the dash depends on the module names alone: "Portavo" gives B2 at both
// addresses. The part after it is the low four hex digits, in capitals and padded with zeros:
// 0xABCDEF gives CDEF, 0xA gives 000A.
TEST(CategoryId, HashOfTheModuleNamesAndTheLastFourAddressDigits) {
    const struct {
        const char* modules;
        uint64_t address;
        const char* expected;
    } cases[] = {
        {"", 0, "25-0000"},
        {"Portavo", 0x7F3A12345678ULL, "B2-5678"},
        {"crash_handler_testscrash_handler_testslibc.so.6", 0xABCDEFULL, "0B-CDEF"},
        {"Portavo", 0xA, "B2-000A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(categoryIdFor(c.modules, c.address), c.expected) << c.modules;
    }
}

// Uses lstat, so a link would show its own mode and not its target's. A missing file gives 0,
// which cannot pass for 0600.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(HandOverTest, RecordIsOwnerOnlyEvenOverAnOlderOpenFile) {
    // With no umask, the modes checked below come from the code under test and not from the
    // caller's settings.
    const mode_t saved = ::umask(0);
    const std::string fresh = mDir + "/fresh.tmp";
    EXPECT_TRUE(sample().writeToFile(fresh));
    const std::string older = mDir + "/older.tmp";
    // Really gets mode 0666 here, so writing the record over it has to tighten an existing file,
    // not just create a private one.
    const int fd = ::open(older.c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(sample().writeToFile(older));
    char reserved[260] = {};
    ASSERT_TRUE(Vey::Debug::Platform::ReservePrivateTempFile(mDir.c_str(), reserved, sizeof(reserved)));
    ::umask(saved);
    EXPECT_EQ(modeOf(fresh), 0600u);
    EXPECT_EQ(modeOf(older), 0600u);
    EXPECT_EQ(modeOf(reserved), 0600u);
    // Strips the folder and its slash to leave the bare name.
    const std::string name = std::string(reserved).substr(mDir.size() + 1);
    EXPECT_EQ(name.rfind("temp", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    // From index 4 on, the first character that is not a digit must be the dot of ".tmp": in
    // "temp4711.tmp" that is index 8, which is 12 - 4.
    EXPECT_EQ(name.find_first_not_of("0123456789", 4), name.size() - 4) << name;
}

TEST_F(HandOverTest, ALinkAtTheNameIsNotFollowed) {
    const std::string target = mDir + "/target";
    {
        std::ofstream out(target);
        out << "keep";
    }
    const std::string link = mDir + "/temp1.tmp";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The link has a proper hand-over name, so it is refused for being a link; the target's text
    // must survive.
    EXPECT_FALSE(sample().writeToFile(link));
    std::ifstream in(target);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
}

// A reader handed a FIFO, a link, a folder or a huge file in place of the record neither hangs nor
// reads it.
TEST_F(HandOverTest, ReaderRefusesWhatIsNotASaneRegularFile) {
    const std::string real = mDir + "/real.tmp";
    ASSERT_TRUE(sample().writeToFile(real));
    const std::string fifo = mDir + "/fifo.tmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = mDir + "/link.tmp";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    const std::string huge = mDir + "/huge.tmp";
    // The comma expression creates and closes the file before truncate runs, then yields its path.
    // Truncate grows it to one byte over the limit without writing the data.
    ASSERT_EQ(::truncate((::close(::open(huge.c_str(), O_WRONLY | O_CREAT, 0600)), huge.c_str()),
                         crashReporterData::kMaxFileSize + 1),
              0);
    for (const std::string& path : {fifo, link, mDir, huge}) {
        // Runs in another thread because opening a FIFO for reading can block until a writer
        // comes.
        auto reading = std::async(std::launch::async, [path] {
            crashReporterData back;
            return back.readFromFile(path);
        });
        // The future's destructor waits for its thread, so a stuck reader must be let go first:
        // opening the FIFO for writing completes its open, and closing it ends its input.
        if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let a blocked reader go before failing.
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << path << " blocked the reader";
            reading.wait();
            continue;
        }
        EXPECT_FALSE(reading.get()) << path;
    }
    crashReporterData back;
    // The link's target reads well, so the link was refused for what it is and not for its
    // contents.
    EXPECT_TRUE(back.readFromFile(real));
}

// The log that goes to another user is read once through its folder, and only when it is our own
// regular file with one link: not a link, FIFO, folder, hard-linked or other user's file, nor
// anything behind a linked folder.
TEST_F(HandOverTest, OwnFileTailOnlyFromOurOwnSingleLinkFile) {
    namespace P = Vey::Debug::Platform;
    const std::string log = mDir + "/app.log";
    std::ofstream(log) << std::string(100, 'a') << "THE-TAIL";
    std::string out;
    // A slash after the folder is accepted. The file has 100 + 8 bytes, so a limit of 8 gives
    // exactly the marker and a limit of 1000 the whole 108.
    ASSERT_TRUE(P::ReadOwnFileTail((mDir + "/").c_str(), "app.log", 8, out));
    EXPECT_EQ(out, "THE-TAIL");
    ASSERT_TRUE(P::ReadOwnFileTail(mDir.c_str(), "app.log", 1000, out));
    EXPECT_EQ(out.size(), 108u);

    ASSERT_EQ(::mkfifo((mDir + "/fifo.log").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(log.c_str(), (mDir + "/link.log").c_str()), 0);
    ASSERT_EQ(::mkdir((mDir + "/folder.log").c_str(), 0700), 0);
    std::ofstream(mDir + "/twice.log") << "x";
    // Both names now belong to one file with two links, so twice.log is refused although it is a
    // regular file of our own.
    ASSERT_EQ(::link((mDir + "/twice.log").c_str(), (mDir + "/twice2.log").c_str()), 0);
    ASSERT_EQ(::symlink(mDir.c_str(), (mDir + "/linked").c_str()), 0);
    // The linked folder is tried with and without a slash, because a trailing slash makes the
    // system follow the link. The last name tries to leave the folder.
    std::vector<std::pair<std::string, std::string>> refused = {{mDir, "fifo.log"},
                                                                {mDir, "link.log"},
                                                                {mDir, "folder.log"},
                                                                {mDir, "twice.log"},
                                                                {mDir + "/linked", "app.log"},
                                                                {mDir + "/linked/", "app.log"},
                                                                {mDir, "missing.log"},
                                                                {mDir, "../x"}};
    // Giving a file to another user needs root, so this case is added only then.
    if (::geteuid() == 0) {
        std::ofstream(mDir + "/other.log") << "x";
        ASSERT_EQ(::chown((mDir + "/other.log").c_str(), 65534, 65534), 0);
        refused.emplace_back(mDir, "other.log");
    }
    for (const auto& [folder, name] : refused) {
        // Structured bindings can't be captured by plain name in C++17, hence the copies made in
        // the capture list.
        auto reading = std::async(std::launch::async, [folder = folder, name = name] {
            std::string text;
            return P::ReadOwnFileTail(folder.c_str(), name.c_str(), 100, text);
        });
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
        EXPECT_FALSE(reading.get()) << folder << " " << name;
    }
}

} // namespace
