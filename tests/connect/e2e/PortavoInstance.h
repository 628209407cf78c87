#pragma once

// The bridge program as a child of the test: a private X server, the program copied into a folder
// of its own with its own settings bundle, and the partner's Python client.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/thread/HandOff.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"
#include "tests/support/FreePort.h"
#include "tests/support/XvfbServer.h"

extern char** environ;

namespace vyx::test::e2e {

using vyx::test::commandOutput;
using vyx::test::runQuietly;
using vyx::test::TempDir;

#if defined(VEY_HAVE_TSAN)
// Qt Quick's render thread (of the windows' pages) is joined inside Qt, out of the thread
// checker's sight, so a window's end on the main thread shows up as a race with it. Pages render
// on the main thread instead; every thread of the program itself stays.
inline constexpr const char* kCheckedRenderLoop = "QSG_RENDER_LOOP=basic";
#endif

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline uint16_t freeLoopbackPort() {
    return vyx::test::freeLoopbackPort();
}

inline std::string quoted(const std::string& text) {
    return vyx::test::shellQuoted(text);
}

// A private X server for the programs of this test (their main window holds a web page, which
// needs GL: Qt's offscreen platform has none). Xvfb picks a free display itself, so test programs
// running side by side never collide. Started on first use, stopped at exit.
class XServer {
public:
    static const std::string& display() {
        static vyx::test::XvfbServer server;
        static const std::string display = server.start("1280x1024x24");
        return display;
    }
};

// The program copied into a folder of its own with its own bundle, so that its settings (port,
// log level) are the test's, read the way the program reads every setting.
class Instance {
public:
    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() {
        kill9();
        expectNoThreadReports();
    }

    void prepare() {
        const std::string program = PORTAVO_PROGRAM;
        const std::string programDir = program.substr(0, program.rfind('/'));
        ASSERT_TRUE(runQuietly("cp " + quoted(program) + " " + quoted(programDir + "/common.rcc.enc") + " " +
                               quoted(dir.path()) + "/"));
        // A client certificate from another CA, for the refusal case.
        ASSERT_TRUE(
            runQuietly("cd " + quoted(dir.path()) +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout rogue.key -out rogue.pem -days 2 -subj /CN=Rogue"));
    }

    // `settings` go before the first table; `appSettings` into [app]; `tables` after it.
    void install(const std::string& settings, const std::string& appSettings = "",
                 const std::string& tables = "",
                 const std::string& certs = "portavo-server.key,portavo-server.pem,portavo-CA.crt") {
        ASSERT_TRUE(runQuietly("mkdir -p " + quoted(dir.file("res/config"))));
        std::ofstream(dir.file("res/config/Portavo.cfg"))
            << settings
            << "\n[app]\napplicationName = \"Portavo\"\nenablePortavoSsl = " << (ssl ? "true" : "false")
            << "\n"
            << appSettings << "\n[logging]\nlogLevel = 4\n"
            << tables << "\n";
        ASSERT_TRUE(runQuietly("bash " + quoted(BUILD_BUNDLE_SCRIPT) + " --src " + quoted(dir.file("res")) +
                               " --out " + quoted(dir.file("Portavo.rcc.enc")) + " --rcc " +
                               quoted(RCC_PROGRAM) + " --key " + BUNDLE_KEY_HEX + " --iv " + BUNDLE_IV_HEX +
                               " --certdir " + quoted(DEVCERT_DIR) + " --certs " + certs));
    }

    void start(const std::vector<std::string>& arguments = {}) {
        const std::string display = ownDisplay.empty() ? XServer::display() : ownDisplay;
        ASSERT_FALSE(display.empty()) << "cannot start Xvfb";
        const std::string home = dir.file("home");
        std::vector<std::string> own = {
            "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state",
            "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache", "DISPLAY=" + display,
            "QT_QPA_PLATFORM=xcb", "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu",
            // Libraries that keep allocations for the life of the process, listed beside this test.
            "LSAN_OPTIONS=suppressions=" + std::string(PORTAVO_LSAN_SUPPRESSIONS) + ":print_suppressions=0",
            // A session bus that is not there, so that D-Bus fails at once: with none named, the
            // D-Bus library forks a launcher from a thread of the program, and a child forked from
            // the sanitized, many-threaded program can spin forever on a lock that another thread
            // held, leaving the program itself waiting for it.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-session-bus")};
#if defined(VEY_HAVE_TSAN)
        // The thread checker's reports go to files of this instance, so that a race fails the test
        // however the program ends (killed ones included).
        std::string tsan = "TSAN_OPTIONS=";
        if (const char* inherited = std::getenv("TSAN_OPTIONS")) {
            tsan = tsan + inherited + ":";
        }
        own.push_back(tsan + "log_path=" + dir.file("tsan-report"));
        own.push_back(kCheckedRenderLoop);
#endif
        if (geteuid() == 0) {
            own.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
        }
        std::vector<std::string> replaced = {
            "XDG_",          "QT_QPA_PLATFORM=", "DISPLAY=",
            "LSAN_OPTIONS=", "QTWEBENGINE_",     "DBUS_SESSION_BUS_ADDRESS="};
#if defined(VEY_HAVE_TSAN)
        replaced.push_back("TSAN_OPTIONS=");
        replaced.push_back("QSG_RENDER_LOOP=");
#endif
        for (const std::string& entry : environment) {
            own.push_back(entry);
            replaced.push_back(entry.substr(0, entry.find('=') + 1));
        }
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            bool keep = true;
            for (const std::string& prefix : replaced) {
                keep = keep && entry.rfind(prefix, 0) != 0;
            }
            if (keep) {
                env.push_back(*e);
            }
        }
        for (std::string& entry : own) {
            env.push_back(entry.data());
        }
        env.push_back(nullptr);
        std::vector<std::string> args = launcher;
        args.push_back(dir.file("Portavo"));
        const std::string program = args.front();
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (captureStderr) {
            posix_spawn_file_actions_addopen(&actions, 2, dir.file("stderr.txt").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
    }

    std::string log() {
        return readFile(dir.file("home/data/Veyland/Lumora/Logs/Portavo.log"));
    }
    // What the program wrote to its standard error (with `captureStderr` set before start).
    std::string standardError() {
        return readFile(dir.file("stderr.txt"));
    }

    // Options for the address sanitizer of the program, after those the test inherited (set before
    // start; no effect on builds without it).
    void addSanitizerOptions(const std::string& options) {
        const char* inherited = std::getenv("ASAN_OPTIONS");
        environment.push_back(
            "ASAN_OPTIONS=" + (inherited != nullptr ? std::string(inherited) + ":" : std::string()) +
            options);
    }

    // The log's WARN and ERROR lines, to tell why a test failed.
    std::string warnings() {
        std::istringstream lines(log());
        std::string line;
        std::string found;
        while (std::getline(lines, line)) {
            if (line.find("\tWARN") != std::string::npos || line.find("\tERROR") != std::string::npos) {
                found += line + "\n";
            }
        }
        return found;
    }

    bool logShows(const std::string& text) {
        for (int i = 0; i < 3000; ++i) {
            if (log().find(text) != std::string::npos) {
                return true;
            }
            if (pid > 0 && waitpid(pid, &exitStatus, WNOHANG) == pid) {
                pid = -1;
                exited = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits (bounded) for the program to end; its exit code (as a signed byte), or 999.
    int waitForExit() {
        for (int i = 0; i < 3000 && pid > 0; ++i) {
            if (waitpid(pid, &exitStatus, WNOHANG) == pid) {
                pid = -1;
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!exited || !WIFEXITED(exitStatus)) {
            return 999;
        }
        return static_cast<signed char>(WEXITSTATUS(exitStatus));
    }

    void kill9() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    // Every report of the thread checker from any run of this instance fails the test.
    void expectNoThreadReports() {
#if defined(VEY_HAVE_TSAN)
        const std::string reports = commandOutput("cat " + quoted(dir.path()) + "/tsan-report.* 2>/dev/null");
        EXPECT_EQ(reports, "") << "ThreadSanitizer reported on the program";
#endif
    }

    enum class Cert { Partner, None, Rogue, Plain };
    std::string client(uint16_t port, Cert cert, const std::string& action, const std::string& argument = "",
                       const std::string& second = "") {
        std::string command =
            "/usr/bin/python3 " + quoted(PORTAVO_CLIENT_SCRIPT) + " " + quoted(PORTAVO_STUBS_DIR) + " " +
            std::to_string(port) + " " +
            (cert == Cert::Plain ? std::string("-")
                                 : quoted(std::string(DEVCERT_DIR) + "/portavo-server.pem")) +
            " ";
        if (cert == Cert::Partner) {
            command += quoted(std::string(DEVCERT_DIR) + "/partner-client.crt") + " " +
                       quoted(std::string(DEVCERT_DIR) + "/partner-client.key") + " ";
        } else if (cert == Cert::Rogue) {
            command += quoted(dir.file("rogue.pem")) + " " + quoted(dir.file("rogue.key")) + " ";
        }
        command += action + " " + quoted(argument) + " " + quoted(second) + " 2>/dev/null";
        std::string output = commandOutput(command);
        if (!output.empty() && output.back() == '\n') {
            output.pop_back();
        }
        return output;
    }

    uint16_t startServing() {
        const uint16_t port = freeLoopbackPort();
        install("grpcPort = " + std::to_string(port));
        start();
        EXPECT_TRUE(logShows("Portavo Server started"));
        // The server listens before the rest of start-up has run and the kernel ticks; calls are
        // answered from then on, which may take a while on a loaded machine.
        EXPECT_EQ(client(port, partner(), "ready"), "OK 0 ready") << log();
        return port;
    }

    // The partner as the program is set up: with its certificate, or in the clear.
    Cert partner() const {
        return ssl ? Cert::Partner : Cert::Plain;
    }

    // The credentials of a raw client script: CA, certificate and key, or "- - -" in the clear.
    std::string scriptCredentials() const {
        if (!ssl) {
            return "- - -";
        }
        return quoted(std::string(DEVCERT_DIR) + "/portavo-server.pem") + " " +
               quoted(std::string(DEVCERT_DIR) + "/partner-client.crt") + " " +
               quoted(std::string(DEVCERT_DIR) + "/partner-client.key");
    }

    // The program's resident memory in KiB, or -1.
    long residentKiB() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

    TempDir dir;
    pid_t pid = -1;
    bool captureStderr = false;
    // An X server of this instance's own instead of the one shared by the tests.
    std::string ownDisplay;
    // Set before install and start: TLS on, and entries added to (or replacing) the environment.
    bool ssl = true;
    std::vector<std::string> environment;
    // Runs the program (for example prlimit with its options), when not empty; it must exec it, so
    // that `pid` is the program's.
    std::vector<std::string> launcher;
    int exitStatus = 0;
    bool exited = false;
};

} // namespace vyx::test::e2e
