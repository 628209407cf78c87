// The crash reporter's own code: hand-over file handling, crash telemetry, data collection and
// report assembly up to the report library's post.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash/system/CrashReporterData.h"
#include "crashreporter/CrashDataCollection.h"
#include "crashreporter/CrashReporterData.h"
#include "crashreporter/CrashReporterUploader.h"
#include "crashreporter/kelvry/KelvryAlloc.h"
#include "foundation/strings/StringUtils.h"
#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"
#include "support/TempDir.h"
#include "tests/crashreporter/kelvry/FakeReportNetwork.h"

namespace {

using vyx::apps::CrashReporterData;

// Replaces the whole file. The stream closes on return, so the bytes are there for whatever reads
// them next.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Asks about the name itself through lstat, so a link counts as present even when its target is
// gone.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Expected must be at least the unpacked size, or uncompress fails. Length goes in as the room
// available and comes out as the bytes produced, to which the result is cut. A failure returns a
// marker text, so the caller's comparison fails and shows why.
std::string inflate(const std::string& compressed, size_t expected) {
    std::string out(expected, '\0');
    uLongf length = expected;
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                   reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK) {
        return "<inflate failed>";
    }
    out.resize(length);
    return out;
}

// Returns the text between the first open tag and the next close tag:
// "<categoryid>cat9</categoryid>" gives "cat9". A missing tag and an empty element both give an
// empty string.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t a = text.find(open);
    if (a == std::string::npos) {
        return std::string();
    }
    const size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? std::string() : text.substr(a + open.size(), b - a - open.size());
}

// Every test gets its own home (named after the user, so that masking has a name to hide), and
// with it its own crash folder.
class Cindral : public ::testing::Test {
protected:
    void SetUp() override {
        user = vyx::foundation::getUserName();
        ASSERT_FALSE(user.empty());
        home = dir.path() + "/home/" + user;
        ASSERT_TRUE(vyx::test::runQuietly("mkdir -p '" + home + "'"));
        // HOME has to be set before crashFolder is asked, as the folder is derived from it.
        // XDG_DATA_HOME is removed because it would take precedence over the default below HOME.
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        crash = vyx::apps::crashFolder();
        // Stops the test unless the crash folder lies in the temporary home, so that nothing is
        // written to or deleted from the real user's folder.
        ASSERT_EQ(crash.rfind(home + "/", 0), 0u) << crash;
        // The record is a global that fillCrashReporterData fills; without the reset, values from
        // an earlier test would pass for freshly read ones.
        vyx::apps::crashReporterData = CrashReporterData();
    }

    // The record as the crashing program writes it, in the service's type and not the reporter's
    // own. Both crash paths lie below the home, so they carry the user's name.
    vyx::services::exception::crashReporterData sample() const {
        vyx::services::exception::crashReporterData d;
        d.crashingAppPath = "/opt/vey/Portavo";
        d.crashReportPath = crash + "Portavo.txt";
        d.configFilePath = "cfg";
        d.bootStrapLogFilePath = "boot";
        d.crashingAppLogFilePath = crash + "Portavo.log";
        d.sku = "Lumora_PC";
        d.buildSignature = "1.2.3.4";
        d.categoryIdString = "abc123";
        d.kelvryMode = 2;
        d.appVersion = "1.2.3";
        d.finalFlag = true;
        return d;
    }

    vyx::test::TempDir dir;
    vyx::test::RecordingLogger log;
    std::string user;
    std::string home;
    // Ends with a slash; the tests append file names to it directly.
    std::string crash;
};

TEST_F(Cindral, HandOverFileIsReadLoggedMaskedAndDeleted) {
    const std::string path = crash + "temp4711.tmp";
    auto wire = sample();
    // Longer than the reader keeps, so the fields after it also show that the rest of the long
    // string was skipped.
    wire.crashingAppPath = std::string(300, 'p');
    ASSERT_TRUE(wire.writeToFile(path));
    // Argv needs writable characters, so the path is passed through a copy of its own.
    std::string arg = path;
    char* argv[] = {const_cast<char*>("Cindral"), arg.data()};
    ASSERT_TRUE(vyx::apps::fillCrashReporterData(2, argv));
    const auto& d = vyx::apps::crashReporterData;
    EXPECT_EQ(d.crashingAppPath, std::string(259, 'p'));
    EXPECT_EQ(d.crashReportPath, crash + "Portavo.txt");
    EXPECT_EQ(d.categoryIdString, "abc123");
    EXPECT_EQ(d.kelvryMode, 2);
    EXPECT_EQ(d.appVersion, "1.2.3");
    // The record's finalFlag arrives under the name shutdownFlag.
    EXPECT_TRUE(d.shutdownFlag);
    // The file is used once: after a successful read it is gone.
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(log.contains("that was successfully deserialized."));
    EXPECT_TRUE(log.contains("kelvryMode:          Production"));
    // The user's name is never in the log, though every path above holds it.
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find(home), std::string::npos) << record.message;
    }
}

TEST_F(Cindral, OnlyHandOverFilesInTheCrashFolderAreTouched) {
    ASSERT_TRUE(vyx::test::runQuietly("mkdir -p '" + dir.path() + "/elsewhere'"));
    const std::string outside = dir.path() + "/elsewhere/temp12.tmp";
    ASSERT_TRUE(sample().writeToFile(outside));
    // The name has the right form and the right folder, but it is a link to a sound record
    // elsewhere.
    const std::string link = crash + "temp13.tmp";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    const std::string otherName = crash + "notes.txt";
    ASSERT_TRUE(sample().writeToFile(otherName));
    // The letter among the digits is all that is wrong with this name. The record inside is sound,
    // as in the other cases, so the refusal cannot come from its contents.
    const std::string badDigits = crash + "temp1a.tmp";
    ASSERT_TRUE(sample().writeToFile(badDigits));
    for (const std::string& path : {outside, link, otherName, badDigits}) {
        SCOPED_TRACE(path);
        // Clears the message of the round before, which would otherwise satisfy the check below.
        log.clear();
        std::string arg = path;
        char* argv[] = {const_cast<char*>("Cindral"), arg.data()};
        EXPECT_FALSE(vyx::apps::fillCrashReporterData(2, argv));
        EXPECT_TRUE(exists(path));
        EXPECT_TRUE(log.contains("is not a hand-over file in the crash folder; it is left alone."));
        EXPECT_TRUE(vyx::apps::crashReporterData.crashReportPath.empty());
    }
    // Looks once more after the link's turn: handling the link must not have removed its target.
    EXPECT_TRUE(exists(outside));
}

TEST_F(Cindral, TruncatedOrMissingHandOverFileFailsAndNothingIsLeft) {
    const std::string full = crash + "temp1.tmp";
    ASSERT_TRUE(sample().writeToFile(full));
    const std::string bytes = readFile(full);
    const std::string truncated = crash + "temp2.tmp";
    // Cuts the final flag and the last two characters of the version, so reading fails near the
    // very end.
    writeFile(truncated, bytes.substr(0, bytes.size() - 3));
    std::string arg = truncated;
    char* argv[] = {const_cast<char*>("Cindral"), arg.data()};
    EXPECT_FALSE(vyx::apps::fillCrashReporterData(2, argv));
    // Unlike a file with a wrong name, one that qualifies as a hand-over file is removed even when
    // it can't be read.
    EXPECT_FALSE(exists(truncated));
    EXPECT_TRUE(log.contains("Failed to deserialize crash data from file: ["));

    log.clear();
    std::string missing = crash + "temp3.tmp";
    char* argv2[] = {const_cast<char*>("Cindral"), missing.data()};
    EXPECT_FALSE(vyx::apps::fillCrashReporterData(2, argv2));

    log.clear();
    // The program name alone gives a count of 1, so there is no file name to look at.
    char* argv3[] = {const_cast<char*>("Cindral")};
    EXPECT_FALSE(vyx::apps::fillCrashReporterData(1, argv3));
    EXPECT_TRUE(log.contains("Crash Reporter was called without any parameter (it should be a file name)."));
}

// A file far larger than any hand-over record is not one: it is left alone with one line.
TEST_F(Cindral, OversizedHandOverFileIsLeftAlone) {
    const std::string big = crash + "temp4.tmp";
    ASSERT_TRUE(sample().writeToFile(big));
    // Grows a sound record to 1,048,577 bytes, one over 1 MiB. The record at its front is
    // unchanged, so size is the only reason to refuse it.
    ASSERT_EQ(::truncate(big.c_str(), (1 << 20) + 1), 0);
    std::string arg = big;
    char* argv[] = {const_cast<char*>("Cindral"), arg.data()};
    EXPECT_FALSE(vyx::apps::fillCrashReporterData(2, argv));
    EXPECT_TRUE(exists(big));
    EXPECT_TRUE(log.contains("is larger than 1 MiB; it is left alone."));
    EXPECT_TRUE(vyx::apps::crashReporterData.crashReportPath.empty());
}

TEST_F(Cindral, CrashTelemetryEvent) {
    vyx::test::RecordingTelemetry telemetry;
    vyx::apps::sendCrashTelemetryEvent("9.9", "cat7", true);
    vyx::apps::sendCrashTelemetryEvent("9.8", "", false);
    // Picks events by name, in the order sent. The flag is sent as "1" or "0", and the category
    // gets the prefix "ec-"; an empty category still sends an event, with the prefix alone.
    const auto events = telemetry.named("erro.crit.cras");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].attributes.getString("shut"), "1");
    EXPECT_EQ(events[0].attributes.getString("vers"), "9.9");
    EXPECT_EQ(events[0].attributes.getString("code"), "ec-cat7");
    EXPECT_EQ(events[1].attributes.getString("shut"), "0");
    EXPECT_EQ(events[1].attributes.getString("code"), "ec-");
}

// The ".exe" gives way to ".log", and the case of the name decides the folder: "brevik.exe" logs
// to the crash folder, "Brevik.exe" to the service's log folder.
TEST_F(Cindral, LogPathsOfCompanionPrograms) {
    EXPECT_EQ(vyx::apps::getLogFilePathFor("Lumora.exe"), crash + "Lumora.log");
    EXPECT_EQ(vyx::apps::getLogFilePathFor("brevik.exe"), crash + "brevik.log");
    const std::string service = vyx::apps::getLogFilePathFor("Brevik.exe");
    EXPECT_EQ(service, vyx::apps::serviceLogFolder() + "Brevik.log");
    EXPECT_NE(service.rfind(crash, 0), 0u);
}

TEST_F(Cindral, DumpSearchWaitsForALateDump) {
    CrashReporterData d;
    d.crashingAppPath = "/opt/vey/Portavo";
    d.crashingAppLogFilePath = crash + "Portavo.log";
    writeFile(crash + "Portavo.txt", "report");
    // The dump appears about 250 ms into the search, so a single look at the start would miss it.
    // The thread uses the fixture's crash path by reference and is joined before the test goes on.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        writeFile(crash + "Portavo.mdmp", "MDMP");
    });
    const std::string found = vyx::apps::waitForCrashDumpFile(d, 200, 50);
    writer.join();
    EXPECT_EQ(found, crash + "Portavo.mdmp");

    // Only the program's path changes. Portavo.mdmp still lies in the folder, so an empty result
    // shows that another program's dump is not taken.
    d.crashingAppPath = "/opt/vey/Gelvane";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vyx::apps::waitForCrashDumpFile(d, 3, 10), "");
    // A wide bound that proves the search gives up, without failing on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Adds a complete crash to the home: report, log, dump and the record that names them, with a fake
// network that keeps what is posted.
class Report : public Cindral {
protected:
    void SetUp() override {
        // Must come first, because the paths and file contents below use crash, home and user.
        Cindral::SetUp();
        // The environment points at a member of this fixture, which is why TearDown puts an empty
        // environment back before the member is destroyed.
        environment.network = &network;
        environment.addresses.reportBase[0] = "http://zero.test";
        environment.addresses.reportBase[1] = "http://test.test";
        environment.addresses.reportBase[2] = "http://prod.test";
        vyx::apps::setReportEnvironment(environment);
        data.crashingAppPath = "/opt/vey/Portavo";
        data.crashReportPath = crash + "Portavo.txt";
        data.crashingAppLogFilePath = crash + "Portavo.log";
        data.sku = "Lumora_PC";
        data.buildSignature = "1.2.3.4";
        data.categoryIdString = "cat9";
        data.kelvryMode = 1;
        // A fixed seed gives the same dump on every run.
        std::mt19937 random(7);
        for (int i = 0; i < 200000; ++i) {
            // One byte in seven is random and the others are 'M', so the 200,000 bytes compress
            // well but not to almost nothing.
            dump.push_back(static_cast<char>(i % 7 == 0 ? random() : 'M'));
        }
        // The report holds the home path and the log just the bare user name, because masking
        // treats the two differently.
        writeFile(crash + "Portavo.txt", "Crash in " + home + "/game/Portavo\n");
        writeFile(crash + "Portavo.log", "log line of " + user + "\n");
        writeFile(crash + "Portavo.mdmp", dump);
    }
    void TearDown() override { vyx::apps::setReportEnvironment(Vey::Kelvry::KelvryEnvironment()); }

    Vey::Kelvry::KelvryEnvironment environment;
    kelvrytest::FakeNetwork network;
    CrashReporterData data;
    std::string dump;
};

TEST_F(Report, TextLogsMaskingAndDumpReachTheService) {
    vyx::CrashReporterUploader uploader(data);
    uploader.prepareReport(crash + "Portavo.mdmp");
    const std::string text = uploader.reportText();
    // No such log was written, so its section must hold the failure line, and the log after it
    // must still be included.
    const std::string firstLog = vyx::apps::getLogFilePathFor("Brevik.exe");
    const std::string expected = "Crash in " + home + "/game/Portavo\n\n" + "[Logs]\n - " + firstLog +
                                 " \n - " + crash + "Portavo.log \n\n\n" + firstLog +
                                 "\n***\n\n*** Failed to read app log: " + firstLog + "\n\n" + crash +
                                 "Portavo.log\n***\nlog line of " + user + "\n\n\n\n\n";
    // The uploader's own text keeps the real paths; masking shows only in what is posted.
    EXPECT_EQ(text, expected);
    const auto& z = uploader.compressedDump();
    // Unpacks the dump again, so that its contents count and not the compressor's exact output.
    EXPECT_EQ(inflate(std::string(z.begin(), z.end()), dump.size()), dump);

    uploader.send();
    ASSERT_EQ(network.posts.size(), 1u);
    const std::string& body = network.posts[0].body;
    // Mode 1 in the record means production, which goes to the address at index 2.
    EXPECT_EQ(network.posts[0].url.rfind("http://prod.test", 0), 0u) << network.posts[0].url;
    const std::string context =
        vyx::foundation::base64Decode(between(body, "<contextdata>", "</contextdata>"));
    // The home ends with the user's name, which gives way to four signs whatever its length:
    // "/tmp/home/ann" becomes "/tmp/home/####".
    const std::string masked = home.substr(0, home.size() - user.size()) + "####";
    EXPECT_EQ(context, vyx::foundation::replaceAll(expected, home + "/", masked + "/"));
    EXPECT_EQ(context.find(home + "/"), std::string::npos);
    EXPECT_NE(context.find("log line of " + user), std::string::npos); // the bare name stays
    const std::string memdump = vyx::foundation::base64Decode(between(body, "<memdump>", "</memdump>"));
    // The dump is posted as base64 of the compressed bytes, so both layers are undone before
    // comparing.
    EXPECT_EQ(inflate(memdump, dump.size()), dump);
    EXPECT_EQ(between(body, "<categoryid>", "</categoryid>"), "cat9");
}

// A log rotated just before the crash holds only the last moments: the report's tail reads on from
// the previous file, up to the same size, the latest lines last.
TEST_F(Report, TheLogTailReachesBackIntoThePreviousFile) {
    std::string previous;
    // These lines come to 388,890 bytes. That alone would fit below the 512 KiB checked at the
    // end, so the missing first line shows that the log has a tighter limit of its own.
    for (int i = 0; i < 20000; ++i) {
        previous += "previous line " + std::to_string(i) + "\n";
    }
    writeFile(crash + "Portavo.bak", previous);
    writeFile(crash + "Portavo.log", "the last line\n");
    vyx::CrashReporterUploader uploader(data);
    uploader.prepareReport(crash + "Portavo.mdmp");
    const std::string text = uploader.reportText();
    // The two files join with nothing in between, older lines first, so the end reads like one
    // log.
    EXPECT_NE(text.find("previous line 19999\nthe last line\n\n\n\n"), std::string::npos);
    // Cut from the front to fit the report, as a single log is.
    EXPECT_EQ(text.find("previous line 0\n"), std::string::npos);
    EXPECT_LE(text.size(), size_t{512 * 1024});
}

TEST_F(Report, AnyNonzeroModeIsProduction) {
    // The record's mode is a byte where 0 means test and other values mean production. The
    // uploader settles this when constructed, as its own mode 1 or 2, so no report has to be
    // prepared here.
    for (const uint8_t mode : {uint8_t{1}, uint8_t{2}, uint8_t{255}}) {
        data.kelvryMode = mode;
        vyx::CrashReporterUploader uploader(data);
        EXPECT_EQ(uploader.config().mMode, 2) << int(mode);
    }
    data.kelvryMode = 0;
    vyx::CrashReporterUploader uploader(data);
    EXPECT_EQ(uploader.config().mMode, 1);
}

TEST_F(Report, FilesOutsideTheCrashFoldersAreNotRead) {
    ASSERT_TRUE(vyx::test::runQuietly("mkdir -p '" + dir.path() + "/elsewhere'"));
    const std::string secret = dir.path() + "/elsewhere/secret.txt";
    writeFile(secret, "SECRET");
    // The link lies in an allowed folder under a log's name, so checking the folder alone would
    // let the secret through.
    ASSERT_EQ(::symlink(secret.c_str(), (crash + "link.log").c_str()), 0);
    data.crashReportPath = secret;
    data.crashingAppLogFilePath = crash + "link.log";
    // If the uploader expanded variables in the dump path, the path below would lead to the secret
    // file.
    setenv("SECRETVAR", "elsewhere", 1);
    vyx::CrashReporterUploader uploader(data);
    uploader.prepareReport(dir.path() + "/$SECRETVAR/secret.txt");
    // The newline is part of the search because the report adds one after a file's text; "SECRET"
    // alone would also match the variable's name in a logged path.
    EXPECT_EQ(uploader.reportText().find("SECRET\n"), std::string::npos);
    EXPECT_TRUE(uploader.compressedDump().empty());
    EXPECT_TRUE(log.contains("is outside the crash and log folders; it is not attached."));
    EXPECT_TRUE(log.contains("Dump file is empty or it wasn't found"));

    uploader.send();
    // Refused files do not hold back the report: it is still posted, with an empty dump element.
    ASSERT_EQ(network.posts.size(), 1u);
    EXPECT_EQ(between(network.posts[0].body, "<memdump>", "</memdump>"), "");
    EXPECT_TRUE(log.contains("Reporting crash without crash dump."));
}

TEST_F(Report, LogsShareTheRoomLeftAndTestModeIsNotMasked) {
    data.kelvryMode = 0;
    writeFile(crash + "Portavo.log", std::string(100000, 'L'));
    {
        // 600000 bytes already collected: nothing of the log fits.
        writeFile(crash + "Portavo.txt", std::string(600000, 'T'));
        vyx::CrashReporterUploader uploader(data);
        EXPECT_EQ(uploader.config().mMode, 1);
        // Without a dump, the report text alone has used up the room, so the whole 100,000 byte
        // log is skipped.
        uploader.prepareReport("");
        EXPECT_EQ(uploader.reportText().find("LLLL"), std::string::npos);
        EXPECT_TRUE(log.contains("We'll skip first 100000 bytes of the application log file."));
    }
    {
        writeFile(crash + "Portavo.txt", "Crash in " + home + "/x\n");
        // Far more than fits, so the log has to be cut to the room that the report text and the
        // compressed dump leave.
        writeFile(crash + "Portavo.log", std::string(1000000, 'L'));
        vyx::CrashReporterUploader uploader(data);
        uploader.prepareReport(crash + "Portavo.mdmp");
        const std::string text = uploader.reportText();
        // Text and compressed dump share one limit, which counts their size after base64.
        const uint64_t size = text.size() + uploader.compressedDump().size();
        EXPECT_LE(vyx::base64Length(size), vyx::CrashReporterUploader::MAX_REPORT_SIZE);
        // The lower bound shows that the log fills the room left, to within 1,100 encoded bytes;
        // an uploader that dropped the log would pass the upper bound too.
        EXPECT_GT(vyx::base64Length(size), vyx::CrashReporterUploader::MAX_REPORT_SIZE - 1100);
        uploader.send();
        // One post, since the uploader in the first block never sent its report.
        ASSERT_EQ(network.posts.size(), 1u);
        const std::string context =
            vyx::foundation::base64Decode(between(network.posts[0].body, "<contextdata>", "</contextdata>"));
        EXPECT_NE(context.find(home + "/x"), std::string::npos);
        EXPECT_TRUE(log.contains("Skipping obfuscation for non-production environment."));
    }
    // Base64 turns three bytes into four characters and pads a group that is not full, so 3 bytes
    // give 4 and a fourth byte starts a second group, which makes 8.
    EXPECT_EQ(vyx::base64Length(3), 4u);
    EXPECT_EQ(vyx::base64Length(4), 8u);
}

} // namespace
