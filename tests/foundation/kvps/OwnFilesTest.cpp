/*
 * Checks on a real file system how settings files are saved and read: the permission bits at each
 * step of a save, what a killed saver leaves behind, and how links, FIFOs and folders of another
 * owner are treated. The fixture makes an owner-only folder, and the tests compare a map of file
 * names and mode bits with the one expected. A step observer lets a test look at the folder, or
 * kill the process, in the middle of a save. The observers capture nothing and work on globals and
 * a static, and the fixture removes them after each test.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/kvps/KVPs.h"
#include "foundation/util/OwnFiles.h"

namespace {

using vyx::foundation::ReadFileResult;
using vyx::foundation::SaveFileResult;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Name -> permission bits of every entry in `dir` (links not followed).
std::map<std::string, unsigned> modes(const std::string& dir) {
    std::map<std::string, unsigned> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        // A folder that cannot be opened looks the same as an empty one, so a caller that expects
        // files has to check for them.
        return out;
    }
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        struct stat st {};
        if (name != "." && name != ".." && lstat((dir + "/" + name).c_str(), &st) == 0) {
            // 0xffff lies outside what the mask 07777 can yield, so a link fails a comparison with
            // any real mode.
            out[name] = S_ISLNK(st.st_mode) ? 0xffff : (st.st_mode & 07777);
        }
    }
    closedir(d);
    return out;
}

class OwnFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ownfiles-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        secret = dir + "/secret";
        ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
        path = secret + "/cookie.ini";
    }
    void TearDown() override {
        // The observer is process-wide state. Left in place, it would also run during the saves of
        // later tests.
        vyx::foundation::setSaveStepObserver(nullptr);
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    vyx::KVPs credential() {
        vyx::KVPs values;
        values.set("remember", "credential-value");
        return values;
    }
    std::string dir;
    std::string secret;
    std::string path;
};

// One snapshot of the folder for each step of a save, in the order the steps were reported.
std::vector<std::map<std::string, unsigned>> gSeen;
// The step at which the forked child kills itself. It is set before the fork, so the child has its
// own copy.
std::string gKillAt;

TEST_F(OwnFiles, EveryFileOfASaveIsOwnerOnlyAtEveryStep) {
    // An older version left the file readable by others: the save replaces it with an owner-only one.
    { std::ofstream(path) << "old=1"; }
    // The mode given to a new file depends on the umask, so 0644 is set explicitly.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    static std::string watched;
    watched = secret;
    gSeen.clear();
    vyx::foundation::setSaveStepObserver(
        [](const char*, const std::string&) { gSeen.push_back(modes(watched)); });
    ASSERT_TRUE(vyx::saveKVPsToIniFile(path, credential(), "="));
    // The steps are created, written and renamed. Snapshots 0 and 1 come before the rename, when
    // cookie.ini is still the old 0644 file, while any other name in them is the temporary and
    // must already be 0600.
    ASSERT_EQ(gSeen.size(), 3u);
    for (size_t step = 0; step < gSeen.size(); ++step) {
        for (const auto& [name, mode] : gSeen[step]) {
            if (name == "cookie.ini" && step < 2) {
                continue; // the old file, until the new one replaces it
            }
            EXPECT_EQ(mode, 0600u) << "step " << step << ": " << name;
        }
    }
    EXPECT_EQ(modes(secret), (std::map<std::string, unsigned>{{"cookie.ini", 0600u}}));
    EXPECT_EQ(readAll(path), "remember=credential-value");
}

TEST_F(OwnFiles, AKillAtAnyStepLeavesNothingReadableAndStartUpCleansUp) {
    for (const char* step : {"created", "written", "renamed"}) {
        SCOPED_TRACE(step);
        // The star stands outside the quotes so that the shell expands it.
        ASSERT_EQ(std::system(("rm -f '" + secret + "'/*").c_str()), 0);
        gKillAt = step;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            vyx::foundation::setSaveStepObserver([](const char* at, const std::string&) {
                if (gKillAt == at) {
                    raise(SIGKILL);
                }
            });
            (void)vyx::foundation::saveOwnerOnlyFile(path, "remember=credential-value");
            // Reached only when the observer never fired; the parent then sees a normal exit and
            // the test fails. _exit keeps the child from running the exit handlers and flushing
            // the buffers it copied from the test program.
            _exit(0);
        }
        int status = 0;
        // Waiting also reaps the child. Until then it would remain as a zombie whose process id
        // still exists, and its temporary would not yet belong to a process that is gone.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        const auto left = modes(secret);
        ASSERT_FALSE(left.empty());
        for (const auto& [name, mode] : left) {
            EXPECT_EQ(mode, 0600u) << name;
        }
        // The next start removes what the killed saver left beside the file.
        EXPECT_EQ(vyx::foundation::removeStaleTemporaries(path), std::string(step) == "renamed" ? 0u : 1u);
        // After a kill before the rename the folder is now empty and the loop has nothing to
        // check. After "renamed" the temporary has already become cookie.ini, so nothing was
        // removed and that file stays.
        for (const auto& [name, mode] : modes(secret)) {
            EXPECT_EQ(name, "cookie.ini");
        }
    }
}

TEST_F(OwnFiles, APlantedLinkIsReplacedNeverFollowed) {
    const std::string target = dir + "/victim";
    // The second name is the one this process gives its temporary, the file name followed by .tmp
    // and the process id, so the link waits where the saver first writes.
    const std::vector<std::string> names = {"cookie.ini", "cookie.ini.tmp" + std::to_string(getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(std::system(("rm -f '" + secret + "'/*").c_str()), 0);
        { std::ofstream(target) << "victim's"; }
        ASSERT_EQ(symlink(target.c_str(), (secret + "/" + name).c_str()), 0);
        ASSERT_TRUE(vyx::saveKVPsToIniFile(path, credential(), "="));
        EXPECT_EQ(readAll(target), "victim's");
        // A link still in place would show as 0xffff, so this also proves that a regular file took
        // its name.
        EXPECT_EQ(modes(secret), (std::map<std::string, unsigned>{{"cookie.ini", 0600u}}));
    }
}

// Only a folder of ours: others may not write in it (taken away when a loose umask made it so), and
// someone else's folder is refused.
// Only in a folder of ours, whose mode is the user's and stays as it is; the file gets exactly the
// access asked for whatever the umask: settings and cookies 0600, machine settings 0644.
TEST_F(OwnFiles, SavesOnlyInAFolderOfOursAndNeverChangesItsMode) {
    struct Case {
        const char* name;
        unsigned mode;
        bool ours;
        SaveFileResult expected;
    };
    std::vector<Case> cases = {
        {"private", 0700, true, SaveFileResult::Saved},
        {"shared with the group", 02775, true, SaveFileResult::Saved},
        {"open to all, sticky", 01777, true, SaveFileResult::Saved},
        {"open to all", 0777, true, SaveFileResult::Saved},
    };
    // Giving a folder to another user needs root, so the cases that must be refused are added only
    // then.
    if (geteuid() == 0) {
        cases.push_back({"someone else's", 0755, false, SaveFileResult::UnsafeFolder});
        cases.push_back({"someone else's, open to all", 01777, false, SaveFileResult::UnsafeFolder});
    }
    const struct {
        vyx::foundation::FileAccess access;
        unsigned fileMode;
    } accesses[] = {{vyx::foundation::FileAccess::OwnerOnly, 0600u},
                    {vyx::foundation::FileAccess::EveryoneReads, 0644u}};
    // With this umask a file created as 0644 would end up 0600. Seeing 0644 below shows that the
    // saver sets the mode itself.
    const mode_t oldMask = umask(077);
    for (const auto& access : accesses) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", file " + std::to_string(access.fileMode));
            // The mode is appended in decimal, 384 for 0600 and 420 for 0644, which keeps the
            // folders of the two passes apart.
            const std::string folder = dir + "/" + c.name + std::to_string(access.fileMode);
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            // mkdir filters its mode through the umask, so the wanted bits are set in a second
            // step.
            ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
            if (!c.ours) {
                ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
                // Changing the owner may clear mode bits, so they are set once more.
                ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
            }
            EXPECT_EQ(vyx::foundation::saveFile(folder + "/settings.ini", "k=x", access.access), c.expected);
            // Twice: replacing a file of the other access gives the access asked for now.
            EXPECT_EQ(vyx::foundation::saveFile(folder + "/settings.ini", "k=y", access.access), c.expected);
            struct stat st {};
            ASSERT_EQ(stat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            const auto files = modes(folder);
            if (c.expected == SaveFileResult::Saved) {
                EXPECT_EQ(files, (std::map<std::string, unsigned>{{"settings.ini", access.fileMode}}));
                EXPECT_EQ(readAll(folder + "/settings.ini"), "k=y");
            } else {
                // A refused save must not leave a temporary behind either.
                EXPECT_TRUE(files.empty());
            }
        }
    }
    // The umask belongs to the whole process and would otherwise affect the tests that follow.
    umask(oldMask);
}

TEST_F(OwnFiles, ReadsOnlyRegularFilesOfASaneSize) {
    { std::ofstream(dir + "/plain") << "a=1"; }
    { std::ofstream(dir + "/big") << std::string(2048, 'x'); }
    ASSERT_EQ(symlink((dir + "/plain").c_str(), (dir + "/link").c_str()), 0);
    // Nobody writes to this FIFO, so a reader that opened it in the usual blocking way would hang
    // here instead of returning NotRegular.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
    const std::vector<std::pair<std::string, ReadFileResult>> cases = {
        {"plain", ReadFileResult::Read},        {"missing", ReadFileResult::Missing},
        {"link", ReadFileResult::NotRegular},   {"fifo", ReadFileResult::NotRegular},
        {"folder", ReadFileResult::NotRegular}, {"big", ReadFileResult::TooLarge},
    };
    for (const auto& [name, expected] : cases) {
        // The old content shows that the reader empties the text whenever it does not return Read.
        // The link is refused although it points to plain, which is readable, and big has 2048
        // bytes against a limit of 1024.
        std::string text = "stale";
        EXPECT_EQ(vyx::foundation::readRegularFile(dir + "/" + name, 1024, text), expected) << name;
        EXPECT_EQ(text, expected == ReadFileResult::Read ? "a=1" : "") << name;
    }
    // Settings readers go the same way: a FIFO in place of a settings file reads as missing.
    vyx::KVPs values;
    EXPECT_FALSE(vyx::foundation::loadKeyValueFile(dir + "/fifo", values, "="));
    EXPECT_FALSE(vyx::foundation::loadKeyValueFile(dir + "/link", values, "="));
    EXPECT_TRUE(values.empty());
}

TEST_F(OwnFiles, StaleTemporariesOfSaversThatAreGoneAreRemoved) {
    // A child that has ended and been reaped supplies a process id that no longer belongs to a
    // running process.
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // Each name misses one condition for removal: the saved file itself, a temporary whose process
    // still runs (the parent), a suffix that is not a number, and a temporary of another file.
    const std::vector<std::string> kept = {"cookie.ini", "cookie.ini.tmp" + std::to_string(getppid()),
                                           "cookie.ini.tmpx1", "other.ini.tmp" + std::to_string(gone)};
    for (const std::string& name : kept) {
        std::ofstream(secret + "/" + name) << "k";
    }
    std::ofstream(secret + "/cookie.ini.tmp" + std::to_string(gone)) << "stale";
    EXPECT_EQ(vyx::foundation::removeStaleTemporaries(path), 1u);
    std::vector<std::string> left;
    for (const auto& [name, mode] : modes(secret)) {
        left.push_back(name);
    }
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    // The map behind modes() yields names in sorted order, so the expected names are sorted as
    // well.
    EXPECT_EQ(left, expected);
}

} // namespace
