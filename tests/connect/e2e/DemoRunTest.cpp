// The local demo exactly as the README shows it: `scripts/start.sh --demo` (on the test's own build,
// port and folders), then the README's client session, command by command, each printing what the
// README says it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "connect/e2e/PortavoInstance.h"

extern char** environ;

namespace {

using namespace vyx::test::e2e;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct Step {
    std::string command;
    std::string expected; // the lines the README shows after it
};

// The README's demo session: the fenced block (indented or not) whose first command defines `client`.
std::vector<Step> readmeSession(const std::string& readme) {
    std::vector<Step> steps;
    std::istringstream in(readme);
    std::string raw;
    bool inBlock = false;
    bool isSession = false;
    size_t indent = 0;
    while (std::getline(in, raw)) {
        const size_t first = raw.find_first_not_of(' ');
        if (first != std::string::npos && raw.compare(first, 3, "```") == 0) {
            if (inBlock && isSession) {
                break;
            }
            inBlock = !inBlock;
            indent = first;
            continue;
        }
        if (!inBlock) {
            continue;
        }
        const std::string line = raw.substr(std::min(indent, raw.find_first_not_of(' ') == std::string::npos
                                                                 ? raw.size()
                                                                 : raw.find_first_not_of(' ')));
        if (!isSession) {
            isSession = line.rfind("$ client=", 0) == 0;
            if (!isSession) {
                continue;
            }
        }
        if (line.rfind("$ ", 0) == 0) {
            steps.push_back({line.substr(2), ""});
        } else if (!steps.empty()) {
            steps.back().expected += line + "\n";
        }
    }
    return steps;
}

class DemoRun : public ::testing::Test {
protected:
    void TearDown() override {
        if (group > 0) {
            // The script, the program under Xvfb and the stand-ins share the script's process group.
            kill(-group, SIGKILL);
            waitpid(group, nullptr, 0);
        }
    }

    // Starts the README's start command with the test's build, port and folders.
    void startDemo(uint16_t port) {
        const std::string& display = XServer::display();
        ASSERT_FALSE(display.empty());
        std::vector<std::string> own = {
            std::string("VEY_BUILD_DIR=") + DEMO_BUILD_DIR, "PORTAVO_NO_BUILD=1",
            "PORTAVO_PORT=" + std::to_string(port), "PORTAVO_DEMO_DIR=" + dir.file("demo"),
            "DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu",
            // The exit code is the point here; leaks are the other end-to-end tests' business.
            "ASAN_OPTIONS=detect_leaks=0",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-session-bus")};
#if defined(VEY_HAVE_TSAN)
        own.emplace_back(kCheckedRenderLoop);
#endif
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            bool keep = true;
            for (const std::string& o : own) {
                keep = keep && entry.rfind(o.substr(0, o.find('=') + 1), 0) != 0;
            }
            keep = keep && entry.rfind("XDG_", 0) != 0 && entry.rfind("LSAN_OPTIONS=", 0) != 0;
            if (keep) {
                env.push_back(*e);
            }
        }
        for (std::string& entry : own) {
            env.push_back(entry.data());
        }
        env.push_back(nullptr);
        std::string log = dir.file("start.log");
        std::string bash = "/bin/bash";
        std::string dashC = "-c";
        // The README's commands run from the repository's folder.
        std::string line = "cd " + quoted(DEMO_REPO_DIR) + " && exec bash scripts/start.sh --demo";
        std::vector<char*> argv = {bash.data(), dashC.data(), line.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        const int spawned = posix_spawn(&group, bash.c_str(), &actions, &attributes, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ASSERT_EQ(spawned, 0);
    }

    // Waits (bounded) for the start command to end; its exit code, or 999.
    int waitForExit() {
        for (int i = 0; i < 3000 && group > 0; ++i) {
            int status = 0;
            if (waitpid(group, &status, WNOHANG) == group) {
                group = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 998;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 999;
    }

    TempDir dir;
    pid_t group = -1;
};

TEST_F(DemoRun, TheReadmeSessionPrintsWhatTheReadmeShows) {
    const std::string readme = readFile(std::string(DEMO_REPO_DIR) + "/README.md");
    ASSERT_NE(readme.find("scripts/start.sh --demo"), std::string::npos);
    const std::vector<Step> steps = readmeSession(readme);
    ASSERT_GE(steps.size(), 8u) << "no demo session in the README";

    const uint16_t port = freeLoopbackPort();
    startDemo(port);
    // As a person does: the session begins once the script says it starts the program (the
    // client's stubs are written by then).
    bool announced = false;
    for (int i = 0; i < 6000 && !announced; ++i) {
        announced = readFile(dir.file("start.log")).find("Starting Portavo on") != std::string::npos;
        if (!announced) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(announced) << readFile(dir.file("start.log"));
    // One shell runs the whole session, so that `client` and background jobs work as in a terminal;
    // a mark after each command splits the output.
    std::string session = "cd " + quoted(DEMO_REPO_DIR) + "\n";
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string command = replaceAll(steps[i].command, "build/dev", DEMO_BUILD_DIR);
        command = replaceAll(command, "50050", std::to_string(port));
        session += command + "\necho '@@step " + std::to_string(i) + "'\n";
    }
    std::ofstream(dir.file("session.sh")) << session;
    const std::string output = commandOutput("timeout 900 bash " + quoted(dir.file("session.sh")) + " 2>&1");

    size_t from = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string mark = "@@step " + std::to_string(i) + "\n";
        const size_t at = output.find(mark, from);
        ASSERT_NE(at, std::string::npos) << "session stopped before: " << steps[i].command << "\n"
                                         << output << readFile(dir.file("start.log"));
        EXPECT_EQ(output.substr(from, at - from), steps[i].expected)
            << steps[i].command << "\n"
            << readFile(dir.file("demo/home/data/Veyland/Lumora/Logs/Portavo.log"));
        from = at + mark.size();
    }
    // The session ends with HangUp: the program ends, the script ends its stand-ins and itself.
    EXPECT_EQ(waitForExit(), 0) << readFile(dir.file("start.log"));
}

} // namespace
