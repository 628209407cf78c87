/*
 * Checks the folder lookups against a throwaway tree under /tmp. The fixture aims XDG_DATA_HOME,
 * the app table and the registry store at that tree before each test, and a recording logger
 * collects what the lookups report. Tests then make folders with chosen modes, owners and links,
 * and compare both the returned path and what was really created on disk. Those settings are
 * shared by the whole process, so a test that changes one more, such as TMPDIR, has to put it
 * back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"
#include "foundation/paths/AppTable.h"
#include "foundation/paths/KnownFolders.h"
#include "foundation/system/RegistryUtils.h"
#include "support/RecordingLogger.h"

namespace {

using namespace vyx::foundation;

// Each program has an executable name, which callers ask for, and an id, which serves as its
// folder name in a build tree. CompanionProgramFolders depends on these exact pairs.
AppTable companionTable() {
    AppTable t;
    t.desktopExe = "Lumora.exe";
    t.desktopProductName = "Lumora";
    t.desktopId = "desktop";
    t.backgroundServiceExe = "Brevik.exe";
    t.backgroundServiceId = "backgroundService";
    t.launcherExe = "Moravel.exe";
    t.launcherId = "launcher";
    t.launchHelperExe = "Tavish.exe";
    t.launchHelperId = "launchHelper";
    t.ketterbyExe = "Ketterby.exe";
    t.ketterbyId = "ketterby";
    t.crashReporterExe = "Cindral.exe";
    t.crashReporterId = "crashReporter";
    t.destagerExe = "Quillon.exe";
    t.destagerId = "Destager";
    t.desktopExe32 = "impostor32\\Lumora.exe";
    t.clientRegistryKey = "Software\\Veyland\\Lumora";
    t.clientPathValue = "ClientPath";
    t.launcherPathValue = "LauncherAppPath";
    t.ketterbyPathValue = "KetterbyPath";
    t.binFolder = "bin";
    t.logsFolder = "Logs";
    return t;
}

// stat follows links, so a link to a folder counts as a folder; a missing path gives false.
bool isDir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class AppFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array: mkdtemp replaces the six X's in place. The new folder has mode
        // 0700.
        char tmpl[] = "/tmp/folders-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        setAppTable(companionTable());
        // The file does not exist yet, so lookups start out with no registered client until a test
        // writes one.
        vyx::RegistryUtils::setStorePath(dir + "/registry.ini");
    }
    void TearDown() override {
        // Reset before the tree is deleted, so that nothing later in the process keeps a path into
        // a removed folder.
        vyx::RegistryUtils::setStorePath("");
        setDevFolderRoot("");
        unsetenv("XDG_DATA_HOME");
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    std::string dir;
    vyx::test::RecordingLogger logger;
};

TEST_F(AppFolders, ProductFolders) {
    // The last argument asks for the folder to be made. Only the folder is made from it; "a.log"
    // is just appended to the returned path.
    const std::string logs = getProductDataPath(kFolderLocalAppData, "Logs", "a.log", true);
    EXPECT_EQ(logs, dir + "/data/Veyland/Lumora/Logs/a.log");
    EXPECT_TRUE(isDir(dir + "/data/Veyland/Lumora/Logs"));
    EXPECT_EQ(getProductDataPath(kFolderLocalAppData, "", "f", false), dir + "/data/Veyland/Lumora/f");
    // "x/" and "x" both end up with exactly one slash before the file name, and a null file name
    // leaves the path ending in that slash.
    EXPECT_EQ(getSpecialPath(kFolderLocalAppData, "x/", "f", false), dir + "/data/x/f");
    EXPECT_EQ(getSpecialPath(kFolderLocalAppData, "x", nullptr, false), dir + "/data/x/");
    EXPECT_EQ(getLocalAppDataPath("cookie.ini"), dir + "/data/Veyland/Lumora/cookie.ini");
    EXPECT_EQ(getLogFolderPath(""), dir + "/data/Veyland/Lumora/Logs/");
    EXPECT_EQ(getProgramDataPath("", "machine.ini"), "/var/lib/Veyland/Lumora/machine.ini");
    // Set after the fixture has run, so this also shows that the variable is read at the time of
    // the call.
    setenv("TMPDIR", dir.c_str(), 1);
    EXPECT_EQ(getSpecialPath(kFolderTemp, "sub", "t.txt", true), dir + "/sub/t.txt");
    EXPECT_TRUE(isDir(dir + "/sub"));
    unsetenv("TMPDIR");
    EXPECT_TRUE(logger.records().empty());

    // The two failures are worded differently: 0 is reported as a specialDirectory, while 30 is
    // reported as a knownFolder in hexadecimal, 1e (16 + 14).
    EXPECT_EQ(getSpecialPath(0, nullptr, nullptr, false), "");
    EXPECT_EQ(getSpecialPath(30, nullptr, "f", false), "");
    ASSERT_EQ(logger.records().size(), 2u);
    EXPECT_EQ(logger.records()[0].message,
              "There was a problem getting the directory location for specialDirectory=0");
    EXPECT_EQ(logger.records()[1].message,
              "There was a problem getting the directory location for knownFolder=1e");
    EXPECT_EQ(logger.records()[1].severity, vyx::ILogger::Error);
}

// Root's log and crash folder: used (and made) only where every folder on the way, and on the way
// that a link leads, is root's and not writable by others; nothing is made before that is known.
TEST_F(AppFolders, RootsLogFolderOnlyWhereOnlyRootCanWrite) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand folders to another user";
    }
    // mkdtemp left the folder at 0700; 0755 opens it for reading while still letting nobody but
    // root write, so the cases below differ only in the folders under it.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // mkdir's mode is cut by the umask (0775 becomes 0755 under 022), hence the chmod. A failed
    // ASSERT here leaves only the lambda, not the test.
    const auto make = [&](const std::string& path, mode_t mode, uid_t owner) {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
    };
    make(dir + "/root", 0755, 0);
    make(dir + "/users", 0755, 65534);
    make(dir + "/group", 0775, 0);
    make(dir + "/sticky", 01777, 0);
    make(dir + "/sticky/root", 0700, 0);
    // Root's own folder, but inside one that user 65534 owns and could therefore rename or
    // replace.
    make(dir + "/users/rootinside", 0755, 0);
    ASSERT_EQ(symlink((dir + "/users/rootinside").c_str(), (dir + "/root/link").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/root").c_str(), (dir + "/users/link").c_str()), 0);
    // lchown changes the link itself; chown would follow it and hand the "root" folder to the
    // other user.
    ASSERT_EQ(lchown((dir + "/users/link").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink((dir + "/sticky/root").c_str(), (dir + "/root/fine").c_str()), 0);

    // A sticky folder may be passed through when root's folder already stands in it, but not to
    // make a new one there: "/sticky/root/Logs" is used and "/sticky/Logs" is not. Links are
    // judged by both ends: "/root/fine" leads to a good folder, "/root/link" leads into "users",
    // and "/users/link" has a good target but lies in a bad place.
    const struct {
        std::string path;
        bool used;
    } cases[] = {
        {dir + "/root/a/b/Logs", true},          {dir + "/sticky/root/Logs", true},
        {dir + "/root/fine/Logs", true},         {dir + "/sticky/Logs", false},
        {dir + "/users/a/Logs", false},          {dir + "/group/a/Logs", false},
        {dir + "/root/link/Logs", false},        {dir + "/users/link/Logs", false},
        {dir + "/users/rootinside/Logs", false}, {"relative/Logs", false},
        {dir + "/root/../users/Logs", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        EXPECT_EQ(makeRootOnlyFolder(c.path, why), c.used) << why;
        EXPECT_EQ(isDir(c.path), c.used);
        // The reason is filled in exactly when the folder is refused.
        EXPECT_EQ(why.empty(), c.used) << why;
        if (c.used) {
            struct stat st {};
            // lstat, so that a link standing in place of the folder would show its own mode and
            // fail the check.
            ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, 0u);
        }
    }
    // Nothing was made in the folders that others could change.
    for (const char* untouched : {"/users/rootinside", "/group"}) {
        EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + untouched + "')\"").c_str()), 0) << untouched;
    }
    // "users" and "sticky" hold entries made above, so the emptiness check cannot be used for
    // them.
    EXPECT_FALSE(isDir(dir + "/users/a"));
    EXPECT_FALSE(isDir(dir + "/sticky/Logs"));

    // As root, the log folder of an environment that points at such a folder is not that folder.
    setenv("XDG_DATA_HOME", (dir + "/users/data").c_str(), 1);
    const std::string logs = getLogFolderPath("");
    // rfind with position 0 can match only at the start, so 0 would mean the log path still lies
    // under the test's tree.
    EXPECT_NE(logs.rfind(dir + "/", 0), 0u) << logs;
    EXPECT_FALSE(isDir(dir + "/users/data"));
}

TEST_F(AppFolders, SmallLookups) {
    EXPECT_EQ(getCrashReporterExeName(), "Cindral.exe");
    // The extension starts at the last dot after the last separator of either kind; in "a.d/b" the
    // dot belongs to the folder, so there is none.
    EXPECT_EQ(getFileExtension("qrc:/a/b.c.js"), ".js");
    EXPECT_EQ(getFileExtension("a.d/b"), "");
    EXPECT_EQ(getFileExtension("C:\\x\\y.txt"), ".txt");
    // Case and a missing ".exe" on either side are ignored, but the rest must match whole:
    // "Cindral2" is no match for "Cindral".
    EXPECT_TRUE(sameProgramName("Cindral.exe", "cindral"));
    EXPECT_TRUE(sameProgramName("Cindral", "CINDRAL.EXE"));
    EXPECT_FALSE(sameProgramName("Cindral.exe", "Cindral2"));
}

TEST_F(AppFolders, DeveloperFolderMustBeAbsoluteAndRootOnly) {
    setDevFolderRoot("relative/dev/");
    EXPECT_EQ(getDevFolder("override.cfg"), "");
    ASSERT_EQ(logger.records().size(), 1u);
    EXPECT_EQ(logger.records()[0].severity, vyx::ILogger::Warn);

    const std::string dev = dir + "/LumoraDev";
    ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    setDevFolderRoot(dev + "/");
    // An ordinary user owns the folders made here, so the rule that they be root's refuses them
    // whatever their mode.
    if (geteuid() == 0) {
        EXPECT_EQ(getDevFolder("override.cfg"), dev + "/override.cfg");
        EXPECT_EQ(getDevFolder("a/b.toml"), dev + "/a/b.toml");
    } else {
        EXPECT_EQ(getDevFolder("override.cfg"), "");
    }
    // Modes change without setting the root again, so the check has to run on each lookup. Each
    // mode is restored before the next is loosened, which leaves one cause per refusal.
    ASSERT_EQ(chmod(dev.c_str(), 0777), 0);
    EXPECT_EQ(getDevFolder("override.cfg"), "");
    ASSERT_EQ(chmod(dev.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(getDevFolder("override.cfg"), "") << "a writable folder above counts as well";
    setDevFolderRoot(dir + "/missing/");
    EXPECT_EQ(getDevFolder("override.cfg"), "");
}

TEST_F(AppFolders, CompanionProgramFolders) {
    struct Case {
        std::string self;
        std::string asked;
        std::string expected;
    };
    // Beside an installed client the answer is the program's own folder. From "Destager" it is
    // "Lumora" two levels up: /srv/X/Destager becomes /srv/Lumora. In a build tree the id is
    // swapped, crashReporter for backgroundService, but only when the program lies in "bin".
    // "Quillon.exe" is in the table and still has no folder here.
    const std::vector<Case> cases = {
        {"/srv/Games/Lumora/Portavo", "Brevik.exe", "/srv/Games/Lumora/"},
        {"/srv/Games/Lumora/Portavo", "lumora.exe", "/srv/Games/Lumora/"},
        {"/srv/X/Destager/Portavo", "Cindral.exe", "/srv/Lumora/"},
        {"/src/crashReporter/release/bin/Cindral", "Brevik.exe", "/src/backgroundService/release/bin/"},
        {"/src/crashReporter/release/bin/Cindral", "Tavish", "/src/launchHelper/release/bin/"},
        {"/src/crashReporter/release/other/Cindral", "Brevik.exe", ""},
        {"/srv/Games/Lumora/Portavo", "Quillon.exe", ""},
        {"/srv/Games/Lumora/Portavo", "notepad.exe", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::appDirectoryFor(c.asked, c.self), c.expected) << c.self << " " << c.asked;
    }

    // Installed client: the registered paths win over the folder names.
    {
        // The inner scope closes the stream, so the text is on disk before the lookup reads it.
        std::ofstream out(dir + "/registry.ini");
        out << "[HKEY_LOCAL_MACHINE\\Software\\Veyland\\Lumora]\n"
               "ClientPath=/opt/Lumora/Lumora\n"
               "LauncherAppPath=/opt/Launcher/bin/Moravel\n";
    }
    // The mode is set outright because a store that others can write is ignored, and the umask
    // could leave it so.
    ASSERT_EQ(chmod((dir + "/registry.ini").c_str(), 0644), 0);
    EXPECT_EQ(detail::appDirectoryFor("Cindral.exe", "/opt/Launcher/bin/Moravel"), "/opt/Lumora/");
    // Drops whatever the lookups above logged, so the count below covers one call.
    logger.clear();
    EXPECT_EQ(getAppDirectoryFor("nothing.exe"), "");
    ASSERT_EQ(logger.records().size(), 1u);
    EXPECT_EQ(logger.records()[0].severity, vyx::ILogger::Debug);
    EXPECT_EQ(logger.records()[0].message, "getAppDirectoryFor unsupported app name: nothing.exe");
}

} // namespace
