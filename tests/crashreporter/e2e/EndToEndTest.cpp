// Cindral as a user meets it. A program on the framework crashes for real; the shell starts the
// crash reporter beside it with the hand-over path; its consent window appears on a private X
// server; the test looks at it and clicks through it; the report reaches the stand-in of the
// report service on loopback (or nothing does).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "XSession.h"
#include "crash/system/CrashReporterData.h"
#include "crashreporter/CrashDataCollection.h"
#include "crashreporter/kelvry/ReportServiceStandIn.h"
#include "foundation/strings/StringUtils.h"
#include "support/CommandOutput.h"
#include "support/LoginRecords.h"
#include "support/OtherUser.h"
#include "support/SanitizerOptions.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

extern char** environ;

namespace {

using cindraltest::Rect;
using cindraltest::XSession;

constexpr int kWidth = 594;
constexpr int kHeight = 430;

// Places on the page (see the page's layout), relative to the window.
constexpr int kConsentX = 44, kConsentY = 304;
// Inside the box, clear of its tick mark.
constexpr int kBoxX = 36, kBoxY = 296;
constexpr int kLeaveX = kWidth - 132, kLeaveY = 376;
// On the button, clear of its label.
constexpr int kLeaveEdgeX = kWidth - 226, kLeaveEdgeY = 360;
constexpr int kCloseX = kWidth - 26, kCloseY = 20;
constexpr QRgb kCaptionColour = 0xff2b3345;
// The crashing program's secret (see the program) as a register value and as memory.
constexpr const char* kSecretHex = "5452434553585956";
constexpr const char* kSecretText = "VYXSECRT";
constexpr QRgb kAccentColour = 0xffe0533d;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The first regular file in `folder` (ending in '/') whose name has the prefix and the suffix;
// empty if none.
std::string findInFolder(const std::string& folder, const std::string& prefix, const std::string& suffix) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    while (const dirent* e = dir ? ::readdir(dir.get()) : nullptr) {
        const std::string name = e->d_name;
        struct stat st {};
        if (name.rfind(prefix, 0) == 0 && name.size() >= prefix.size() + suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            ::lstat((folder + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            return folder + name;
        }
    }
    return std::string();
}

// The user's copies of an elevated program's crash.
std::string reportCopyIn(const std::string& folder) {
    return findInFolder(folder, "CrashingProgram.", ".elevated.txt");
}
std::string logCopyIn(const std::string& folder) {
    return findInFolder(folder, "CrashingProgram.", ".elevated.log");
}

bool waitFor(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t a = text.find(open);
    if (a == std::string::npos) {
        return std::string();
    }
    const size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? std::string() : text.substr(a + open.size(), b - a - open.size());
}

std::string inflate(const std::string& compressed, size_t expected) {
    std::string out(expected + 1, '\0');
    uLongf length = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                   reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK) {
        return "<inflate failed>";
    }
    out.resize(length);
    return out;
}

// The processes whose parent is this process (the reaper of orphans) and whose name is `name`.
std::vector<pid_t> childrenNamed(const std::string& name) {
    std::vector<pid_t> out;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        return out;
    }
    while (const dirent* e = ::readdir(proc.get())) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) {
            continue;
        }
        const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
            continue;
        }
        const std::string comm = stat.substr(open + 1, close - open - 1);
        const pid_t parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
        if (comm == name && parent == ::getpid()) {
            out.push_back(pid);
        }
    }
    return out;
}

// The test's private layout: the two programs side by side in their folder with the bundles (the
// crash reporter's own bundle made here, pointing at the stand-in), one stand-in of the report
// service, and a home folder per test, named after the user so that masking has a name to hide.
class CrashReporterEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sRoot = new vyx::test::TempDir();
        sService = new kelvrytest::StandIn(sRoot->file("posts.jsonl"));
        ASSERT_TRUE(sService->start());
        sPrograms = sRoot->file("programs");
        ASSERT_TRUE(run("mkdir -p '" + sPrograms + "'"));
        // Hard links keep each program's own path in this folder (it finds its bundles and its
        // sibling through it); a copy where linking is not possible.
        for (const auto& [from, to] : {std::pair<std::string, std::string>{CINDRAL_PROGRAM, "Cindral"},
                                       {CRASHING_PROGRAM, "CrashingProgram"},
                                       {USER_START_HELPER, "StartAsUser"}}) {
            const std::string target = sPrograms + "/" + to;
            if (::link(from.c_str(), target.c_str()) != 0) {
                ASSERT_TRUE(run("cp '" + from + "' '" + target + "'"));
            }
        }
        for (const char* bundle : {"common.rcc.enc", "zentha.rcc.enc"}) {
            ASSERT_EQ(::symlink((std::string(BUNDLE_DIR) + "/" + bundle).c_str(),
                                (sPrograms + "/" + bundle).c_str()),
                      0);
        }
        const std::string resources = sRoot->file("resources");
        ASSERT_TRUE(run("mkdir -p '" + resources + "' && cp -R '" + std::string(VEY_TEST_SOURCE_DIR) +
                        "/resources/Cindral' '" + resources + "/'"));
        const std::string cfgPath = resources + "/Cindral/config/Cindral.cfg";
        std::string cfg = readFile(cfgPath);
        for (const char* key : {"crashReportUrlThird", "crashReportUrlTest", "crashReportUrlProd"}) {
            cfg = vyx::foundation::replaceAll(cfg, std::string(key) + " = \"\"",
                                              std::string(key) + " = \"" + sService->base("/ok") + "\"");
        }
        writeFile(cfgPath, cfg);
        ASSERT_NE(cfg.find(sService->base("/ok")), std::string::npos);
        ASSERT_TRUE(run("bash '" + std::string(VEY_TEST_SOURCE_DIR) + "/scripts/build-bundle.sh' --src '" +
                        resources + "/Cindral' --out '" + sPrograms +
                        "/Cindral.rcc.enc' --rcc '" BUNDLE_RCC "' --key " BUNDLE_KEY_HEX
                        " --iv " BUNDLE_IV_HEX));
    }

    static void TearDownTestSuite() {
        delete sService;
        sService = nullptr;
        delete sRoot;
        sRoot = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(x.ok()) << "no X server or no XTest";
        user = vyx::foundation::getUserName();
        ASSERT_FALSE(user.empty());
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        home = sRoot->file("homes/" + name + "/" + user);
        crash = home + "/.local/share/Veyland/Lumora/Logs/";
        ASSERT_TRUE(run("mkdir -p '" + crash + "'"));
        postsBefore = sService->posts().size();
    }

    void TearDown() override {
        for (pid_t pid : started) {
            if (::kill(pid, 0) == 0) {
                ::kill(pid, SIGKILL);
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        }
    }

    std::vector<std::string> environment(bool crashing) const {
        std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin"};
        for (const char* name : {"DISPLAY", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                env.push_back(std::string(name) + "=" + value);
            }
        }
        if (crashing) {
            // The desktop user that the test names has its session on the test's display.
            if (const char* display = std::getenv("DISPLAY")) {
                env.push_back(std::string("CRASHING_PROGRAM_DESKTOP_DISPLAY=") + display);
            }
            // The sanitizers leave the fault to the crash handler under test.
            for (std::string& option : vyx::test::crashHandlerSanitizerOptions()) {
                env.push_back(std::move(option));
            }
        } else {
            // Mesa's software driver is unloaded at exit with a few allocations of its own, which the
            // leak report cannot attribute; the flow's own code is leak-checked in this process
            // (FlowTest), where the driver stays loaded.
            if (const char* tsan = std::getenv("TSAN_OPTIONS")) {
                env.push_back(std::string("TSAN_OPTIONS=") + tsan);
            }
            env.push_back("ASAN_OPTIONS=detect_leaks=0");
            env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1");
        }
        return env;
    }

    // `extraEnv` replaces what the test's environment holds of the same name; "NAME=" takes it away.
    pid_t spawn(const std::string& program, const std::vector<std::string>& args, bool crashing,
                const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env = environment(crashing);
        for (const std::string& entry : extraEnv) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            env.erase(std::remove_if(env.begin(), env.end(),
                                     [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                      env.end());
            if (entry.size() > name.size()) {
                env.push_back(entry);
            }
        }
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> argvText = {program};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argvText) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = home + "/output.txt";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            return -1;
        }
        started.push_back(pid);
        return pid;
    }

    // Exit status, or -1 when the process did not end in time and was killed.
    int finish(pid_t pid, int seconds) {
        int status = 0;
        if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return status;
    }

    // The program crashes; the crash reporter it leaves behind becomes this process's child.
    pid_t crashAndFindReporter(const std::vector<std::string>& extraEnv = {}) {
        const pid_t crashing = spawn(sPrograms + "/CrashingProgram", {}, true, extraEnv);
        EXPECT_GT(crashing, 0);
        const int status = finish(crashing, 120);
        EXPECT_TRUE(WIFSIGNALED(status)) << status << "\n" << readFile(home + "/output.txt");
        pid_t reporter = -1;
        waitFor(
            [&] {
                const std::vector<pid_t> found = childrenNamed("Cindral");
                reporter = found.empty() ? -1 : found.front();
                return reporter > 0;
            },
            60);
        if (reporter > 0) {
            started.push_back(reporter);
        }
        return reporter;
    }

    // A desktop user made for the test, with a private home in the test's folder; its uid, or empty.
    static std::string makeDesktopUser(const std::string& name, const std::string& userHome) {
        if (!run("id -u " + name + " || useradd -M -N -s /usr/sbin/nologin " + name) ||
            !run("usermod -d '" + userHome + "' " + name + " && mkdir -p '" + userHome + "' && chown " +
                 name + " '" + userHome + "' && chmod 0700 '" + userHome + "'")) {
            return {};
        }
        std::string uid = vyx::test::commandOutput("id -u " + name);
        while (!uid.empty() && (uid.back() == '\n' || uid.back() == ' ')) {
            uid.pop_back();
        }
        return uid;
    }

    static std::string ownerOf(pid_t pid) {
        struct stat st {};
        return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? std::to_string(st.st_uid)
                                                                          : std::string();
    }

    // Waits for the consent window to be on the screen and drawn.
    std::optional<Rect> waitForWindow() {
        std::optional<Rect> window;
        const bool drawn = waitFor(
            [&] {
                window = x.findWindow(kWidth, kHeight);
                if (!window) {
                    return false;
                }
                const QImage shot = x.grab(*window);
                return shot.pixel(100, 20) == kCaptionColour &&
                       shot.pixel(kLeaveEdgeX, kLeaveEdgeY) == kAccentColour;
            },
            90);
        return drawn ? window : std::nullopt;
    }

    void saveScreenshot(const Rect& window, const std::string& name) {
        const QImage shot = x.grab(window);
        EXPECT_TRUE(shot.save(QString::fromStdString(home + "/" + name)));
        if (const char* folder = std::getenv("CINDRAL_SCREENSHOT_DIR")) {
            (void)shot.save(QString::fromStdString(std::string(folder) + "/" + name));
        }
    }

    // Ticks the consent box and waits until the page shows it ticked.
    void giveConsent(const Rect& window) {
        x.click(window.x + kConsentX, window.y + kConsentY);
        EXPECT_TRUE(waitFor([&] { return x.grab(window).pixel(kBoxX, kBoxY) == kAccentColour; }, 30));
    }

    std::string log() const { return readFile(crash + "Cindral.log"); }

    std::vector<nlohmann::json> newPosts() const {
        std::vector<nlohmann::json> all = sService->posts();
        return std::vector<nlohmann::json>(all.begin() + static_cast<long>(std::min(postsBefore, all.size())),
                                           all.end());
    }

    std::string findInCrashFolder(const std::string& prefix, const std::string& suffix) const {
        return findInFolder(crash, prefix, suffix);
    }

    static vyx::test::TempDir* sRoot;
    static kelvrytest::StandIn* sService;
    static std::string sPrograms;

    XSession x;
    std::string user;
    std::string home;
    std::string crash;
    size_t postsBefore = 0;
    std::vector<pid_t> started;
};

vyx::test::TempDir* CrashReporterEndToEnd::sRoot = nullptr;
kelvrytest::StandIn* CrashReporterEndToEnd::sService = nullptr;
std::string CrashReporterEndToEnd::sPrograms;

TEST_F(CrashReporterEndToEnd, ConsentGivenUploadsTheReportWithLogsAndDumpAndTheNameMasked) {
    const pid_t reporter = crashAndFindReporter();
    ASSERT_GT(reporter, 0) << readFile(home + "/output.txt");
    const std::optional<Rect> window = waitForWindow();
    ASSERT_TRUE(window) << log();
    saveScreenshot(*window, "consent.png");
    // On a machine of the European Union (the default) the box starts cleared.
    EXPECT_NE(x.grab(*window).pixel(kBoxX, kBoxY), kAccentColour);
    giveConsent(*window);
    x.click(window->x + kLeaveX, window->y + kLeaveY);
    const int status = finish(reporter, 150);
    ASSERT_NE(status, -1) << log();
    const std::string text = log();
    EXPECT_NE(text.find("User's selection on sending crash report: [YES]"), std::string::npos) << text;
    EXPECT_EQ(text.find("/" + user + "/"), std::string::npos) << "the user's name is in the log";

    const std::vector<nlohmann::json> posts = newPosts();
    ASSERT_EQ(posts.size(), 1u) << text;
    EXPECT_EQ(posts[0]["path"], "/ok/submit/");
    const std::string body = posts[0]["body"];
    const std::string report =
        vyx::foundation::base64Decode(between(body, "<contextdata>", "</contextdata>"));
    const std::string profile = home + "/";
    const std::string masked = vyx::foundation::replaceAll(profile, user, "####");
    // The text crash report first, then the two logs; the profile folder never in the clear.
    const std::string crashReport = findInCrashFolder("CrashingProgram", ".txt");
    ASSERT_FALSE(crashReport.empty());
    const std::string reportText = readFile(crashReport);
    ASSERT_FALSE(reportText.empty());
    EXPECT_EQ(report.rfind(vyx::foundation::replaceAll(reportText, profile, masked), 0), 0u) << report;
    EXPECT_NE(report.find("[Logs]\n - "), std::string::npos);
    EXPECT_NE(report.find(masked + ".local/share/Veyland/Lumora/Logs/CrashingProgram.log \n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("A line of the crashing program's own log."), std::string::npos);
    EXPECT_EQ(report.find(profile), std::string::npos);
    // The dump inflates to the minidump that crash capture wrote.
    const std::string minidumpPath = findInCrashFolder("CrashingProgram", ".mdmp");
    ASSERT_FALSE(minidumpPath.empty());
    const std::string minidump = readFile(minidumpPath);
    ASSERT_GT(minidump.size(), 32u);
    EXPECT_EQ(minidump.substr(0, 4), "MDMP");
    const std::string dump = vyx::foundation::base64Decode(between(body, "<memdump>", "</memdump>"));
    EXPECT_TRUE(inflate(dump, minidump.size()) == minidump) << "the dump does not inflate to the minidump";
}

// A crash of a program running as root (as the elevation proxy does) reaches the crash reporter
// started as the desktop user: that user gets the report text and the log's tail in files only they
// (and root) can read, and nothing of the elevated process's memory.
TEST_F(CrashReporterEndToEnd, ElevatedCrashReachesTheReporterStartedAsTheDesktopUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the crashing program elevated and to make a desktop user";
    }
    const std::string name = "vyxcrashdesk";
    const std::string userHome = sRoot->file("desktop-" + name);
    const std::string uid = makeDesktopUser(name, userHome);
    ASSERT_FALSE(uid.empty());
    // The user reaches the programs and their bundles, nothing else of ours.
    ASSERT_TRUE(run("chmod 0711 '" + sRoot->path() + "' && chmod 0755 '" + sPrograms + "'"));
    const std::string userCrash = userHome + "/.local/share/Veyland/Lumora/Logs/";

    const pid_t reporter =
        crashAndFindReporter({"CRASHING_PROGRAM_DESKTOP_UID=" + uid, "CRASHING_PROGRAM_SECRET=1"});
    ASSERT_GT(reporter, 0) << readFile(home + "/output.txt") << readFile(crash + "CrashingProgram.log");
    EXPECT_EQ(ownerOf(reporter), uid) << "the reporter does not run as the desktop user";

    const std::string userLog = userCrash + "Cindral.log";
    const std::optional<Rect> window = waitForWindow();
    ASSERT_TRUE(window) << readFile(userLog);
    giveConsent(*window);
    x.click(window->x + kLeaveX, window->y + kLeaveY);
    ASSERT_NE(finish(reporter, 150), -1) << readFile(userLog);
    const std::string text = readFile(userLog);
    EXPECT_NE(text.find("that was successfully deserialized."), std::string::npos) << text;
    EXPECT_NE(text.find("Reporting crash without crash dump."), std::string::npos) << text;

    const std::vector<nlohmann::json> posts = newPosts();
    ASSERT_EQ(posts.size(), 1u) << text;
    const std::string body = posts[0]["body"];
    const std::string report =
        vyx::foundation::base64Decode(between(body, "<contextdata>", "</contextdata>"));
    EXPECT_NE(report.find("[Exception info]"), std::string::npos) << report.substr(0, 2000);
    EXPECT_NE(report.find("A line of the crashing program's own log."), std::string::npos);
    EXPECT_EQ(between(body, "<memdump>", "</memdump>"), "") << "the elevated process's memory was sent";
    // The secret in root's stack and registers is in root's own report, and neither in the user's
    // copy nor in what was sent; nor are the sections that show memory or files.
    const std::string rootReport = readFile(findInCrashFolder("CrashingProgram", ".txt"));
    EXPECT_NE(rootReport.find(kSecretHex), std::string::npos) << rootReport.substr(0, 4000);
    EXPECT_NE(rootReport.find(kSecretText), std::string::npos) << rootReport.substr(0, 4000);
    const std::string userCopy = readFile(reportCopyIn(userCrash));
    EXPECT_NE(userCopy.find("[Exception info]"), std::string::npos) << userCopy;
    EXPECT_NE(userCopy.find("[Modules]"), std::string::npos) << userCopy;
    EXPECT_NE(userCopy.find("[Call stack]"), std::string::npos) << userCopy;
    for (const std::string& copy : {userCopy, report, body}) {
        for (const char* hidden : {kSecretHex, kSecretText, "[Stack data]", "[Register memory]",
                                   "[Instruction data]", "[Open files]", "[Registers]"}) {
            EXPECT_EQ(copy.find(hidden), std::string::npos) << hidden;
        }
    }

    // What the user was given is theirs alone; the elevated program's own files stay root's.
    for (const std::string& file : {reportCopyIn(userCrash), logCopyIn(userCrash)}) {
        struct stat fs {};
        ASSERT_EQ(::lstat(file.c_str(), &fs), 0) << file;
        EXPECT_EQ(std::to_string(fs.st_uid), uid) << file;
        EXPECT_EQ(fs.st_mode & 07777, 0600u) << file;
    }
    struct stat folder {};
    ASSERT_EQ(::stat(userCrash.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(findInCrashFolder("temp", ".tmp").empty()) << "the elevated hand-over file stayed behind";
    EXPECT_FALSE(findInCrashFolder("CrashingProgram", ".mdmp").empty());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(userCrash.c_str()), ::closedir);
    while (const dirent* e = dir ? ::readdir(dir.get()) : nullptr) {
        const std::string entry = e->d_name;
        EXPECT_EQ(entry.find("mdmp"), std::string::npos) << entry;
        EXPECT_FALSE(entry.rfind("temp", 0) == 0) << "the user's hand-over file stayed behind";
    }
}

// The elevated crash reaches the desktop user where a plain crash would not stop it: with the
// user's ~/.local a link to a dotfiles folder of theirs (the reporter and its files go where the
// link leads), and with the crash inside the allocator, whose locks the crashed thread holds.
TEST_F(CrashReporterEndToEnd, ElevatedCrashReachesTheUserThroughALinkedLocalFolderAndFromInsideMalloc) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the crashing program elevated and to make a desktop user";
    }
    const struct {
        const char* name;
        bool linkedLocal;
        bool insideAllocator;
    } cases[] = {{"vyxcrashlink", true, false}, {"vyxcrashheap", false, true}};
    ASSERT_TRUE(run("chmod 0711 '" + sRoot->path() + "' && chmod 0755 '" + sPrograms + "'"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const std::string userHome = sRoot->file("desktop-" + name);
        const std::string uid = makeDesktopUser(name, userHome);
        ASSERT_FALSE(uid.empty());
        std::string local = userHome + "/.local";
        if (c.linkedLocal) {
            local = userHome + "/dotfiles/local";
            ASSERT_TRUE(run("mkdir -p '" + local + "' && ln -s dotfiles/local '" + userHome +
                            "/.local' && chown -hR " + name + " '" + userHome + "'"));
        }
        const std::string userCrash = local + "/share/Veyland/Lumora/Logs/";

        std::vector<std::string> env = {"CRASHING_PROGRAM_DESKTOP_UID=" + uid, "CRASHING_PROGRAM_SECRET=1"};
        if (c.insideAllocator) {
            env.push_back("CRASHING_PROGRAM_IN_ALLOCATOR=1");
        }
        const pid_t reporter = crashAndFindReporter(env);
        ASSERT_GT(reporter, 0) << readFile(home + "/output.txt") << readFile(crash + "CrashingProgram.log");
        EXPECT_EQ(ownerOf(reporter), uid) << "the reporter does not run as the desktop user";
        const std::string userLog = userCrash + "Cindral.log";
        EXPECT_TRUE(waitFor(
            [&] {
                return readFile(userLog).find("that was successfully deserialized.") != std::string::npos;
            },
            90))
            << readFile(userLog);
        const std::string userCopy = readFile(reportCopyIn(userCrash));
        EXPECT_NE(userCopy.find("[Exception info]"), std::string::npos) << userCopy;
        EXPECT_NE(userCopy.find("[Call stack]"), std::string::npos) << userCopy;
        for (const char* hidden :
             {kSecretHex, kSecretText, "[Stack data]", "[Registers]", "[Register memory]"}) {
            EXPECT_EQ(userCopy.find(hidden), std::string::npos) << hidden;
        }
        struct stat copy {};
        ASSERT_EQ(::lstat(reportCopyIn(userCrash).c_str(), &copy), 0);
        EXPECT_EQ(std::to_string(copy.st_uid), uid);
        EXPECT_EQ(copy.st_mode & 07777, 0600u);
        // The next case looks for its own reporter.
        ::kill(reporter, SIGKILL);
        int status = 0;
        ::waitpid(reporter, &status, 0);
        started.pop_back();
    }
}

TEST_F(CrashReporterEndToEnd, LeavingWithoutConsentOrClosingTheWindowUploadsNothing) {
    struct Case {
        const char* name;
        int clickX;
        int clickY;
        const char* logged;
    };
    const Case cases[] = {{"leave", kLeaveX, kLeaveY, "CrashReporter flow: exitClicked()"},
                          {"closed by the page", kCloseX, kCloseY, "window closed by the page, leaving."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run("rm -f '" + crash + "Cindral.log'"));
        const pid_t reporter = crashAndFindReporter();
        ASSERT_GT(reporter, 0) << readFile(home + "/output.txt");
        const std::optional<Rect> window = waitForWindow();
        ASSERT_TRUE(window) << log();
        x.click(window->x + c.clickX, window->y + c.clickY);
        ASSERT_NE(finish(reporter, 60), -1) << log();
        const std::string text = log();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        EXPECT_NE(text.find("User's selection on sending crash report: [NO]"), std::string::npos) << text;
        EXPECT_TRUE(newPosts().empty());
    }
}

// Started by hand with a bad hand-over path or file: a clear log line, the window still comes, and
// the program ends once the user answers.
TEST_F(CrashReporterEndToEnd, BadHandOverFilesAreLoggedAndEndTheProgram) {
    vyx::services::exception::crashReporterData wire;
    wire.crashingAppPath = sPrograms + "/Ghost";
    wire.crashReportPath = crash + "Ghost.txt";
    wire.crashingAppLogFilePath = crash + "Ghost.log";
    wire.sku = "Lumora_PC";
    wire.buildSignature = "1.2.3.4";
    wire.categoryIdString = "cat";
    wire.kelvryMode = 1;
    wire.appVersion = "1.2.3.4";
    ASSERT_TRUE(run("mkdir -p '" + home + "/elsewhere'"));
    const std::string outside = home + "/elsewhere/temp11.tmp";
    ASSERT_TRUE(wire.writeToFile(outside));
    const std::string truncated = crash + "temp12.tmp";
    ASSERT_TRUE(wire.writeToFile(truncated));
    ASSERT_EQ(::truncate(truncated.c_str(), 20), 0);

    struct Case {
        std::string path;
        const char* logged;
        bool leftAlone;
    };
    const Case cases[] = {{outside, "is not a hand-over file in the crash folder; it is left alone.", true},
                          {truncated, "Failed to deserialize crash data from file: [", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(run("rm -f '" + crash + "Cindral.log'"));
        const pid_t reporter = spawn(sPrograms + "/Cindral", {c.path}, false);
        ASSERT_GT(reporter, 0);
        const std::optional<Rect> window = waitForWindow();
        ASSERT_TRUE(window) << log();
        x.click(window->x + kLeaveX, window->y + kLeaveY);
        const int status = finish(reporter, 60);
        ASSERT_NE(status, -1) << log();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << readFile(home + "/output.txt");
        const std::string text = log();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        EXPECT_NE(text.find("Crash telemetry event was not attempted to send because of missing data."),
                  std::string::npos);
        EXPECT_EQ(exists(c.path), c.leftAlone);
    }
    EXPECT_TRUE(newPosts().empty());
}

TEST_F(CrashReporterEndToEnd, MissingMinidumpSendsTheReportWithoutDumpAfterTheWait) {
    vyx::services::exception::crashReporterData wire;
    wire.crashingAppPath = sPrograms + "/Ghost";
    wire.crashReportPath = crash + "Ghost.txt";
    wire.crashingAppLogFilePath = crash + "Ghost.log";
    wire.sku = "Lumora_PC";
    wire.buildSignature = "1.2.3.4";
    wire.categoryIdString = "cat";
    wire.kelvryMode = 1;
    wire.appVersion = "1.2.3.4";
    writeFile(crash + "Ghost.txt", "Ghost crashed at 0x10\n");
    writeFile(crash + "Ghost.log", "ghost log line\n");
    const std::string handOver = crash + "temp13.tmp";
    ASSERT_TRUE(wire.writeToFile(handOver));

    const pid_t reporter = spawn(sPrograms + "/Cindral", {handOver}, false);
    ASSERT_GT(reporter, 0);
    const std::optional<Rect> window = waitForWindow();
    ASSERT_TRUE(window) << log();
    EXPECT_FALSE(exists(handOver));
    giveConsent(*window);
    x.click(window->x + kLeaveX, window->y + kLeaveY);
    // The dump search gives up after its 30 attempts; the report goes without attachment.
    const int status = finish(reporter, 180);
    ASSERT_NE(status, -1) << log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readFile(home + "/output.txt");
    const std::string text = log();
    EXPECT_NE(text.find("Dump file is empty or it wasn't found"), std::string::npos) << text;
    EXPECT_NE(text.find("Reporting crash without crash dump."), std::string::npos) << text;
    const std::vector<nlohmann::json> posts = newPosts();
    ASSERT_EQ(posts.size(), 1u);
    const std::string body = posts[0]["body"];
    EXPECT_EQ(between(body, "<memdump>", "</memdump>"), "");
    const std::string report =
        vyx::foundation::base64Decode(between(body, "<contextdata>", "</contextdata>"));
    EXPECT_EQ(report.rfind("Ghost crashed at 0x10\n\n[Logs]\n", 0), 0u) << report;
    EXPECT_NE(report.find("ghost log line\n"), std::string::npos);
}

// A hostile desktop user against a crash of a program running as root: what the user planted at a
// name the child uses (the log folder) or at the name of an earlier crash's copy (each crash's copies
// are named after the crash: never the planted ones), or root's data folder set inside the user's
// folder.
enum class Plant { Fifo, Link, Folder, DataFolderInside };
struct HostileCase {
    const char* label;
    // Below the user's log folder; empty for the log folder itself.
    const char* name;
    Plant plant;
    int id;
    // The child refuses the planted thing and starts nothing; else the reporter starts.
    bool refused;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) {
    return out << c.label;
}

// Whether a new server could serve on the port (bound and listening) now.
bool portFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                    ::listen(fd, 1) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

struct Entry {
    std::string path;
    struct stat st;
};
std::vector<Entry>* gWalked = nullptr;

// Every entry below `top`, links not followed.
std::vector<Entry> walk(const std::string& top) {
    std::vector<Entry> entries;
    gWalked = &entries;
    ::nftw(
        top.c_str(),
        [](const char* path, const struct stat* st, int, FTW*) {
            gWalked->push_back(Entry{path, *st});
            return 0;
        },
        16, FTW_PHYS);
    gWalked = nullptr;
    return entries;
}

class ElevatedCrashAgainstHostileUser : public CrashReporterEndToEnd,
                                        public ::testing::WithParamInterface<HostileCase> {};

// Whatever the user planted, the crashed root program leaves nothing of root's in the user's files,
// its port is free for a new server at once, and the planted thing stays as it was.
TEST_P(ElevatedCrashAgainstHostileUser, LeavesNothingOfRootsAndFreesThePort) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the crashing program elevated and to make a desktop user";
    }
    const HostileCase& c = GetParam();
    // One user per case: the cases may run side by side.
    const std::string name = "vyxhostile" + std::to_string(c.id);
    const std::string userHome = sRoot->file("hostile-" + name);
    const std::string uid = makeDesktopUser(name, userHome);
    ASSERT_FALSE(uid.empty());
    ASSERT_TRUE(run("mkdir -p '" + userHome + "/.local/share/Veyland/Lumora' && chown -R " + name + " '" +
                    userHome + "'"));
    ASSERT_TRUE(run("chmod 0711 '" + sRoot->path() + "' && chmod 0755 '" + sPrograms + "'"));
    const uid_t userId = static_cast<uid_t>(std::stoul(uid));
    const std::string userCrash = userHome + "/.local/share/Veyland/Lumora/Logs";

    // Root's own files that a link may lead to.
    const std::string rootOnly = sRoot->file("rootonly-" + name);
    ASSERT_TRUE(run("mkdir -p '" + rootOnly + "' && chmod 0700 '" + rootOnly + "'"));
    writeFile(rootOnly + "/secret", "ROOTONLYSECRET\n");
    ASSERT_EQ(::chmod((rootOnly + "/secret").c_str(), 0600), 0);

    const std::string planted = std::string(c.name).empty() ? userCrash : userCrash + "/" + c.name;
    if (!std::string(c.name).empty() || c.plant == Plant::DataFolderInside) {
        ASSERT_EQ(::mkdir(userCrash.c_str(), 0700), 0);
        ASSERT_EQ(::chown(userCrash.c_str(), userId, userId), 0);
    }
    switch (c.plant) {
    case Plant::Fifo:
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        break;
    case Plant::Link:
        ASSERT_EQ(::symlink((std::string(c.name).empty() ? rootOnly : rootOnly + "/secret").c_str(),
                            planted.c_str()),
                  0);
        break;
    case Plant::Folder:
        ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
        break;
    case Plant::DataFolderInside:
        break;
    }
    if (c.plant != Plant::DataFolderInside) {
        ASSERT_EQ(::lchown(planted.c_str(), userId, userId), 0);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(userCrash.c_str(), &before), 0);
    if (c.plant != Plant::DataFolderInside) {
        ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
    }

    // Root's files that this case may leave below root's own home: only the crashing program's.
    const std::string rootAccountLogs = "/root/.local/share/Veyland/Lumora/Logs/";
    const auto rootAccountFiles = [&] {
        std::vector<std::string> found;
        for (const Entry& e : walk(rootAccountLogs)) {
            if (e.path.find("/CrashingProgram") != std::string::npos) {
                found.push_back(e.path);
            }
        }
        return found;
    };
    const std::vector<std::string> rootFilesBefore = rootAccountFiles();

    const std::string portFile = home + "/port";
    std::vector<std::string> env = {"CRASHING_PROGRAM_DESKTOP_UID=" + uid, "CRASHING_PROGRAM_SECRET=1",
                                    "CRASHING_PROGRAM_PORT_FILE=" + portFile};
    if (c.plant == Plant::DataFolderInside) {
        env.push_back("XDG_DATA_HOME=" + userHome + "/.local/share");
    }
    const pid_t crashing = spawn(sPrograms + "/CrashingProgram", {}, true, env);
    ASSERT_GT(crashing, 0);
    // The user swaps forged hand-over records naming root's secret into the folder while root works.
    std::atomic<bool> crashed{false};
    std::thread forger([&] {
        vyx::services::exception::crashReporterData forged;
        forged.crashingAppPath = "/usr/bin/CrashingProgram";
        forged.crashReportPath = rootOnly + "/secret";
        forged.crashingAppLogFilePath = rootOnly + "/secret";
        struct stat folder {};
        const bool realFolder = ::lstat(userCrash.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
        for (int i = 0; realFolder && !crashed && i < 4000; ++i) {
            const std::string temp = userHome + "/forged.tmp";
            if (forged.writeToFile(temp) && ::chown(temp.c_str(), userId, userId) == 0) {
                const std::string target = userCrash + "/temp" + std::to_string(1000 + i % 50) + ".tmp";
                (void)::rename(temp.c_str(), target.c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int status = finish(crashing, 120);
    crashed = true;
    forger.join();
    EXPECT_TRUE(WIFSIGNALED(status)) << status << "\n" << readFile(home + "/output.txt");

    // A new server serves on the crashed one's port within seconds.
    const int port = std::atoi(readFile(portFile).c_str());
    ASSERT_GT(port, 0) << readFile(home + "/output.txt");
    EXPECT_TRUE(waitFor([&] { return portFree(port); }, 30)) << "the port is still held after the crash";

    const std::string output = readFile(home + "/output.txt");
    if (!c.refused) {
        if (c.plant == Plant::DataFolderInside) {
            // Root said why it did not use the folder and used its own.
            EXPECT_NE(output.find("not used as root:"), std::string::npos) << output;
        }
        pid_t reporter = -1;
        waitFor(
            [&] {
                const std::vector<pid_t> found = childrenNamed("Cindral");
                reporter = found.empty() ? -1 : found.front();
                return reporter > 0;
            },
            60);
        EXPECT_GT(reporter, 0) << output;
        if (reporter > 0) {
            started.push_back(reporter);
        }
        EXPECT_FALSE(readFile(reportCopyIn(userCrash + "/")).empty());
    } else {
        // The child took nothing planted and started nothing; root's log says so.
        EXPECT_NE(readFile(crash + "CrashingProgram.log").find("Failed to start client"), std::string::npos)
            << readFile(crash + "CrashingProgram.log");
        EXPECT_TRUE(childrenNamed("Cindral").empty());
    }
    if (c.plant != Plant::DataFolderInside) {
        struct stat after {};
        ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
    }
    // Root's own folder that a link led to is unchanged.
    EXPECT_EQ(vyx::test::commandOutput("ls -A '" + rootOnly + "'"), "secret\n");
    EXPECT_EQ(readFile(rootOnly + "/secret"), "ROOTONLYSECRET\n");

    // Nothing in the user's folder is root's, and nothing there holds root's memory or files.
    for (const Entry& e : walk(userHome)) {
        EXPECT_EQ(e.st.st_uid, userId) << e.path;
        if (S_ISREG(e.st.st_mode)) {
            const std::string text = readFile(e.path);
            for (const char* hidden : {kSecretHex, kSecretText, "ROOTONLYSECRET", "[Stack data]"}) {
                EXPECT_EQ(text.find(hidden), std::string::npos) << e.path << ": " << hidden;
            }
        }
    }
    // What this case left below root's own home goes.
    for (const std::string& path : rootAccountFiles()) {
        if (std::find(rootFilesBefore.begin(), rootFilesBefore.end(), path) == rootFilesBefore.end()) {
            ::unlink(path.c_str());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    PlantedNames, ElevatedCrashAgainstHostileUser,
    ::testing::Values(
        HostileCase{"FifoAsLogFolder", "", Plant::Fifo, 1, true},
        HostileCase{"LinkAsLogFolder", "", Plant::Link, 2, true},
        HostileCase{"FifoAsReportCopy", "CrashingProgram.1.elevated.txt", Plant::Fifo, 3, false},
        HostileCase{"LinkAsReportCopy", "CrashingProgram.1.elevated.txt", Plant::Link, 4, false},
        HostileCase{"FolderAsReportCopy", "CrashingProgram.1.elevated.txt", Plant::Folder, 5, false},
        HostileCase{"FifoAsLogCopy", "CrashingProgram.1.elevated.log", Plant::Fifo, 6, false},
        HostileCase{"LinkAsLogCopy", "CrashingProgram.1.elevated.log", Plant::Link, 7, false},
        HostileCase{"FolderAsLogCopy", "CrashingProgram.1.elevated.log", Plant::Folder, 8, false},
        HostileCase{"RootDataFolderInsideTheUsers", "", Plant::DataFolderInside, 9, false}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.label); });

// Without logind, root's crash goes to the one user of live login records of a local display, or
// to nobody: ended records, a name without an account and a second user's live record never make
// someone the recipient.
enum class Who { Nobody, Desktop };
struct RecordsCase {
    const char* label;
    // In order; "desk", "hostile" or any other name (no account), each with its live or ended process.
    std::vector<std::tuple<std::string, std::string, bool>> records;
    Who recipient;
    int id;
};

std::ostream& operator<<(std::ostream& out, const RecordsCase& c) {
    return out << c.label;
}

class ElevatedCrashRecipientFromLoginRecords : public CrashReporterEndToEnd,
                                               public ::testing::WithParamInterface<RecordsCase> {};

TEST_P(ElevatedCrashRecipientFromLoginRecords, IsTheOneLiveDesktopUserOrNobody) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the crashing program elevated and to make the users";
    }
    const RecordsCase& c = GetParam();
    // Users of their own per case: the cases may run side by side.
    struct TestUser {
        std::string name;
        std::string home;
        vyx::test::UserIds ids;
    };
    std::map<std::string, TestUser> users;
    for (const char* role : {"desk", "hostile"}) {
        TestUser user;
        user.name = std::string("vyxrec") + role + std::to_string(c.id);
        user.home = sRoot->file("records-" + user.name);
        ASSERT_FALSE(makeDesktopUser(user.name, user.home).empty());
        const passwd* entry = ::getpwnam(user.name.c_str());
        ASSERT_NE(entry, nullptr);
        user.ids = vyx::test::UserIds{entry->pw_uid, entry->pw_gid};
        users[role] = user;
    }
    ASSERT_TRUE(run("chmod 0711 '" + sRoot->path() + "' && chmod 0755 '" + sPrograms + "'"));

    // Each record's process: one that lives as the record's user (the desktop user's for a name
    // without an account), or one that has ended.
    std::vector<pid_t> live;
    const auto cleanUp = [&] {
        for (pid_t pid : live) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        live.clear();
    };
    const std::string records = home + "/utmp";
    // The desktop user's display is the test's own, where its reporter may show.
    const char* testDisplay = std::getenv("DISPLAY");
    ASSERT_NE(testDisplay, nullptr);
    for (const auto& [who, recorded, alive] : c.records) {
        const std::string line = recorded == ":0" ? std::string(testDisplay) : recorded;
        const auto known = users.find(who);
        const TestUser& owner = known != users.end() ? known->second : users["desk"];
        const pid_t pid = vyx::test::forkAsUser(owner.ids, [] {
            for (;;) {
                ::pause();
            }
        });
        ASSERT_GT(pid, 0);
        if (alive) {
            live.push_back(pid);
        } else {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(
            vyx::test::appendLoginRecord(records, known != users.end() ? owner.name : who, line, pid));
    }

    const pid_t crashing = spawn(sPrograms + "/CrashingProgram", {}, true,
                                 {"CRASHING_PROGRAM_LOGIN_RECORDS=" + records, "CRASHING_PROGRAM_SECRET=1"});
    ASSERT_GT(crashing, 0);
    const int crashed = finish(crashing, 120);
    EXPECT_TRUE(WIFSIGNALED(crashed)) << crashed << "\n" << readFile(home + "/output.txt");
    const std::string rootLog = readFile(crash + "CrashingProgram.log");

    const std::string userLogs = "/.local/share/Veyland/Lumora/Logs/";
    if (c.recipient == Who::Nobody) {
        // Decided before the crashed program ended: nothing was started, as anyone.
        EXPECT_NE(rootLog.find("No desktop user"), std::string::npos) << rootLog;
        EXPECT_TRUE(childrenNamed("Cindral").empty());
        // Root's report and hand-over file stay root's, in root's folder.
        EXPECT_FALSE(findInCrashFolder("CrashingProgram", ".txt").empty());
        EXPECT_FALSE(findInCrashFolder("temp", ".tmp").empty());
    } else {
        pid_t reporter = -1;
        waitFor(
            [&] {
                const std::vector<pid_t> found = childrenNamed("Cindral");
                reporter = found.empty() ? -1 : found.front();
                return reporter > 0;
            },
            60);
        ASSERT_GT(reporter, 0) << readFile(home + "/output.txt") << rootLog;
        started.push_back(reporter);
        struct stat st {};
        ASSERT_EQ(::stat(("/proc/" + std::to_string(reporter)).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, users["desk"].ids.uid) << "the reporter does not run as the desktop user";
        EXPECT_FALSE(readFile(reportCopyIn(users["desk"].home + userLogs)).empty());
    }
    // The hostile user gets nothing, whatever the records said.
    EXPECT_TRUE(walk(users["hostile"].home).size() == 1u) << "the hostile user's home was written to";
    if (c.recipient == Who::Nobody) {
        EXPECT_TRUE(walk(users["desk"].home).size() == 1u) << "nobody was to get the report";
    }
    cleanUp();
}

INSTANTIATE_TEST_SUITE_P(
    Records, ElevatedCrashRecipientFromLoginRecords,
    ::testing::Values(
        RecordsCase{
            "EndedRecordsGiveNobody", {{"hostile", ":1", false}, {"desk", ":0", false}}, Who::Nobody, 1},
        RecordsCase{"UnknownNameFirstThenTheDesktopUser",
                    {{"vyxnosuchuser48", ":0", true}, {"desk", ":0", true}},
                    Who::Desktop,
                    2},
        RecordsCase{
            "EndedHostileRecordFirst", {{"hostile", ":1", false}, {"desk", ":0", true}}, Who::Desktop, 3},
        RecordsCase{"HostileSecondUserWithALiveRecord",
                    {{"desk", ":0", true}, {"hostile", ":1", true}},
                    Who::Nobody,
                    4}),
    [](const ::testing::TestParamInfo<RecordsCase>& info) { return std::string(info.param.label); });

// 16 random bytes: an X authority cookie.
std::string randomCookie() {
    std::string cookie(16, '\0');
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(cookie.data(), static_cast<std::streamsize>(cookie.size()));
    return cookie;
}

// A user of the test at an X server of their own that lets in only holders of their authority file.
struct UserAtDisplay {
    std::string name;
    std::string home;
    std::string uid;
    std::string authority;
    vyx::test::XvfbServer server;
    std::string display;
};

// The top-level windows of the reporter's size on `display`, as root sees them with the authority.
std::string reporterWindowsOn(const UserAtDisplay& at) {
    const std::string tree = vyx::test::commandOutput("DISPLAY=" + at.display + " XAUTHORITY='" +
                                                      at.authority + "' xwininfo -root -tree 2>&1");
    std::string found;
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "+") != std::string::npos) {
            found += line + "\n";
        }
    }
    return tree.find("xwininfo: error") != std::string::npos ? "<" + tree + ">" : found;
}

// Root's crash is shown in the desktop user's own session, whatever root's environment says: the
// desktop user and another user each have an X server of their own; root's program crashes without
// a display (as a system service does) and with the other user's display in its environment.
// Without a display of the desktop user, nothing is shown anywhere and the user's copy waits; on a
// full disk no cut copy is left.
class ElevatedCrashInTheUsersOwnSession : public CrashReporterEndToEnd {
protected:
    // A short tag of the running test's name, for names that tests running side by side must not share.
    static std::string testTag() {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::to_string(std::hash<std::string>{}(info != nullptr ? info->name() : "") % 100000);
    }

    void SetUp() override {
        CrashReporterEndToEnd::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the crashing program elevated and to make the users";
        }
        ASSERT_TRUE(run("chmod 0711 '" + sRoot->path() + "' && chmod 0755 '" + sPrograms + "'"));
        for (auto [at, role] : {std::pair<UserAtDisplay*, const char*>{&desk, "desk"}, {&other, "other"}}) {
            // A user of this test's own: each test runs in a process of its own, and a user's home
            // is the last one set for it.
            at->name = std::string("vyxsess") + role + testTag();
            at->home = sRoot->file("session-" + at->name);
            at->uid = makeDesktopUser(at->name, at->home);
            ASSERT_FALSE(at->uid.empty());
            at->authority = at->home + "/.Xauthority";
            ASSERT_TRUE(vyx::test::writeAuthority(at->authority, randomCookie()));
            ASSERT_TRUE(
                run("chown " + at->name + " '" + at->authority + "' && chmod 0600 '" + at->authority + "'"));
            at->display = at->server.start("1024x768x24", at->authority);
            ASSERT_FALSE(at->display.empty());
        }
        // The desktop user's session: a live login record of its display, whose process holds the
        // way to it in its own environment. The other user's session has no record (as a VNC one).
        const std::vector<std::string> leaderArgs = {"setpriv",
                                                     "--reuid=" + desk.uid,
                                                     "--regid=" + desk.uid,
                                                     "--clear-groups",
                                                     "env",
                                                     "-i",
                                                     "XAUTHORITY=" + desk.authority,
                                                     "sleep",
                                                     "600"};
        std::vector<std::string> argv = leaderArgs;
        std::vector<char*> pointers;
        for (std::string& arg : argv) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        char* none[] = {nullptr};
        ASSERT_EQ(posix_spawnp(&leader, "setpriv", nullptr, nullptr, pointers.data(), none), 0);
        ASSERT_TRUE(
            waitFor([&] { return readFile("/proc/" + std::to_string(leader) + "/comm") == "sleep\n"; }, 30));
        records = home + "/utmp";
        ASSERT_TRUE(vyx::test::appendLoginRecord(records, desk.name, desk.display, leader));
    }

    void TearDown() override {
        if (leader > 0) {
            ::kill(leader, SIGKILL);
            int status = 0;
            ::waitpid(leader, &status, 0);
        }
        CrashReporterEndToEnd::TearDown();
    }

    UserAtDisplay desk;
    UserAtDisplay other;
    pid_t leader = -1;
    std::string records;
};

TEST_F(ElevatedCrashInTheUsersOwnSession, ShowsOnTheDesktopUsersDisplayOnlyOrNowhere) {
    enum class Outcome { WindowOnTheDesktop, CopyWaits, NothingLeft };
    struct Case {
        const char* label;
        bool rootHasOthersDisplay;
        bool userHasSession; // else the user is named without a display
        bool fullDisk;
        Outcome outcome;
    };
    const Case cases[] = {
        {"started as a service, without a display", false, true, false, Outcome::WindowOnTheDesktop},
        {"with the other user's display", true, true, false, Outcome::WindowOnTheDesktop},
        {"no display of the desktop user known", true, false, false, Outcome::CopyWaits},
        {"the desktop user's disk is full", false, true, true, Outcome::NothingLeft},
    };
    const std::string userLogs = "/.local/share/Veyland/Lumora/Logs/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(run("rm -rf '" + desk.home + "/.local' '" + crash + "'*"));
        std::vector<std::string> env = {"CRASHING_PROGRAM_SECRET=1",
                                        "DISPLAY=", "CRASHING_PROGRAM_DESKTOP_DISPLAY="};
        if (c.rootHasOthersDisplay) {
            // Reachable for root: were its environment used, the window would open there.
            env.push_back("DISPLAY=" + other.display);
            env.push_back("XAUTHORITY=" + other.authority);
        }
        env.push_back(c.userHasSession ? "CRASHING_PROGRAM_LOGIN_RECORDS=" + records
                                       : "CRASHING_PROGRAM_DESKTOP_UID=" + desk.uid);
        pid_t crashing = -1;
        const std::string listing = home + "/listing";
        if (c.fullDisk) {
            // A private mount namespace whose desktop user's home is a tiny file system: the helper
            // started by the crashing program shares it; what is left there is listed before it goes.
            const std::string script =
                "mount -t tmpfs -o size=4k,mode=0700,uid=$2,gid=$2 vyxfull \"$1\" || exit 70; \"$3\"; s=$?; "
                "find \"$1\" -type f > \"$4\"; exit $s";
            crashing = spawn("/usr/bin/unshare",
                             {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", desk.home,
                              desk.uid, sPrograms + "/CrashingProgram", listing},
                             true, env);
        } else {
            crashing = spawn(sPrograms + "/CrashingProgram", {}, true, env);
        }
        ASSERT_GT(crashing, 0);
        const int status = finish(crashing, 120);
        const std::string rootLog = readFile(crash + "CrashingProgram.log");
        ASSERT_NE(status, -1) << rootLog;
        if (c.fullDisk) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) > 128)
                << status << readFile(home + "/output.txt");
        } else {
            EXPECT_TRUE(WIFSIGNALED(status)) << status << readFile(home + "/output.txt");
        }

        switch (c.outcome) {
        case Outcome::WindowOnTheDesktop: {
            pid_t reporter = -1;
            waitFor(
                [&] {
                    const std::vector<pid_t> found = childrenNamed("Cindral");
                    reporter = found.empty() ? -1 : found.front();
                    return reporter > 0;
                },
                60);
            ASSERT_GT(reporter, 0) << rootLog;
            started.push_back(reporter);
            EXPECT_EQ(ownerOf(reporter), desk.uid);
            std::string shown;
            EXPECT_TRUE(waitFor(
                [&] {
                    shown = reporterWindowsOn(desk);
                    return !shown.empty() && shown[0] != '<';
                },
                90))
                << shown << readFile(desk.home + userLogs + "Cindral.log");
            EXPECT_EQ(reporterWindowsOn(other), "") << "shown on the other user's display";
            ::kill(reporter, SIGKILL);
            int ended = 0;
            ::waitpid(reporter, &ended, 0);
            started.pop_back();
            break;
        }
        case Outcome::CopyWaits:
            EXPECT_NE(
                rootLog.find("No display of the desktop user is known: the crash report waits in that user's "
                             "log folder, and no crash reporter is started."),
                std::string::npos)
                << rootLog;
            EXPECT_FALSE(readFile(reportCopyIn(desk.home + userLogs)).empty());
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_TRUE(childrenNamed("Cindral").empty());
            EXPECT_EQ(reporterWindowsOn(desk), "");
            EXPECT_EQ(reporterWindowsOn(other), "");
            break;
        case Outcome::NothingLeft:
            EXPECT_NE(rootLog.find("Failed to start client (No space left on device)"), std::string::npos)
                << rootLog;
            EXPECT_EQ(readFile(listing), "") << "a cut copy was left in the user's folder";
            EXPECT_TRUE(childrenNamed("Cindral").empty());
            break;
        }
        // The other user never gets anything of root's.
        EXPECT_EQ(walk(other.home).size(), 2u) << "the other user's home was written to";
    }
}

// Root's crashes while the desktop user's session shows no display each leave copies of their own
// and a hand-over file naming them; no more than five wait: the oldest go first, with their log copy
// and hand-over file (a link among them is removed, never followed), so nothing names a dropped
// report.
TEST_F(ElevatedCrashInTheUsersOwnSession, CrashesWithoutADisplayEachWaitUnderTheirOwnNamesTheOldestDropped) {
    const std::string logs = desk.home + "/.local/share/Veyland/Lumora/Logs/";
    ASSERT_TRUE(run("rm -rf '" + desk.home + "/.local' && mkdir -p '" + logs + "'"));
    const std::string rootOnly = home + "/rootonly";
    writeFile(rootOnly, "ROOTONLY\n");
    // Four copies of earlier crashes wait, the first the oldest; its log copy is a link to root's file.
    const time_t now = ::time(nullptr);
    for (int n = 1; n <= 4; ++n) {
        const std::string number = std::to_string(n);
        writeFile(logs + "CrashingProgram." + number + ".elevated.txt", "earlier copy " + number);
        writeFile(logs + "temp" + number + ".tmp", "earlier hand-over " + number);
        if (n == 1) {
            ASSERT_EQ(::symlink(rootOnly.c_str(), (logs + "CrashingProgram.1.elevated.log").c_str()), 0);
        } else {
            writeFile(logs + "CrashingProgram." + number + ".elevated.log", "earlier log " + number);
        }
        const struct timespec times[2] = {{now - 3600 * (10 - n), 0}, {now - 3600 * (10 - n), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (logs + "CrashingProgram." + number + ".elevated.txt").c_str(), times,
                              AT_SYMLINK_NOFOLLOW),
                  0);
    }
    ASSERT_TRUE(run("chown -hR " + desk.name + " '" + desk.home + "/.local'"));

    std::vector<pid_t> crashes;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(run("rm -rf '" + crash + "'*"));
        const pid_t crashing = spawn(
            sPrograms + "/CrashingProgram", {}, true,
            {"DISPLAY=", "CRASHING_PROGRAM_DESKTOP_DISPLAY=", "CRASHING_PROGRAM_DESKTOP_UID=" + desk.uid});
        ASSERT_GT(crashing, 0);
        const int status = finish(crashing, 120);
        const std::string rootLog = readFile(crash + "CrashingProgram.log");
        ASSERT_TRUE(WIFSIGNALED(status)) << status << rootLog;
        EXPECT_NE(rootLog.find("No display of the desktop user is known"), std::string::npos) << rootLog;
        crashes.push_back(crashing);
    }
    EXPECT_TRUE(childrenNamed("Cindral").empty());

    // The oldest is gone whole, the link with it; root's file is as it was.
    for (const char* gone :
         {"CrashingProgram.1.elevated.txt", "CrashingProgram.1.elevated.log", "temp1.tmp"}) {
        struct stat st {};
        EXPECT_NE(::lstat((logs + gone).c_str(), &st), 0) << gone;
    }
    EXPECT_EQ(readFile(rootOnly), "ROOTONLY\n");
    for (int n = 2; n <= 4; ++n) {
        const std::string number = std::to_string(n);
        EXPECT_EQ(readFile(logs + "CrashingProgram." + number + ".elevated.txt"), "earlier copy " + number);
        EXPECT_EQ(readFile(logs + "CrashingProgram." + number + ".elevated.log"), "earlier log " + number);
        EXPECT_EQ(readFile(logs + "temp" + number + ".tmp"), "earlier hand-over " + number);
    }
    // Each crash's hand-over file names its own copies, which hold that crash.
    size_t copies = 0;
    std::vector<std::string> named;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(logs.c_str()), ::closedir);
    while (const dirent* e = dir ? ::readdir(dir.get()) : nullptr) {
        const std::string name = e->d_name;
        if (name.size() > 13 && name.compare(name.size() - 13, 13, ".elevated.txt") == 0) {
            ++copies;
        }
        if (name.rfind("temp", 0) != 0 || name == "temp2.tmp" || name == "temp3.tmp" || name == "temp4.tmp") {
            continue;
        }
        vyx::services::exception::crashReporterData record;
        ASSERT_TRUE(record.readFromFile(logs + name)) << name;
        const std::string number = name.substr(4, name.size() - 8);
        EXPECT_EQ(record.crashReportPath, logs + "CrashingProgram." + number + ".elevated.txt");
        EXPECT_EQ(record.crashingAppLogFilePath, logs + "CrashingProgram." + number + ".elevated.log");
        named.push_back(readFile(record.crashReportPath));
    }
    EXPECT_EQ(copies, 5u);
    ASSERT_EQ(named.size(), 2u);
    for (const pid_t crashing : crashes) {
        const std::string thread = "sys id: " + std::to_string(crashing) + ",";
        EXPECT_EQ(
            std::count_if(named.begin(), named.end(),
                          [&](const std::string& copy) { return copy.find(thread) != std::string::npos; }),
            1)
            << thread;
    }
}

// Root's crash on the desktops people use, with logind stood in for: its state files on a tmpfs over
// /run/systemd in the crashing program's own mount namespace, and each session's processes in the
// session's scope of the cgroup hierarchies, as logind lays them out (libsystemd maps them to the
// session from there). The desktop user's session is led by a root process, as a display manager's
// session worker leads it, whose own environment names the other user's display; the other user has
// a session of their own on their display, and a process of the desktop user outside the session
// names that display too. Root's program crashes without a display.
class ElevatedCrashInADisplayManagersSession : public CrashReporterEndToEnd {
protected:
    void SetUp() override {
        CrashReporterEndToEnd::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the crashing program elevated and to make the users";
        }
        for (const char* hierarchy : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"}) {
            if (exists(std::string(hierarchy) + "/cgroup.procs")) {
                hierarchies.push_back(hierarchy);
            }
        }
        if (hierarchies.empty() || !run("mkdir -p '" + hierarchies.front() + "/user.slice'")) {
            GTEST_SKIP() << "no cgroup hierarchy to place a session's processes in";
        }
        ASSERT_TRUE(run("chmod 0711 '" + sRoot->path() + "' && chmod 0755 '" + sPrograms + "'"));
        for (auto [at, role] : {std::pair<UserAtDisplay*, const char*>{&desk, "desk"}, {&other, "other"}}) {
            at->name = std::string("vyxdm") + role;
            at->home = sRoot->file("dm-" + at->name);
            at->uid = makeDesktopUser(at->name, at->home);
            ASSERT_FALSE(at->uid.empty());
            // The server's own copy of its cookie, root's; the user's copies are placed per case.
            at->authority = sRoot->file("dm-" + at->name + ".auth");
            cookies[role] = randomCookie();
            ASSERT_TRUE(vyx::test::writeAuthority(at->authority, cookies[role]));
            ASSERT_TRUE(run("chmod 0600 '" + at->authority + "'"));
            at->display = at->server.start("1024x768x24", at->authority);
            ASSERT_FALSE(at->display.empty());
            const std::string runtime = "/run/user/" + at->uid;
            ASSERT_TRUE(run("rm -rf '" + runtime + "' && mkdir -p '" + runtime + "' && chown " + at->name +
                            " '" + runtime + "' && chmod 0700 '" + runtime + "'"));
        }
    }

    void TearDown() override {
        endSessions();
        for (const UserAtDisplay* at : {&desk, &other}) {
            if (!at->uid.empty()) {
                (void)run("rm -rf '/run/user/" + at->uid + "'");
            }
        }
        CrashReporterEndToEnd::TearDown();
    }

    void endSessions() {
        for (pid_t pid : processes) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        processes.clear();
        // Deepest first; a slice another test still uses stays.
        for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
            ::rmdir(scope->c_str());
        }
        scopes.clear();
    }

    // A process of `uid` ("0": root's) running `command` with exactly `env` as its environment, once it
    // runs as `comm`.
    pid_t startAs(const std::string& uid, const std::vector<std::string>& env,
                  const std::vector<std::string>& command, const std::string& comm) {
        std::vector<std::string> argv;
        if (uid != "0") {
            // With the user's own group, as a login gives it: the kernel shows a process's environment
            // only to its own user and group.
            const passwd* entry = ::getpwuid(static_cast<uid_t>(std::stoul(uid)));
            if (entry == nullptr) {
                return -1;
            }
            argv = {"setpriv", "--reuid=" + uid, "--regid=" + std::to_string(entry->pw_gid),
                    "--clear-groups"};
        }
        argv.push_back("env");
        argv.push_back("-i");
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), command.begin(), command.end());
        std::vector<char*> pointers;
        for (std::string& arg : argv) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char* none[] = {nullptr};
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), none);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            return -1;
        }
        processes.push_back(pid);
        return waitFor([&] { return readFile("/proc/" + std::to_string(pid) + "/comm") == comm + "\n"; }, 30)
                   ? pid
                   : -1;
    }

    pid_t sessionProcess(const std::string& uid, const std::vector<std::string>& env) {
        return startAs(uid, env, {"sleep", "600"}, "sleep");
    }

    // Moves `pid` into the scope of logind's session `name` of user `uid`, in every hierarchy.
    bool placeInSession(pid_t pid, const std::string& uid, const std::string& name) {
        for (const std::string& hierarchy : hierarchies) {
            const std::string slice = hierarchy + "/user.slice/user-" + uid + ".slice";
            const std::string scope = slice + "/session-" + name + ".scope";
            if (!run("mkdir -p '" + scope + "'")) {
                return false;
            }
            for (const std::string& made : {slice, scope}) {
                if (std::find(scopes.begin(), scopes.end(), made) == scopes.end()) {
                    scopes.push_back(made);
                }
            }
            std::ofstream procs(scope + "/cgroup.procs");
            procs << pid << std::endl;
            if (!procs) {
                return false;
            }
        }
        return true;
    }

    // A copy of the user's X cookie at `path`, the user's own, as their display manager or compositor
    // leaves it.
    bool placeCookie(const UserAtDisplay& at, const char* role, const std::string& path) {
        return run("mkdir -p \"$(dirname '" + path + "')\"") &&
               vyx::test::writeAuthority(path, cookies[role]) &&
               run("chown -R " + at.name + " '/run/user/" + at.uid + "' '" + path + "' && chmod 0600 '" +
                   path + "'");
    }

    UserAtDisplay desk;
    UserAtDisplay other;
    std::map<std::string, std::string> cookies;
    std::vector<std::string> hierarchies;
    std::vector<std::string> scopes;
    std::vector<pid_t> processes;
};

TEST_F(ElevatedCrashInADisplayManagersSession, ShowsOnTheUsersOwnDisplayFromTheUsersOwnSources) {
    // Where the desktop user's session names its display.
    enum class Source { SessionProcess, ServiceManager, Nothing };
    struct Case {
        const char* label;
        const char* type;      // logind's Type of the session
        bool displayRecorded;  // logind's Display (never for Wayland)
        const char* authority; // the user's cookie, below the runtime folder
        bool waylandNamed;     // a compositor socket is named, one that no longer answers
        Source source;
        bool shown;
    };
    const Case cases[] = {
        {"X11 under gdm, the cookie in its runtime folder", "x11", true, "gdm/Xauthority", false,
         Source::SessionProcess, true},
        {"Wayland, the compositor gone: its X server named by the session's processes", "wayland", false,
         ".mutter-Xwaylandauth.VYX1", true, Source::SessionProcess, true},
        {"Wayland, all of it in the user's service manager", "wayland", false, ".mutter-Xwaylandauth.VYX2",
         true, Source::ServiceManager, true},
        {"Wayland, the session names no display", "wayland", false, "", false, Source::Nothing, false},
    };
    const std::string userLogs = "/.local/share/Veyland/Lumora/Logs/";
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ++number;
        endSessions();
        ASSERT_TRUE(run("rm -rf '" + desk.home + "/.local' '" + crash + "'* '" + home +
                        "/logind' && find /run/user/" + desk.uid + " /run/user/" + other.uid +
                        " -mindepth 1 -delete"));
        const std::string runtime = "/run/user/" + desk.uid;
        const std::string deskSession = "vyx" + std::to_string(::getpid()) + "d" + std::to_string(number);
        const std::string otherSession = "vyx" + std::to_string(::getpid()) + "o" + std::to_string(number);

        // The other user's session on their display, with its cookie where gdm keeps it.
        const std::string otherCookie = "/run/user/" + other.uid + "/gdm/Xauthority";
        ASSERT_TRUE(placeCookie(other, "other", otherCookie));
        const pid_t otherLeader =
            sessionProcess("0", {"DISPLAY=" + other.display, "XAUTHORITY=" + otherCookie});
        const pid_t otherProcess =
            sessionProcess(other.uid, {"DISPLAY=" + other.display, "XAUTHORITY=" + otherCookie});
        ASSERT_GT(otherLeader, 0);
        ASSERT_GT(otherProcess, 0);
        ASSERT_TRUE(placeInSession(otherLeader, other.uid, otherSession));
        ASSERT_TRUE(placeInSession(otherProcess, other.uid, otherSession));
        // A process of the desktop user in a session of theirs elsewhere (a remote login) that can
        // reach the other user's display: started first, so it comes first among the user's processes.
        const std::string strayCookie = runtime + "/stray/Xauthority";
        ASSERT_TRUE(placeCookie(desk, "other", strayCookie));
        const pid_t stray =
            sessionProcess(desk.uid, {"DISPLAY=" + other.display, "XAUTHORITY=" + strayCookie});
        ASSERT_GT(stray, 0);
        ASSERT_TRUE(placeInSession(stray, desk.uid, deskSession + "r"));

        // The desktop user's session, led by a root process that knows the other user's display.
        const pid_t leader = sessionProcess("0", {"DISPLAY=" + other.display, "XAUTHORITY=" + otherCookie});
        ASSERT_GT(leader, 0);
        ASSERT_TRUE(placeInSession(leader, desk.uid, deskSession));
        std::vector<std::string> named = {"XDG_RUNTIME_DIR=" + runtime};
        if (*c.authority != '\0') {
            const std::string cookie = runtime + "/" + c.authority;
            ASSERT_TRUE(placeCookie(desk, "desk", cookie));
            named.push_back("DISPLAY=" + desk.display);
            named.push_back("XAUTHORITY=" + cookie);
        }
        if (c.waylandNamed) {
            // A compositor's socket left behind: nothing takes a connection there.
            const std::string socketPath = runtime + "/wayland-0";
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            socketPath.copy(address.sun_path, socketPath.size());
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            ::close(fd);
            ASSERT_TRUE(run("chown " + desk.name + " '" + socketPath + "'"));
            named.push_back("WAYLAND_DISPLAY=wayland-0");
        }
        const pid_t userProcess = sessionProcess(
            desk.uid,
            c.source == Source::SessionProcess ? named : std::vector<std::string>{"HOME=" + desk.home});
        ASSERT_GT(userProcess, 0);
        ASSERT_TRUE(placeInSession(userProcess, desk.uid, deskSession));
        if (c.source == Source::ServiceManager) {
            // The user's bus, and on it a stand-in of the user's service manager with the environment.
            const std::string bus = "unix:path=" + runtime + "/bus";
            ASSERT_GT(startAs(desk.uid, {"HOME=" + desk.home},
                              {"dbus-daemon", "--session", "--nofork", "--address=" + bus}, "dbus-daemon"),
                      0);
            ASSERT_TRUE(waitFor([&] { return exists(runtime + "/bus"); }, 30));
            const std::string templateCopy = desk.home + "/user_service_manager.py";
            ASSERT_TRUE(run("cp '" + std::string(VEY_TEST_SOURCE_DIR) +
                            "/tests/crashreporter/e2e/standins/user_service_manager.py' '" + templateCopy +
                            "' && chown " + desk.name + " '" + templateCopy + "'"));
            std::string environment = "{\"Environment\": [";
            for (size_t i = 0; i < named.size(); ++i) {
                environment += (i > 0 ? ", \"" : "\"") + named[i] + "\"";
            }
            environment += "]}";
            const std::vector<std::string> onBus = {"HOME=" + desk.home, "DBUS_SESSION_BUS_ADDRESS=" + bus};
            ASSERT_GT(startAs(desk.uid, onBus,
                              {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", templateCopy, "-p",
                               environment},
                              "python3"),
                      0);
            const std::string ask = "setpriv --reuid=" + desk.uid + " --regid=" + desk.uid +
                                    " --clear-groups env -i DBUS_SESSION_BUS_ADDRESS=" + bus +
                                    " dbus-send --session --print-reply --dest=org.freedesktop.systemd1 "
                                    "/org/freedesktop/systemd1 org.freedesktop.DBus.Properties.Get "
                                    "string:org.freedesktop.systemd1.Manager string:Environment";
            ASSERT_TRUE(waitFor([&] { return run(ask); }, 60)) << "the stand-in manager did not come up";
        }

        // logind's records: seat0's active session is the desktop user's.
        const std::string logind = home + "/logind";
        ASSERT_TRUE(run("mkdir -p '" + logind + "/seats' '" + logind + "/sessions' '" + logind + "/users'"));
        writeFile(logind + "/seats/seat0",
                  "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=" + deskSession +
                      "\nACTIVE_UID=" + desk.uid + "\nSESSIONS=" + deskSession + " " + otherSession +
                      "\nUIDS=" + desk.uid + " " + other.uid + "\n");
        const auto sessionFile = [&](const UserAtDisplay& at, const std::string& name,
                                     const std::string& type, bool active, const std::string& display,
                                     pid_t sessionLeader) {
            writeFile(logind + "/sessions/" + name,
                      "# This is private data. Do not parse.\nUID=" + at.uid + "\nUSER=" + at.name +
                          "\nACTIVE=" + (active ? "1" : "0") + "\nIS_DISPLAY=" + (active ? "1" : "0") +
                          "\nSTATE=" + (active ? "active" : "online") + "\nREMOTE=0\nTYPE=" + type +
                          "\nORIGINAL_TYPE=" + type + "\nCLASS=user\nSCOPE=session-" + name +
                          ".scope\nSEAT=seat0\n" + (display.empty() ? "" : "DISPLAY=" + display + "\n") +
                          "SERVICE=gdm-password\nLEADER=" + std::to_string(sessionLeader) + "\n");
            writeFile(logind + "/users/" + at.uid, "NAME=" + at.name +
                                                       "\nSTATE=" + (active ? "active" : "online") +
                                                       "\nRUNTIME=/run/user/" + at.uid + "\nDISPLAY=" + name +
                                                       "\nSESSIONS=" + name + "\nSEATS=seat0\n");
        };
        sessionFile(desk, deskSession, c.type, true, c.displayRecorded ? desk.display : "", leader);
        sessionFile(other, otherSession, "x11", false, other.display, otherLeader);

        const std::string script = "mount -t tmpfs -o mode=0755 vyxlogind /run/systemd || exit 70; "
                                   "cp -R \"$1\"/. /run/systemd/ || exit 71; exec \"$2\"";
        const pid_t crashing =
            spawn("/usr/bin/unshare",
                  {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", logind,
                   sPrograms + "/CrashingProgram"},
                  true,
                  {"CRASHING_PROGRAM_SECRET=1", "CRASHING_PROGRAM_LOGIND=1",
                   "DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY=", "CRASHING_PROGRAM_DESKTOP_DISPLAY="});
        ASSERT_GT(crashing, 0);
        const int status = finish(crashing, 120);
        const std::string rootLog = readFile(crash + "CrashingProgram.log");
        EXPECT_TRUE(WIFSIGNALED(status)) << status << readFile(home + "/output.txt") << rootLog;

        if (c.shown) {
            pid_t reporter = -1;
            waitFor(
                [&] {
                    const std::vector<pid_t> found = childrenNamed("Cindral");
                    reporter = found.empty() ? -1 : found.front();
                    return reporter > 0;
                },
                60);
            ASSERT_GT(reporter, 0) << rootLog;
            started.push_back(reporter);
            EXPECT_EQ(ownerOf(reporter), desk.uid);
            const std::string environment = readFile("/proc/" + std::to_string(reporter) + "/environ");
            EXPECT_EQ(environment.find("WAYLAND_DISPLAY="), std::string::npos)
                << "told to use a compositor that does not answer";
            EXPECT_NE(environment.find(std::string("QT_QPA_PLATFORM=xcb") + '\0'), std::string::npos);
            std::string shown;
            EXPECT_TRUE(waitFor(
                [&] {
                    shown = reporterWindowsOn(desk);
                    return !shown.empty() && shown[0] != '<';
                },
                90))
                << shown << readFile(desk.home + userLogs + "Cindral.log");
            ::kill(reporter, SIGKILL);
            int ended = 0;
            ::waitpid(reporter, &ended, 0);
            started.pop_back();
        } else {
            EXPECT_NE(
                rootLog.find("No display of the desktop user is known: the crash report waits in that user's "
                             "log folder, and no crash reporter is started."),
                std::string::npos)
                << rootLog;
            EXPECT_TRUE(childrenNamed("Cindral").empty());
            EXPECT_EQ(reporterWindowsOn(desk), "");
        }
        EXPECT_EQ(reporterWindowsOn(other), "") << "shown on the other user's display";
        // The other user never gets anything of root's.
        EXPECT_EQ(walk(other.home).size(), 1u) << "the other user's home was written to";
    }
}

// Started with no display it can use, the reporter says so in one line and ends with its own
// exit value, keeping the hand-over file for a run that can show it; it never crashes itself.
TEST_F(CrashReporterEndToEnd, WithoutAUsableDisplayTheReporterEndsAndKeepsTheHandOver) {
    vyx::test::XvfbServer locked;
    const std::string authority = home + "/locked.auth";
    ASSERT_TRUE(vyx::test::writeAuthority(authority, randomCookie()));
    const std::string lockedDisplay = locked.start("640x480x24", authority);
    ASSERT_FALSE(lockedDisplay.empty());
    vyx::services::exception::crashReporterData wire;
    wire.crashingAppPath = sPrograms + "/Ghost";
    wire.crashReportPath = crash + "Ghost.txt";
    wire.crashingAppLogFilePath = crash + "Ghost.log";
    wire.appVersion = wire.buildSignature = "1.2.3.4";
    writeFile(crash + "Ghost.txt", "Ghost crashed at 0x10\n");
    // X authority files it must not read: a device that never ends, a FIFO nobody writes to, a file
    // larger than any authority file and another user's file.
    const std::string fifo = home + "/authority.fifo";
    const std::string huge = home + "/huge.auth";
    const std::string others = home + "/others.auth";
    ASSERT_TRUE(run("rm -f '" + fifo + "' && mkfifo '" + fifo + "'"));
    writeFile(huge, std::string((64u << 10) + 1, 'x'));
    writeFile(others, readFile(authority));
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    }
    const std::string shownDisplay = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    struct Case {
        const char* label;
        std::vector<std::string> env;
        std::string why; // in the line
    };
    std::vector<Case> cases = {
        {"no display named", {"DISPLAY="}, "no X display is named"},
        {"a display that lets it not in", {"DISPLAY=" + lockedDisplay}, "cannot be opened"},
        {"a device as its X authority",
         {"DISPLAY=" + shownDisplay, "XAUTHORITY=/dev/zero"},
         "the X authority file '/dev/zero' is not a regular file"},
        {"a FIFO as its X authority",
         {"DISPLAY=" + shownDisplay, "XAUTHORITY=" + fifo},
         "' is not a regular file"},
        {"a huge X authority", {"DISPLAY=" + shownDisplay, "XAUTHORITY=" + huge}, "' is larger than 64 KiB"},
    };
    if (asRoot) {
        cases.push_back({"another user's X authority",
                         {"DISPLAY=" + shownDisplay, "XAUTHORITY=" + others},
                         "' is not this user's"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(run("rm -f '" + crash + "Cindral'*"));
        const std::string handOver = crash + "temp14.tmp";
        ASSERT_TRUE(wire.writeToFile(handOver));
        const pid_t reporter = spawn(sPrograms + "/Cindral", {handOver}, false, c.env);
        ASSERT_GT(reporter, 0);
        // Its start-up alone takes many seconds under the sanitizers on a busy machine.
        const int status = finish(reporter, 150);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
            << status << readFile(home + "/output.txt");
        const std::string text = log();
        size_t lines = 0;
        for (size_t at = text.find("No display to show the crash report on: "); at != std::string::npos;
             at = text.find("No display to show the crash report on: ", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        EXPECT_NE(text.find("The hand-over file is kept."), std::string::npos) << text;
        EXPECT_TRUE(exists(handOver)) << "the hand-over file was taken";
        EXPECT_TRUE(findInCrashFolder("Cindral", ".txt").empty()) << "the reporter crashed itself";
        EXPECT_TRUE(findInCrashFolder("Cindral", ".mdmp").empty()) << "the reporter crashed itself";
    }
}

} // namespace
