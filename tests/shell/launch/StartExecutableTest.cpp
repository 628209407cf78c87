#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/logging/Log.h"
#include "foundation/strings/StringUtils.h"
#include "shell/launch/DesktopUser.h"
#include "shell/launch/StartExecutable.h"
#include "shell/launch/UserStartRequest.h"
#include "support/RecordingLogger.h"

namespace {

using namespace vyx::apps;

std::string readWhenPresent(const std::string& path) {
    // The started program runs on its own; give it a bounded moment to write its report.
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\n' && text.find("END\n") != std::string::npos) {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string();
}

class StartExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/launch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        out = dir + "/out";
        ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
        ASSERT_EQ(chmod(out.c_str(), 0777), 0);
        // Reports its user, working folder and arguments, one per line.
        const std::string script = dir + "/Cindral";
        std::ofstream(script)
            << "#!/bin/sh\n"
               "{ id -u; pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo "
               "\"XDG=$XDG_DATA_HOME\"; echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY "
               "WAYLAND=$WAYLAND_DISPLAY RUNTIME=$XDG_RUNTIME_DIR QPA=$QT_QPA_PLATFORM\"; "
               "for f in /proc/$$/fd/*; do echo \"FD $f $(readlink $f)\"; done; echo END; } > "
            << out << "/report.tmp\n"
            << "mv " << out << "/report.tmp " << out << "/report\n";
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        // The helper that starts a program as the desktop user lies beside the programs.
        ASSERT_EQ(std::system(("cp '" USER_START_HELPER "' '" + dir + "/StartAsUser'").c_str()), 0);
    }
    void TearDown() override {
        setDesktopUserLookup(nullptr);
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    std::string dir;
    std::string out;
    vyx::test::RecordingLogger logger;
};

// User 65534 at a desktop of their own: a session that shows an X display.
bool nobodyAtADesktop(DesktopUser& out) {
    if (!desktopUserFor(65534, out)) {
        return false;
    }
    out.session.display = ":9";
    return true;
}

TEST(CommandLine, SplitsLikeTheCallerQuotes) {
    struct Case {
        std::string text;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"  a  b\tc ", {"a", "b", "c"}},
        {"\"C:\\Logs dir\\temp12.tmp\"", {"C:\\Logs dir\\temp12.tmp"}},
        {"--runasexe \"x y\"z", {"--runasexe", "x yz"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\\"b", {"a\"b"}},
        {"a\\b", {"a\\b"}},
        {"\"\"", {""}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"; rm -rf / $(id) `x`", {";", "rm", "-rf", "/", "$(id)", "`x`"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitCommandLine(c.text), c.args) << c.text;
    }
    EXPECT_EQ(executablePath("/opt/app", "Cindral.exe"), "/opt/app/Cindral");
    EXPECT_EQ(executablePath("/opt/app/", "Cindral.EXE"), "/opt/app/Cindral");
    EXPECT_EQ(executablePath("/opt/app", "Brevik"), "/opt/app/Brevik");
}

// The helper takes one whole request or nothing: what it would use as a path, argument or folder
// entry can hold neither a zero byte nor a way out of its folder.
TEST(UserStartRequest, RoundTripsAndRefusesAnythingElse) {
    UserStartRequest request;
    request.uid = 1000;
    request.gid = 1001;
    request.groups = {1001, 27};
    request.workDir = "/opt/Lumora";
    request.program = "/opt/Lumora/Cindral";
    request.argv = {request.program, "arg one"};
    request.env = {"HOME=/home/u"};
    request.display = ":0";
    request.sessionProcess = 4242;
    request.session = "c2";
    request.base = "/home/u";
    request.folderNames = {".local", "Logs"};
    request.files = {{"report.txt", std::string("with\0zero", 9), false}, {"temp1.tmp", "record", true}};
    const std::string bytes = encodeUserStartRequest(request);
    UserStartRequest back;
    ASSERT_TRUE(decodeUserStartRequest(bytes.data(), bytes.size(), back));
    EXPECT_EQ(encodeUserStartRequest(back), bytes);
    EXPECT_EQ(back.files[0].bytes, std::string("with\0zero", 9));
    EXPECT_TRUE(back.files[1].exclusive);

    const auto refused = [](UserStartRequest changed) {
        const std::string text = encodeUserStartRequest(changed);
        UserStartRequest out;
        return !decodeUserStartRequest(text.data(), text.size(), out);
    };
    EXPECT_FALSE(decodeUserStartRequest(bytes.data(), bytes.size() - 1, back)) << "cut";
    const std::string longer = bytes + "x";
    EXPECT_FALSE(decodeUserStartRequest(longer.data(), longer.size(), back)) << "trailing bytes";
    for (const char* name : {"..", ".", "", "a/b"}) {
        UserStartRequest changed = request;
        changed.folderNames[1] = name;
        EXPECT_TRUE(refused(changed)) << name;
        changed = request;
        changed.files[1].name = name;
        EXPECT_TRUE(refused(changed)) << name;
    }
    UserStartRequest changed = request;
    changed.argv[1] = std::string("a\0b", 3);
    EXPECT_TRUE(refused(changed));
    changed = request;
    changed.program.clear();
    EXPECT_TRUE(refused(changed));
    changed = request;
    changed.base.clear();
    EXPECT_TRUE(refused(changed)) << "files need a folder to start from";
    for (const char* display : {"host:0", ":0\nX", "0", ":"}) {
        changed = request;
        changed.display = display;
        EXPECT_TRUE(refused(changed)) << display;
    }
    for (const char* session : {"../2", "c 2", "2\n", "session-2.scope"}) {
        changed = request;
        changed.session = session;
        EXPECT_TRUE(refused(changed)) << session;
    }
}

TEST_F(StartExecutable, MissingProgramStartsNothing) {
    EXPECT_FALSE(startExecutable(dir, "Brevik.exe", "--runasexe", false));
    EXPECT_FALSE(startExecutable(dir, "out", "", false)) << "a folder is not a program";
    ASSERT_EQ(logger.records().size(), 2u);
    EXPECT_EQ(logger.records()[0].severity, vyx::ILogger::Error);
    EXPECT_EQ(logger.records()[0].message, "Missing executable: '" + dir + "/Brevik'");
}

TEST_F(StartExecutable, StartsWithArgumentsAsQuoted) {
    const std::string handOver = dir + "/Logs dir/temp1.tmp";
    ASSERT_TRUE(
        startExecutable(dir + "/", "Cindral.exe", "\"" + handOver + "\" $(touch " + out + "/pwned)", false));
    const std::string report = readWhenPresent(out + "/report");
    const std::vector<std::string> lines = vyx::foundation::split(report, '\n');
    ASSERT_GE(lines.size(), 5u) << report;
    EXPECT_EQ(lines[0], std::to_string(geteuid()));
    EXPECT_EQ(lines[2], handOver);
    EXPECT_EQ(lines[3], "$(touch");
    EXPECT_EQ(lines[4], out + "/pwned)");
    EXPECT_NE(access((out + "/pwned").c_str(), F_OK), 0) << "arguments never reach a shell";
    EXPECT_EQ(logger.records().at(0).message, "Starting client with same credentials: '" + dir +
                                                  "/Cindral' with args: '\"" + handOver + "\" $(touch " +
                                                  out + "/pwned)'");
}

TEST_F(StartExecutable, ElevatedPrefersTheDesktopUser) {
    if (!isProcessElevated()) {
        // Not elevated: the desktop-user route is never taken.
        setDesktopUserLookup([](DesktopUser&) {
            ADD_FAILURE() << "looked up the desktop user";
            return false;
        });
        ASSERT_TRUE(startExecutable(dir, "Cindral.exe", "x", true));
        EXPECT_FALSE(readWhenPresent(out + "/report").empty());
        return;
    }
    DesktopUser nobody;
    if (!nobodyAtADesktop(nobody)) {
        GTEST_SKIP() << "no user 65534";
    }
    setDesktopUserLookup([nobody](DesktopUser& user) {
        user = nobody;
        return true;
    });
    // A data folder we were told to use goes along: the program looks for its files there.
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::string saved = before != nullptr ? before : "";
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    const bool started = startExecutable(dir, "Cindral.exe", "\"one arg\"", true);
    if (before != nullptr) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    ASSERT_TRUE(started);
    const std::vector<std::string> lines = vyx::foundation::split(readWhenPresent(out + "/report"), '\n');
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "65534");
    EXPECT_EQ(lines[1], dir);
    EXPECT_EQ(lines[2], "one arg");
    EXPECT_EQ(lines[3], "XDG=" + dir + "/data");

    // No desktop session: nothing is started, and nothing in its place.
    ASSERT_EQ(std::remove((out + "/report").c_str()), 0);
    setDesktopUserLookup([](DesktopUser&) { return false; });
    logger.clear();
    EXPECT_FALSE(startExecutable(dir, "Cindral.exe", "x", true));
    ASSERT_EQ(logger.records().size(), 1u);
    EXPECT_EQ(logger.records()[0].severity, vyx::ILogger::Error);

    // Elevated without the preference: started directly, as ourselves.
    ASSERT_TRUE(startExecutable(dir, "Cindral.exe", "x", false));
    const std::vector<std::string> direct = vyx::foundation::split(readWhenPresent(out + "/report"), '\n');
    ASSERT_GE(direct.size(), 1u);
    EXPECT_EQ(direct[0], "0");
}

TEST_F(StartExecutable, ProgramThatCannotRunIsReported) {
    const std::string notRunnable = dir + "/Tavish";
    std::ofstream(notRunnable) << "plain text";
    ASSERT_EQ(chmod(notRunnable.c_str(), 0644), 0);
    EXPECT_FALSE(startExecutable(dir, "Tavish.exe", "", false));
    ASSERT_EQ(logger.records().size(), 2u);
    // In the system's words, not a number.
    EXPECT_EQ(logger.records()[1].message, "Failed to start client (Permission denied)");
}

// Files for a program started as the desktop user are written by that user: theirs, owner-only,
// in folders made owner-only, and never over a file where a new one was asked for.
TEST_F(StartExecutable, FilesForTheDesktopUserAreTheirsAlone) {
    DesktopUser nobody;
    if (!isProcessElevated() || !nobodyAtADesktop(nobody)) {
        GTEST_SKIP() << "needs root and user 65534";
    }
    const std::string folder = out + "/data/Logs";
    UserFiles files;
    files.folders = {out + "/data", folder};
    files.files = {{folder + "/report.txt", "report", false}, {folder + "/temp1.tmp", "record", true}};
    ASSERT_EQ(startExecAsUser(nobody, "Cindral.exe", dir, "x", files), UserStart::kStarted);
    EXPECT_FALSE(readWhenPresent(out + "/report").empty());
    const struct {
        std::string path;
        mode_t mode;
    } expected[] = {{folder, 0700}, {folder + "/report.txt", 0600}, {folder + "/temp1.tmp", 0600}};
    for (const auto& e : expected) {
        struct stat st {};
        ASSERT_EQ(lstat(e.path.c_str(), &st), 0) << e.path;
        EXPECT_EQ(st.st_uid, 65534u) << e.path;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
    std::ifstream in(folder + "/temp1.tmp");
    std::string record;
    in >> record;
    EXPECT_EQ(record, "record");

    // The new file's name is taken: nothing is started and the file stays as it was.
    ASSERT_EQ(std::remove((out + "/report").c_str()), 0);
    files.files = {{folder + "/temp1.tmp", "other", true}};
    EXPECT_EQ(startExecAsUser(nobody, "Cindral.exe", dir, "x", files), UserStart::kFailed);
    std::ifstream again(folder + "/temp1.tmp");
    std::string kept;
    again >> kept;
    EXPECT_EQ(kept, "record");
    EXPECT_NE(access((out + "/report").c_str(), F_OK), 0);
}

// A process of `uid` with exactly `env` as its environment, as a desktop session's process is; it
// lives until the test ends it.
class SessionProcess {
public:
    SessionProcess(uid_t uid, const std::vector<std::string>& env) {
        std::vector<std::string> args = {"setpriv",
                                         "--reuid=" + std::to_string(uid),
                                         "--regid=" + std::to_string(uid),
                                         "--clear-groups",
                                         "env",
                                         "-i"};
        args.insert(args.end(), env.begin(), env.end());
        args.insert(args.end(), {"sleep", "60"});
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        char* none[] = {nullptr};
        if (posix_spawnp(&mPid, "setpriv", nullptr, nullptr, argv.data(), none) != 0) {
            mPid = -1;
            return;
        }
        // Its environment is its own once it runs the program.
        for (int i = 0; i < 500; ++i) {
            std::ifstream comm("/proc/" + std::to_string(mPid) + "/comm");
            std::string name;
            comm >> name;
            if (name == "sleep") {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~SessionProcess() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            int status = 0;
            waitpid(mPid, &status, 0);
        }
    }
    SessionProcess(const SessionProcess&) = delete;
    SessionProcess& operator=(const SessionProcess&) = delete;
    int32_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
};

// The program appears where the user's own session says: the session's display, and how to reach
// it from the session's process, read as the user. Our own DISPLAY (anyone's) never goes along,
// nor does what a process that is not the user's holds.
TEST_F(StartExecutable, TheProgramIsShownOnTheUsersSessionNeverOnOurDisplay) {
    DesktopUser nobody;
    if (!isProcessElevated() || !nobodyAtADesktop(nobody)) {
        GTEST_SKIP() << "needs root and user 65534";
    }
    SessionProcess session(65534, {"XAUTHORITY=/run/user/65534/gdm/Xauthority", "WAYLAND_DISPLAY=wayland-5",
                                   "XDG_RUNTIME_DIR=/run/user/65534", "DISPLAY=:77"});
    SessionProcess sameServer(65534,
                              {"XAUTHORITY=/run/user/65534/gdm/Xauthority", "WAYLAND_DISPLAY=wayland-5",
                               "XDG_RUNTIME_DIR=/run/user/65534", "DISPLAY=:9.0"});
    ASSERT_GT(session.pid(), 0);
    ASSERT_GT(sameServer.pid(), 0);
    const char* before = std::getenv("DISPLAY");
    const std::string saved = before != nullptr ? before : "";
    setenv("DISPLAY", ":54", 1);
    setenv("XAUTHORITY", "/root/.Xauthority", 1);
    // No compositor answers at wayland-5: the session's X display, through Qt's X platform.
    struct Case {
        const char* label;
        int32_t process;
        const char* expected;
    } cases[] = {
        {"the user's session process, of the session's display", sameServer.pid(),
         "DISPLAY=:9 XAUTHORITY=/run/user/65534/gdm/Xauthority WAYLAND= RUNTIME=/run/user/65534 QPA=xcb"},
        {"the user's session process, of another display", session.pid(),
         "DISPLAY=:9 XAUTHORITY= WAYLAND= RUNTIME=/run/user/65534 QPA=xcb"},
        {"a process of another user", getpid(),
         "DISPLAY=:9 XAUTHORITY= WAYLAND= RUNTIME=/run/user/65534 QPA=xcb"},
        {"no session process", 0, "DISPLAY=:9 XAUTHORITY= WAYLAND= RUNTIME=/run/user/65534 QPA=xcb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        nobody.session.process = c.process;
        (void)std::remove((out + "/report").c_str());
        ASSERT_EQ(startExecAsUser(nobody, "Cindral.exe", dir, "x", UserFiles()), UserStart::kStarted);
        const std::string report = readWhenPresent(out + "/report");
        EXPECT_NE(report.find("\n" + std::string(c.expected) + "\n"), std::string::npos) << report;
    }
    if (before != nullptr) {
        setenv("DISPLAY", saved.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
    unsetenv("XAUTHORITY");
}

// A session that shows no display: the user's files are placed and wait there, and nothing is
// started, on no display at all.
TEST_F(StartExecutable, WithoutADisplayOfTheUserTheFilesWaitAndNothingStarts) {
    DesktopUser nobody;
    if (!isProcessElevated() || !desktopUserFor(65534, nobody)) {
        GTEST_SKIP() << "needs root and user 65534";
    }
    const std::string folder = out + "/data/Logs";
    UserFiles files;
    files.folders = {out + "/data", folder};
    files.files = {{folder + "/report.txt", "report", false}, {folder + "/temp2.tmp", "record", true}};
    EXPECT_EQ(startExecAsUser(nobody, "Cindral.exe", dir, "x", files), UserStart::kNoDisplay);
    std::ifstream record(folder + "/temp2.tmp");
    std::string text;
    record >> text;
    EXPECT_EQ(text, "record");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(access((out + "/report").c_str(), F_OK), 0) << "started without a display of the user";

    // Started through the shell's route, the log says why in words.
    setDesktopUserLookup([nobody](DesktopUser& user) {
        user = nobody;
        return true;
    });
    logger.clear();
    EXPECT_FALSE(startExecutable(dir, "Cindral.exe", "x", true));
    ASSERT_FALSE(logger.records().empty());
    EXPECT_EQ(logger.records().front().message,
              "Starting client using explorer credentials: '" + dir + "/Cindral' with args: 'x'");
    EXPECT_EQ(logger.records().back().message,
              "Failed to start client: the desktop user's session shows no display.");
}

std::atomic<int> gForks{0};

// The user's own links lead where the user's programs go: a data folder kept elsewhere (dotfiles)
// gets the files, and so does a file the user linked to one of their own. The elevated process
// never forks for it: it may have crashed inside the allocator, whose locks fork takes.
TEST_F(StartExecutable, TheUsersOwnLinksAreFollowedWithoutAFork) {
    DesktopUser nobody;
    if (!isProcessElevated() || !nobodyAtADesktop(nobody)) {
        GTEST_SKIP() << "needs root and user 65534";
    }
    static const bool counting = pthread_atfork([] { ++gForks; }, nullptr, nullptr) == 0;
    ASSERT_TRUE(counting);
    const std::string dotfiles = out + "/dotfiles";
    const std::string kept = out + "/kept.txt";
    ASSERT_EQ(mkdir(dotfiles.c_str(), 0700), 0);
    std::ofstream(kept) << "old";
    for (const std::string& path : {dotfiles, kept}) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    const std::string data = out + "/data";
    ASSERT_EQ(symlink(dotfiles.c_str(), data.c_str()), 0);
    ASSERT_EQ(lchown(data.c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir((dotfiles + "/Logs").c_str(), 0700), 0);
    ASSERT_EQ(chown((dotfiles + "/Logs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(kept.c_str(), (dotfiles + "/Logs/report.txt").c_str()), 0);
    ASSERT_EQ(lchown((dotfiles + "/Logs/report.txt").c_str(), 65534, 65534), 0);
    UserFiles files;
    files.folders = {data, data + "/Logs"};
    files.files = {{data + "/Logs/report.txt", "report", false}, {data + "/Logs/temp3.tmp", "record", true}};
    const int forksBefore = gForks.load();
    ASSERT_EQ(startExecAsUser(nobody, "Cindral.exe", dir, "x", files), UserStart::kStarted)
        << logger.records().back().message;
    EXPECT_EQ(gForks.load(), forksBefore);
    EXPECT_FALSE(readWhenPresent(out + "/report").empty());
    std::ifstream report(kept);
    std::string text;
    report >> text;
    EXPECT_EQ(text, "report");
    struct stat st {};
    ASSERT_EQ(lstat((dotfiles + "/Logs/temp3.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The child that becomes the user is given what the user planted at each name it uses: a FIFO, a
// link (to root's files), a folder, another user's file. It takes none of them, changes none of
// them, and starts nothing; it never waits on the FIFO. What it starts holds none of our
// descriptors and has /dev/null as its standard streams.
TEST_F(StartExecutable, PlantedNamesAreRefusedAndNothingOfOursIsInherited) {
    DesktopUser nobody;
    if (!isProcessElevated() || !nobodyAtADesktop(nobody)) {
        GTEST_SKIP() << "needs root and user 65534";
    }
    const std::string rootOnly = dir + "/rootonly";
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
    const std::string rootFile = rootOnly + "/secret";
    std::ofstream(rootFile) << "root's";
    const std::string data = out + "/data";
    const std::string logs = data + "/Logs";
    UserFiles files;
    files.folders = {data, logs};
    files.files = {{logs + "/report.txt", "report", false}, {logs + "/temp7.tmp", "record", true}};

    // Reached through the user's own link: a FIFO and a device.
    const std::string userFifo = out + "/fifo";
    enum class Kind {
        Fifo,
        LinkToFolder,
        LinkToFile,
        Folder,
        RootFolder,
        RootFile,
        LinkToFifo,
        LinkToDevice
    };
    const struct {
        std::string name;
        Kind kind;
    } cases[] = {
        {data, Kind::Fifo},
        {data, Kind::LinkToFolder},
        {data, Kind::RootFile},
        {logs, Kind::Fifo},
        {logs, Kind::LinkToFolder},
        {logs, Kind::RootFolder},
        {logs + "/report.txt", Kind::Fifo},
        {logs + "/report.txt", Kind::LinkToFile},
        {logs + "/report.txt", Kind::Folder},
        {logs + "/report.txt", Kind::RootFile},
        {logs + "/temp7.tmp", Kind::Fifo},
        {logs + "/temp7.tmp", Kind::LinkToFile},
        {logs + "/temp7.tmp", Kind::Folder},
        {data, Kind::LinkToFifo},
        {logs + "/report.txt", Kind::LinkToFifo},
        {logs + "/report.txt", Kind::LinkToDevice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " kind " + std::to_string(static_cast<int>(c.kind)));
        ASSERT_EQ(std::system(("rm -rf '" + data + "' '" + out + "/report' '" + userFifo + "'").c_str()), 0);
        ASSERT_EQ(mkfifo(userFifo.c_str(), 0600), 0);
        ASSERT_EQ(chown(userFifo.c_str(), 65534, 65534), 0);
        if (c.name != data) {
            // The folders above the name are the user's own.
            ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
            ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
            if (c.name != logs) {
                ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
                ASSERT_EQ(chown(logs.c_str(), 65534, 65534), 0);
            }
        }
        const char* name = c.name.c_str();
        switch (c.kind) {
        case Kind::Fifo:
            ASSERT_EQ(mkfifo(name, 0666), 0);
            break;
        case Kind::LinkToFolder:
            ASSERT_EQ(symlink(rootOnly.c_str(), name), 0);
            break;
        case Kind::LinkToFile:
            ASSERT_EQ(symlink(rootFile.c_str(), name), 0);
            break;
        case Kind::Folder:
            ASSERT_EQ(mkdir(name, 0777), 0);
            break;
        case Kind::RootFolder:
            ASSERT_EQ(mkdir(name, 0777), 0);
            ASSERT_EQ(chmod(name, 0777), 0);
            break;
        case Kind::RootFile:
            std::ofstream(c.name) << "root's";
            ASSERT_EQ(chmod(name, 0666), 0);
            break;
        case Kind::LinkToFifo:
            ASSERT_EQ(symlink(userFifo.c_str(), name), 0);
            break;
        case Kind::LinkToDevice:
            ASSERT_EQ(symlink("/dev/null", name), 0);
            break;
        }
        if (c.kind != Kind::RootFile && c.kind != Kind::RootFolder) {
            ASSERT_EQ(lchown(name, 65534, 65534), 0);
        }
        struct stat before {};
        ASSERT_EQ(lstat(name, &before), 0);
        EXPECT_EQ(startExecAsUser(nobody, "Cindral.exe", dir, "x", files), UserStart::kFailed);
        struct stat after {};
        ASSERT_EQ(lstat(name, &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_NE(access((out + "/report").c_str(), F_OK), 0) << "started anyway";
        std::ifstream secret(rootFile);
        std::string kept;
        secret >> kept;
        EXPECT_EQ(kept, "root's");
        EXPECT_EQ(std::system(("test -z \"$(ls -A '" + rootOnly + "' | grep -v '^secret$')\"").c_str()), 0);
    }

    // Nothing planted: started, and without a descriptor of ours (a listening socket here).
    ASSERT_EQ(std::system(("rm -rf '" + data + "' '" + out + "/report'").c_str()), 0);
    const int listening = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    const UserStart started = startExecAsUser(nobody, "Cindral.exe", dir, "x", files);
    close(listening);
    ASSERT_EQ(started, UserStart::kStarted);
    const std::string report = readWhenPresent(out + "/report");
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.find("socket:"), std::string::npos) << report;
    EXPECT_NE(report.find("/fd/0 /dev/null\n"), std::string::npos) << report;
    EXPECT_NE(report.find("/fd/2 /dev/null\n"), std::string::npos) << report;
}

} // namespace
