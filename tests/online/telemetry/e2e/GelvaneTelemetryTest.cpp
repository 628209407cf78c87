#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "online/telemetry/e2e/TelemetryStandIn.h"
#include "tests/support/FreePort.h"

// POSIX leaves the declaration of environ to the program; start() reads it to pass the environment
// on.
extern char** environ;

namespace {

using vyx::test::runQuietly;

uint16_t freeLoopbackPort() {
    return vyx::test::freeLoopbackPort();
}

// True when `text` has the shape of `pattern`: 'd' stands for a digit, anything else for itself.
bool hasShape(const std::string& text, const std::string& pattern) {
    // Equal lengths keep pattern[i] in range and stop a longer text from matching by its beginning
    // alone.
    if (text.size() != pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast matters because std::isdigit is undefined for negative char values. With
        // pattern "dd:dd", "22:13" fits and "2a:13" fails at index 1.
        const bool ok = pattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                          : text[i] == pattern[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A file that does not exist yet gives an empty string, not an error, so log() can be called at
// any time.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The real Gelvane, in a folder of its own with a bundle whose settings point both telemetry
// services at the stand-in and whose certificates make the stand-in's CA trusted.
class GelvaneTelemetry : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body: an empty caPem means that openssl did not produce
    // the certificates.
    void SetUp() override {
        ASSERT_FALSE(certificates.caPem.empty());
        ASSERT_GT(standIn.port(), 0);
    }
    void TearDown() override {
        // pid is -1 before start() and again once waitForExit() has reaped the child. The check
        // matters because kill(-1, ...) would signal every process the user may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void install() {
        const std::string program(GELVANE_PROGRAM);
        const std::string programDir = program.substr(0, program.rfind('/'));
        ASSERT_TRUE(
            runQuietly("cp '" + program + "' '" + programDir + "/common.rcc.enc' '" + dir.path() + "/'"));
        // std::ofstream creates no directories, so these must exist before the settings file is
        // written.
        ASSERT_TRUE(runQuietly("mkdir -p '" + dir.file("res/config") + "' '" + dir.file("res/certs") + "'"));
        ASSERT_TRUE(
            runQuietly("cp '" + certificates.caFile + "' '" + dir.file("res/certs/standin-ca.crt") + "'"));
        // The temporary stream is flushed and closed at the end of the statement, so the bundle
        // script below reads a complete file.
        std::ofstream(dir.file("res/config/Gelvane.cfg"))
            << "[app]\napplicationName = \"Gelvane\"\napplicationAbbreviation = \"GV\"\ngelvaneIpcPort = \""
            << freeLoopbackPort() << "\"\n[logging]\nlogLevel = 4\n[telemetry.skell]\nurl = \""
            << standIn.url("/ok/skell") << "\"\n[telemetry.vorn]\nurl = \"" << standIn.url("/ok/vorn")
            << "\"\n";
        ASSERT_TRUE(runQuietly(std::string("bash '") + BUILD_BUNDLE_SCRIPT + "' --src '" + dir.file("res") +
                               "' --out '" + dir.file("Gelvane.rcc.enc") + "' --rcc '" + RCC_PROGRAM +
                               "' --key " + BUNDLE_KEY_HEX + " --iv " + BUNDLE_IV_HEX + " --certdir '" +
                               DEVCERT_DIR + "' --certs ipcserver.key,ipcserver.pem,ipcclient.crt"));
    }

    void start() {
        const std::string home = dir.file("home");
        std::vector<std::string> own = {
            "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state",
            "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache"};
        // Inherited XDG_ variables are left out before the own ones are added. Otherwise a name
        // could appear twice and the child might use the user's real folders.
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("XDG_", 0) != 0) {
                env.push_back(*e);
            }
        }
        // env stores raw pointers into these strings, so the loop needs references, and `own` must
        // stay unchanged until the spawn.
        for (std::string& e : own) {
            env.push_back(e.data());
        }
        env.push_back(nullptr);
        std::string program = dir.file("Gelvane");
        char* argv[] = {program.data(), nullptr};
        // posix_spawn returns an error number instead of setting errno; 0 means that pid now holds
        // the child's id.
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
    }

    std::string log() { return readFile(dir.file("home/data/Veyland/Lumora/Logs/Gelvane.log")); }

    // Polls up to 1500 times at 20 ms, about 30 seconds. Gives the exit code, or -1 when the child
    // died by a signal, did not end in time or was not running.
    int waitForExit() {
        for (int i = 0; i < 1500 && pid > 0; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // Marks the child as reaped, so that TearDown does not signal an id the system may
                // have given to another process.
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // Posts to `path` whose body holds the start-up event.
    size_t startUpPosts(const std::string& path) {
        size_t found = 0;
        for (const auto& post : standIn.postsTo(path)) {
            found += post.body.find("load") != std::string::npos ? 1 : 0;
        }
        return found;
    }

    vyx::test::TempDir dir;
    vyx::test::StandInCertificates certificates{dir};
    vyx::test::TelemetryStandIn standIn{dir, certificates};
    pid_t pid = -1;
};

TEST_F(GelvaneTelemetry, SendsItsStartUpEventsToBothServices) {
    install();
    start();
    bool arrived = false;
    // Both services must have a start-up post before the loop ends; after about 30 seconds the
    // assertion below fails and prints the program's log.
    for (int i = 0; i < 1500 && !arrived; ++i) {
        arrived = startUpPosts("/ok/skell") > 0 && startUpPosts("/ok/vorn") > 0;
        if (!arrived) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(arrived) << log();

    const auto skell = nlohmann::json::parse(standIn.postsTo("/ok/skell").front().body);
    const auto& event = skell["contexts"][0]["events"][0];
    EXPECT_EQ(event["core"]["en"], "load.new.cfg");
    EXPECT_EQ(event["core"]["s"], 1);
    // The flag travels as text, not as a JSON boolean, and either outcome is accepted.
    EXPECT_TRUE(event["success"] == "true" || event["success"] == "false") << event.dump();
    EXPECT_TRUE(hasShape(event["core"]["ts_event"].get<std::string>(), "dddd-dd-ddTdd:dd:dd.ddd"));
    EXPECT_TRUE(hasShape(skell["ts_post"].get<std::string>(), "dddd-dd-ddTdd:dd:dd"));
    EXPECT_EQ(skell["entity_type"], "player");
    EXPECT_EQ(skell["contexts"][0]["pid"].get<std::string>().size(), 36u);

    const auto vorn = nlohmann::json::parse(standIn.postsTo("/ok/vorn").front().body);
    ASSERT_TRUE(vorn.is_array());
    ASSERT_EQ(vorn.size(), 1u);
    EXPECT_EQ(vorn[0]["m"], "load");
    EXPECT_EQ(vorn[0]["g"], "new");
    EXPECT_EQ(vorn[0]["s"], "cfg");
    EXPECT_EQ(vorn[0]["app"], "GV");
    // The test cannot know the id in advance, so it checks that both services were given the same
    // one.
    EXPECT_EQ(vorn[0]["correlation"], skell["contexts"][0]["pid"]);
    EXPECT_EQ(standIn.postsTo("/ok/vorn").front().headers.value("x-pallack-client-platform", ""), "pc");

    kill(pid, SIGTERM);
    // Code 0 shows that the program handled SIGTERM and ended by itself; death by the signal would
    // give -1. The log is read only after this, when nothing more is written.
    EXPECT_EQ(waitForExit(), 0);
    const std::string text = log();
    EXPECT_EQ(text.find("Telemetry event registry is malformed"), std::string::npos);
    EXPECT_NE(text.find("Sending SKELL Telemetry event load.new.cfg"), std::string::npos);
}

} // namespace
