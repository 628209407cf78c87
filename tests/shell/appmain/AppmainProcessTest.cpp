/*
 * Runs the appmain program as a separate process and judges it by what it leaves behind: its wait
 * status, its printed trace, its log file and its machine.ini. The fixture gives each test a
 * temporary folder that holds all of these, and start() points the child there through environment
 * variables. Most tests call run(), which starts the program and waits for its end; the power test
 * calls start() and finish() itself so that it can act while the program is running. The helpers
 * then cut the trace into lines, so that tests can compare the order of steps and the threads they
 * ran on.
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/app/VersionInfo.h"
#include "shell/platform/FakeBusPeer.h"
#include "shell/platform/PrivateBus.h"
#include "support/SanitizerOptions.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so polling code may call this before the
// child has created the file.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A closing newline adds no empty last line, while an unfinished last line is returned as it
// stands.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Polls about every 20 ms. The condition is tried once more after the deadline, so a change during
// the last sleep still counts. Once it has returned true it is not called again, which finish()
// needs: a child can be reaped just once.
bool waitFor(const std::function<bool()>& done, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

class AppMainProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array rather than a string literal, because mkdtemp replaces the X characters
        // in place.
        char pattern[] = "/tmp/vyx-appmain-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        // Lies below dir because start() passes dir as XDG_DATA_HOME.
        logFolder = dir + "/Veyland/Lumora/Logs";
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed clean-up here instead of throwing out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Starts the program; its standard output and error go to dir/out.txt.
    pid_t start(const std::string& mode, const std::vector<std::string>& extraEnv) {
        // In "crash" mode the sanitizers leave the fault to the crash handler under test.
        std::vector<std::string> env = vyx::test::childEnvironment(mode == "crash");
        env.push_back("XDG_DATA_HOME=" + dir);
        env.push_back("VYX_APPMAIN_MACHINE_INI=" + (machineIni.empty() ? dir + "/machine.ini" : machineIni));
        // The stand-in reporter shows nothing; its session names a display all the same.
        env.push_back("VYX_APPMAIN_DESKTOP_SELF=:9");
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // envp holds pointers into the strings of env, so env has to be complete by now: a later
        // push_back could move the strings and leave the pointers dangling.
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string exe = APPMAIN_PROGRAM;
        std::string modeArg = mode;
        char* argv[] = {exe.data(), modeArg.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = dir + "/out.txt";
        // O_TRUNC gives each start a fresh trace, which matters where one test runs the program
        // several times in the same folder. Standard error is then duplicated from descriptor 1
        // rather than opened again, so both share one file position and do not overwrite each
        // other.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0 ? pid : -1;
    }

    // Exit status, or -1 when the program had to be killed.
    int finish(pid_t pid) {
        // Holds the raw status from waitpid, not the exit code: 0 means a normal exit with code 0,
        // a plain exit with 3 would show as 768, and the crash test takes the signal out with
        // WTERMSIG.
        int status = 0;
        const bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
        if (!ended) {
            kill(pid, SIGKILL);
            // Waits without WNOHANG, so that the killed child is reaped and no zombie is left.
            waitpid(pid, &status, 0);
            return -1;
        }
        return status;
    }

    int run(const std::string& mode, const std::vector<std::string>& extraEnv = {}) {
        const pid_t pid = start(mode, extraEnv);
        return pid > 0 ? finish(pid) : -1;
    }

    std::string machineIni; // empty: dir + "/machine.ini"

    std::string output() const { return readFile(dir + "/out.txt"); }
    std::string log() const { return readFile(logFolder + "/appmain_program.log"); }

    // The trace lines of steps and online calls, without the thread part.
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (std::string line : linesOf(output())) {
            if (line.rfind("step ", 0) == 0 || line.rfind("online ", 0) == 0) {
                // "step init.done thread=7" becomes "step init.done", so expected lists do not
                // depend on thread names.
                const size_t thread = line.find(" thread=");
                if (thread != std::string::npos) {
                    line.resize(thread);
                }
                out.push_back(line);
            }
        }
        return out;
    }

    // Uses the first line for that step. Including " thread=" in the prefix keeps a step from
    // matching another whose name merely begins the same way; the 8 skips those eight characters.
    std::string threadOfStep(const std::string& step) const {
        for (const std::string& line : linesOf(output())) {
            if (line.rfind("step " + step + " thread=", 0) == 0) {
                return line.substr(line.find(" thread=") + 8);
            }
        }
        return "<missing>";
    }

    std::string dir;
    std::string logFolder;
};

// A missing line yields lines.size(), one past the last index. Comparing two indexes with
// EXPECT_LT therefore still holds when the second line is missing, so callers also check that the
// second index is below size().
size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == line) {
            return i;
        }
    }
    return lines.size();
}

} // namespace

TEST_F(AppMainProcessTest, StartUpAndShutdownRunInOrder) {
    std::ofstream(dir + "/machine.ini") << "machine.keep=1\n";
    ASSERT_EQ(0, run("run"));
    // Compared as a whole, so a step that is missing, added, repeated or moved fails the test. A
    // new step in the program needs its place here.
    const std::vector<std::string> expected = {
        "step construct.companionTable", "step construct.allocator", "step construct.workingFolder",
        "step construct.telemetry", "online createTelemetryManager", "step construct.logger",
        "step construct.exceptionSystem", "step construct.configSystem", "step construct.dataStore",
        "step construct.libraryPaths", "step construct.resourceBundles", "step construct.configLayers",
        "step construct.logFile", "step construct.pcSignSecrets", "step construct.done",
        // init
        "step init.workQueues", "step init.trustedClock", "step init.localizationSystem",
        "step init.errorAccumulator", "step init.workerPool", "step init.configListener",
        "step init.httpService", "online startHttpService http-wait", "step init.graphql",
        "online initGraphQl graphql", "step init.localization", "step init.telemetry",
        "online setTelemetryClock clock", "online startTelemetry", "step init.crashListener",
        "step init.language", "step init.qtMessageHandler", "step init.done",
        // term
        "step term.qtMessageHandler", "step term.language", "step term.telemetry", "online stopTelemetry",
        "step term.graphql", "online termGraphQl", "step term.httpService", "online stopHttpService",
        "step term.errorAccumulator", "step term.workers", "step term.resourceBundles",
        "step term.destroyTelemetry", "online telemetry manager destroyed", "step term.destroyLocalization",
        "step term.destroyClock", "step term.done",
        // destruction
        "step destroy.dataStore", "step destroy.configSystem", "step destroy.logger",
        "step destroy.exceptionSystem", "step destroy.allocator", "step destroy.done"};
    EXPECT_EQ(expected, steps());

    const std::string out = output();
    // The published lines show what can be reached after each phase: the clock, localization,
    // errors and language appear with init and go again with term, telemetry lasts from
    // construction to term, and the rest stay until destruction.
    const char* published[] = {
        "constructed published allocator=1 telemetry=1 logger=1 exceptionSystem=1 config=1 dataStore=1 "
        "clock=0 "
        "localization=0 errors=0 language=0",
        "initialized published allocator=1 telemetry=1 logger=1 exceptionSystem=1 config=1 dataStore=1 "
        "clock=1 "
        "localization=1 errors=1 language=1",
        "terminated published allocator=1 telemetry=0 logger=1 exceptionSystem=1 config=1 dataStore=1 "
        "clock=0 "
        "localization=0 errors=0 language=0",
        "destroyed published allocator=0 telemetry=0 logger=0 exceptionSystem=0 config=0 dataStore=0 clock=0 "
        "localization=0 errors=0 language=0",
        "workers 6,2,4,1,2",
        "thresholds 5/30 2/30 1/0",
    };
    for (const char* line : published) {
        // The appended newline pins the end of the line: without it "workers 6,2,4,1,2" would also
        // match a line ending in 21.
        EXPECT_NE(std::string::npos, out.find(std::string(line) + "\n")) << line << "\n" << out;
    }
    // Everything runs on the main thread.
    EXPECT_EQ(threadOfStep("construct.allocator"), threadOfStep("init.workerPool"));
    // Together with the comparison above, this ties construction, init and destruction to one
    // thread.
    EXPECT_EQ(threadOfStep("init.workerPool"), threadOfStep("destroy.done"));

    // The log file: the start-up lines, then the steps from the moment it is open.
    const std::string logText = log();
    const vyx::apps::VersionInfo version = vyx::apps::getVersionInfo();
    EXPECT_NE(std::string::npos,
              logText.find("\t[STARTUP] app[appmain_program], configurable[false], processId["));
    EXPECT_NE(std::string::npos,
              logText.find("\tVersion: " + std::to_string(version.major) + "." +
                           std::to_string(version.minor) + "." + std::to_string(version.patch) + "." +
                           std::to_string(version.build) + "." + version.commit + "\n"));
    const size_t pcSign = logText.find("\tstep construct.pcSignSecrets\n");
    const size_t initDone = logText.find("\tstep init.done\n");
    const size_t termDone = logText.find("\tstep term.done\n");
    const size_t destroyLogger = logText.find("\tstep destroy.logger\n");
    ASSERT_NE(std::string::npos, pcSign);
    EXPECT_LT(pcSign, initDone);
    EXPECT_LT(initDone, termDone);
    EXPECT_LT(termDone, destroyLogger);
    // npos is the largest size_t, so the EXPECT_LT above would also hold if this step were missing
    // from the log. The earlier positions need no such check, as npos on the left side makes the
    // comparison fail.
    EXPECT_NE(std::string::npos, destroyLogger);

    // Nothing changed in the machine scope: the file is left as it was.
    EXPECT_EQ("machine.keep=1\n", readFile(dir + "/machine.ini"));
}

TEST_F(AppMainProcessTest, MachineIniIsRewrittenOnAFilesystemWorkerWithMachineValuesOnly) {
    std::ofstream(dir + "/machine.ini") << "machine.keep=1\nmachine.over=file\nother.key=ignored\n";
    // The extra setting overrides machine.over for this run alone: the saved file must still say
    // "file". It must also lose other.key and never gain app.extra, as neither belongs to the
    // machine keys.
    ASSERT_EQ(0, run("machine", {"VYX_APPMAIN_SETTINGS=machine.over=commandline;app.extra=5"}));
    EXPECT_NE(std::string::npos, output().find("machine.ini written\n")) << output();
    const std::vector<std::string> s = steps();
    EXPECT_LT(indexOf(s, "step init.done"), indexOf(s, "step machineIni.write"));
    EXPECT_LT(indexOf(s, "step machineIni.write"), s.size());
    // rfind with start position 0 is a test for a prefix: the thread's label has to begin with
    // "filesystem-".
    EXPECT_EQ(0u, threadOfStep("machineIni.write").rfind("filesystem-", 0))
        << threadOfStep("machineIni.write");

    // Read into a map, so that the order of lines in the rewritten file does not matter.
    std::map<std::string, std::string> written;
    for (const std::string& line : linesOf(readFile(dir + "/machine.ini"))) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            written[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    const std::map<std::string, std::string> expected = {
        {"machine.keep", "1"}, {"machine.over", "file"}, {"machine.changed", "2"}};
    EXPECT_EQ(expected, written);
}

// A program that ends without term() (as on a lost display) first has every queued save of the
// machine settings written: the file holds the last value set.
TEST_F(AppMainProcessTest, QueuedMachineSavesAreWrittenBeforeAnEndWithoutTerm) {
    std::ofstream(dir + "/machine.ini") << "machine.keep=1\n";
    ASSERT_EQ(0, run("machine-exit"));
    EXPECT_NE(std::string::npos, output().find("ending without term\n")) << output();
    // With no "terminated" line, the save cannot have been finished by an ordinary shutdown.
    EXPECT_EQ(std::string::npos, output().find("terminated")) << output();
    std::map<std::string, std::string> written;
    for (const std::string& line : linesOf(readFile(dir + "/machine.ini"))) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            written[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // 50 is the last value set; an earlier number would mean that a queued save was lost or that
    // saves ran out of order.
    const std::map<std::string, std::string> expected = {{"machine.keep", "1"}, {"machine.changed", "50"}};
    EXPECT_EQ(expected, written) << output();
}

TEST_F(AppMainProcessTest, MalformedCountsFallBackAndZeroThreadsBecomeOne) {
    ASSERT_EQ(0,
              run("run", {"VYX_APPMAIN_SETTINGS=app.networkThreadCount=abc;app.dialogThreadCount=0;"
                          "app.httpWaitThreadCount=3;app.errorEventCountMinor=x;app.errorTimeWindowMajor=7;"
                          "app.errorEventCountCritical=99999999999"}));
    const std::string out = output();
    // Only the second number differs from the defaults 6,2,4,1,2: the HTTP wait count is a valid
    // 3, while "abc" leaves the network default in place.
    EXPECT_NE(std::string::npos, out.find("workers 6,3,4,1,2\n")) << out;
    // The pairs are count and window for minor, major and critical. "x" keeps the minor count at
    // 5, the valid 7 replaces the major window, and 99999999999, too large for 32 bits, leaves the
    // critical count at 1.
    EXPECT_NE(std::string::npos, out.find("thresholds 5/30 2/7 1/0\n")) << out;
    // The dialog count is 1 by default as well, so the workers line cannot tell a zero raised to
    // one from a fallback. The log line can.
    EXPECT_NE(std::string::npos, log().find("Thread count for 'dialog' is 0; starting one thread"));
}

TEST_F(AppMainProcessTest, NegativeOrAbsurdCountsFallBackToTheDefault) {
    // Two ways to be refused: -1 and -5 do not parse as unsigned numbers, whereas
    // 18446744073709551615 (the largest 64-bit value) and 257 parse but are out of range. The
    // valid 12 beside them must still be used.
    ASSERT_EQ(0, run("run", {"VYX_APPMAIN_SETTINGS=app.networkThreadCount=-1;app.httpWaitThreadCount= -5;"
                             "app.fileSystemThreadCount=18446744073709551615;app.dialogThreadCount=257;"
                             "app.graphqlThreadCount=12"}));
    const std::string out = output();
    EXPECT_NE(std::string::npos, out.find("workers 6,2,4,1,12\n")) << out;
    const std::string text = log();
    for (const char* queue : {"filesystem", "dialog"}) {
        EXPECT_NE(std::string::npos,
                  text.find(std::string("Thread count for '") + queue + "' is out of range"))
            << queue;
    }
    // A negative count is no unsigned number at all: the store's one line says so.
    for (const char* key : {"app.networkThreadCount", "app.httpWaitThreadCount"}) {
        const std::string line = std::string("Setting [") + key + "] from ";
        EXPECT_NE(std::string::npos, text.find(line)) << key;
        EXPECT_NE(std::string::npos, text.find("is not an unsigned 64-bit integer")) << key;
        // The first and the last match are the same place, so the line was logged exactly once.
        EXPECT_EQ(text.find(line), text.rfind(line)) << key;
    }
    EXPECT_EQ(std::string::npos, text.find("Thread count for 'graphql'"));
}

// Machine settings: every user reads them, only their owner (root, or the installer) writes them. The
// folder keeps its mode; a save that cannot happen is one WARN line.
TEST_F(AppMainProcessTest, MachineSettingsAreReadableByAllAndAFailedSaveIsOneWarning) {
    struct Case {
        const char* name;
        int folderMode; // -1: no folder
        bool ours;
        const char* reason; // null: saved
    };
    std::vector<Case> cases = {
        {"own", 0755, true, nullptr},
        {"shared", 02775, true, nullptr},
        {"missing", -1, true, "the file cannot be created"},
    };
    // Giving a folder to another user takes root, so this case is left out for ordinary users.
    if (geteuid() == 0) {
        cases.push_back({"someone-elses", 0755, false, "the folder is not ours"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir + "/" + c.name;
        if (c.folderMode >= 0) {
            ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
            if (!c.ours) {
                ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
            }
            // The mode given to mkdir is narrowed by the umask, whereas chmod sets it exactly,
            // including the setgid bit of 02775.
            ASSERT_EQ(0, chmod(folder.c_str(), static_cast<mode_t>(c.folderMode)));
        }
        machineIni = folder + "/machine.ini";
        // The log of the previous case has to go, or its warnings would be found in this one. On
        // the first round there is nothing to remove, which is no error.
        fs::remove(logFolder + "/appmain_program.log");
        // The program exits with 0 in the failing cases too: an unsaved machine.ini does not make
        // the run fail.
        ASSERT_EQ(0, run("machine"));
        const std::string text = log();
        const std::string warning = "Machine settings not saved to '" + machineIni + "': ";
        struct stat st {};
        if (c.reason == nullptr) {
            EXPECT_NE(std::string::npos, output().find("machine.ini written\n")) << output();
            ASSERT_EQ(0, stat(machineIni.c_str(), &st));
            // The mask drops the file type bits and keeps the permissions along with setuid,
            // setgid and sticky.
            EXPECT_EQ(0644u, st.st_mode & 07777);
            EXPECT_EQ(std::string::npos, text.find(warning));
        } else {
            EXPECT_NE(std::string::npos, output().find("machine.ini not saved\n")) << output();
            EXPECT_NE(0, stat(machineIni.c_str(), &st));
            const size_t at = text.find(warning + c.reason);
            EXPECT_NE(std::string::npos, at) << text;
            // The search from the end uses the warning without its reason, so a repeat or a later
            // warning with another reason would give a different position.
            EXPECT_EQ(at, text.rfind(warning));
            EXPECT_EQ(std::string::npos, text.find("\tERROR\t")) << text;
        }
        if (c.folderMode >= 0) {
            ASSERT_EQ(0, stat(folder.c_str(), &st));
            EXPECT_EQ(static_cast<unsigned>(c.folderMode), st.st_mode & 07777);
        }
    }
}

TEST_F(AppMainProcessTest, CrashStartsTheCrashReporterWithTheHandOverPath) {
    const int status = run("crash");
    // The program has to die from the signal itself; a crash handler that ended with a normal exit
    // would fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << output();
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    std::string record;
    std::string handOver;
    // The reporter runs on its own and may still be writing when the program is gone.
    waitFor([&] {
        // The log folder may not exist yet. With an error code the iterator is then empty instead
        // of throwing, and waitFor tries again.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(logFolder, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("temp", 0) == 0 && name.size() > 9 &&
                name.compare(name.size() - 9, 9, ".reporter") == 0) {
                record = readFile(entry.path().string());
                // The record is named after the hand-over file with ".reporter" (9 characters)
                // added: "temp1.tmp.reporter" belongs to "temp1.tmp".
                handOver = entry.path().string().substr(0, entry.path().string().size() - 9);
            }
        }
        // The record is complete once a newline follows "arg1=". Before that text is there the
        // inner find returns npos, the outer one finds nothing from there, and the wait goes on.
        return record.find('\n', record.find("arg1=")) != std::string::npos;
    });
    ASSERT_FALSE(record.empty()) << output();
    EXPECT_EQ("argc=2\narg1=" + handOver + "\n", record);
    EXPECT_EQ(".tmp", handOver.substr(handOver.size() - 4));
    EXPECT_TRUE(fs::exists(handOver));
    EXPECT_NE(std::string::npos,
              log().find("\t*** Crash notification was fired, starting crash reporter.\n"));
}

TEST_F(AppMainProcessTest, PowerEventsReachTheShellListeners) {
    vyxtest::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    vyxtest::FakeBusPeer logind;
    // The peer takes the login manager's name before the program starts, so the program finds it
    // on the private bus.
    ASSERT_TRUE(logind.start(bus.address(), "org.freedesktop.login1", nullptr));
    const pid_t pid = start("power", {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(),
                                      "VYX_APPMAIN_SETTINGS=app.handlePowerEvents=true"});
    ASSERT_GT(pid, 0);
    // D-Bus does not keep signals for later subscribers, so nothing is emitted until the program
    // says that it is waiting.
    ASSERT_TRUE(waitFor([&] { return output().find("waiting for power events\n") != std::string::npos; }));
    // PrepareForSleep carries true before the system sleeps and false after it wakes, hence 1 for
    // suspend and then 0 for resume.
    for (int sleeping : {1, 0}) {
        const int r = logind.withBus([sleeping](sd_bus* b) {
            const int emitted =
                sd_bus_emit_signal(b, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "PrepareForSleep", "b", sleeping);
            // Emitting may just queue the message on the connection; the flush sends it out.
            sd_bus_flush(b);
            return emitted;
        });
        ASSERT_GE(r, 0);
    }
    ASSERT_EQ(0, finish(pid)) << output();
    const std::vector<std::string> lines = linesOf(output());
    EXPECT_LT(indexOf(lines, "listener suspend"), indexOf(lines, "listener resume"));
    EXPECT_LT(indexOf(lines, "listener resume"), lines.size());
    EXPECT_NE(std::string::npos, output().find("power events seen\n"));
    const std::vector<std::string> s = steps();
    // The +1 requires direct neighbours: power events are set up right after the Qt message
    // handler, and below they are the first thing taken down after init.
    EXPECT_EQ(indexOf(s, "step init.qtMessageHandler") + 1, indexOf(s, "step init.powerEvents"));
    EXPECT_EQ(indexOf(s, "step init.done") + 1, indexOf(s, "step term.powerEvents"));
    const std::string logText = log();
    EXPECT_LT(logText.find("\tSystem suspend detected\n"), logText.find("\tSystem resume detected\n"));
    EXPECT_NE(std::string::npos, logText.find("\tSystem resume detected\n"));
}

TEST_F(AppMainProcessTest, RealOnlineServicesStartAndStop) {
    // Here the program is told to use the real online services. The clean final state shows that
    // they too are released by the end, and the GraphQL log line that the service was really
    // configured.
    ASSERT_EQ(0, run("run", {"VYX_APPMAIN_REAL_ONLINE=1"})) << output();
    EXPECT_NE(std::string::npos,
              output().find("destroyed published allocator=0 telemetry=0 logger=0 exceptionSystem=0 config=0 "
                            "dataStore=0 clock=0 localization=0 errors=0 language=0\n"));
    EXPECT_NE(std::string::npos, log().find("GraphQL service configured."));
}
