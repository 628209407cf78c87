// The bridge and the files it opens: a settings file that does not parse is reported, and a FIFO
// or a link put where the program keeps its files neither blocks it nor is followed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "connect/e2e/PortavoInstance.h"

namespace {

using namespace vyx::test::e2e;

// Each test makes a run of cases against the real program, started as a child process, and judges
// it from outside by its log, its replies, its exit code and the files left on disk. A case resets
// the data folder, builds a settings bundle, then calls `start`, which returns once the child is
// spawned, so results are polled for. The cases share one `Instance`, and so one temporary folder
// and one `pid`: each must end its process before the next one starts.
class PortavoFiles : public ::testing::Test, public Instance {
protected:
    void SetUp() override { prepare(); }

    // Lies under the `XDG_DATA_HOME` that `start` sets, so a test can plant or remove files here
    // before the program runs.
    std::string dataFolder() { return dir.file("home/data/Veyland/Lumora"); }

    // The settings bundle with `text` as the program's settings file, byte for byte.
    void installRaw(const std::string& text) {
        ASSERT_TRUE(runQuietly("mkdir -p " + quoted(dir.file("res/config"))));
        // The temporary stream is closed at the end of this statement, so the script below reads a
        // complete file.
        std::ofstream(dir.file("res/config/Portavo.cfg"), std::ios::binary) << text;
        ASSERT_TRUE(runQuietly("bash " + quoted(BUILD_BUNDLE_SCRIPT) + " --src " + quoted(dir.file("res")) +
                               " --out " + quoted(dir.file("Portavo.rcc.enc")) + " --rcc " +
                               quoted(RCC_PROGRAM) + " --key " + BUNDLE_KEY_HEX + " --iv " + BUNDLE_IV_HEX +
                               " --certdir " + quoted(DEVCERT_DIR) +
                               " --certs portavo-server.key,portavo-server.pem,portavo-CA.crt"));
    }

    // Like `logShows`, but for a path of the caller's choice: `log` reads Portavo.log, and where
    // that is a FIFO, opening it would block the test itself. Gives up after 3000 waits of 20 ms,
    // about a minute.
    bool fileShows(const std::string& path, const std::string& text) {
        for (int i = 0; i < 3000; ++i) {
            if (readFile(path).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(PortavoFiles, ABrokenSettingsFileIsReportedInTheLog) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The UTF-16 text needs its length of 10 (two marker bytes, then four letters of two bytes
    // each), as a plain C string would end at the first NUL, after 3 bytes.
    const std::vector<Case> cases = {
        {"truncated", "grpcPort = 1\n[app]\napplicationName = \"Porta"},
        {"garbage", "\x01\x02 ]]] = = [[ \x7f"},
        {"deeply nested", "a = " + std::string(500, '[') + std::string(500, ']') + "\n"},
        {"not UTF-8", "grpcPort = 1\n[app]\napplicationName = \"Port\xff\xfe\"\n"},
        {"UTF-16", std::string("\xff\xfeg\0r\0p\0c\0", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A log left by the previous case would satisfy `logShows` at once.
        ASSERT_TRUE(runQuietly("rm -rf " + quoted(dataFolder() + "/Logs")));
        installRaw(c.text);
        start();
        EXPECT_TRUE(logShows("layer [:/config/Portavo.cfg]")) << log();
        // Kept from before the log file opened: the first records of the run, in order.
        const std::string text = log();
        EXPECT_LT(text.find("layer [:/config/Portavo.cfg]"), text.find("[STARTUP]")) << text;
        kill9();
    }
}

TEST_F(PortavoFiles, AFifoOrALinkInPlaceOfItsFilesNeitherBlocksNorIsFollowed) {
    const std::string victim = dir.file("someone-elses-file");
    struct Case {
        const char* name;
        std::string at;      // under the data folder
        bool fifo;           // else a link to the victim
        std::string logName; // where the log ends up
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"log file is a FIFO", "Logs/Portavo.log", true, "Portavo1.log", ""},
        {"log file is a link", "Logs/Portavo.log", false, "Portavo1.log", ""},
        {"cookie file is a FIFO", "cookie.ini", true, "Portavo.log", "Ignoring cookie file"},
        {"cookie file is a link", "cookie.ini", false, "Portavo.log", "Ignoring cookie file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            runQuietly("rm -rf " + quoted(dataFolder()) + " && mkdir -p " + quoted(dataFolder() + "/Logs")));
        // Written afresh so that damage in one case cannot carry over into the next.
        std::ofstream(victim) << "theirs\n";
        const std::string at = dataFolder() + "/" + c.at;
        if (c.fifo) {
            ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
        } else {
            ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
        }
        const uint16_t port = freeLoopbackPort();
        install("grpcPort = " + std::to_string(port), "", "[browser]\nrememberMeCookie = \"remember\"\n");
        start();
        const std::string logPath = dataFolder() + "/Logs/" + c.logName;
        EXPECT_TRUE(fileShows(logPath, "Portavo Server started")) << readFile(logPath);
        EXPECT_EQ(client(port, Cert::Partner, "ready"), "OK 0 ready") << readFile(logPath);
        // The log file cases expect no warning, only the other file name.
        if (!c.warning.empty()) {
            EXPECT_TRUE(fileShows(logPath, c.warning)) << readFile(logPath);
        }
        EXPECT_EQ(client(port, Cert::Partner, "echo", "after"), "OK 0 after");
        kill(pid, SIGTERM);
        // An exit code of 0 means an orderly end: death by the signal, or none within the wait,
        // gives 999.
        EXPECT_EQ(waitForExit(), 0) << readFile(logPath);
        EXPECT_EQ(readFile(victim), "theirs\n");
        struct stat st {};
        // `lstat` looks at the link itself, where `stat` would report the victim's type.
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_EQ(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode), true);
        kill9();
    }
}

} // namespace
