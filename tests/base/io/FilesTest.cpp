/*
 * Runs the file, directory, search, temporary-name and special-folder functions against a real
 * folder and checks the outcome on disk with the iotest helpers. The Files fixture gives each test
 * a published allocator and an empty folder of its own. Paths go in as char or char16_t strings,
 * and found names come back as UTF-16, which utf8 converts for comparison. Some tests change state
 * of the whole process, such as the working directory, environment variables or the default
 * allocator, and that state has to be restored before later tests rely on it.
 */
#include "IoTestSupport.h"

#include "base/io/File.h"
#include "base/io/IoText.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace Vey::IO;
using iotest::TempDir;

// Lets the tests compare and print names as plain std::string values.
std::string utf8(const std::u16string& s) {
    return detail::ToUtf8(s.c_str());
}

// A fresh fixture object is built for each test, so dir is created before SetUp and removed after
// the test body. Publishing in SetUp matters because one test below sets the default allocator to
// null.
class Files : public ::testing::Test {
protected:
    void SetUp() override { iotest::publishAllocator(); }
    TempDir dir;
};

TEST_F(Files, ExistenceSizeTimeRenameRemove) {
    const std::string a = dir / "a.txt";
    const std::string b = dir / "b.txt";
    iotest::writeFile(a, "12345");
    EXPECT_TRUE(File::Exists(a.c_str()));
    EXPECT_FALSE(File::Exists(dir.path().c_str())); // a directory is no file
    EXPECT_FALSE(File::Exists(""));
    EXPECT_EQ(File::GetSize(detail::ToUtf16(a.c_str()).c_str()), 5u);
    // All bits set marks a failed size query, which keeps it apart from an empty file, whose size
    // is 0.
    EXPECT_EQ(File::GetSize((dir / "none").c_str()), ~uint64_t(0));
    const int64_t now = time(nullptr);
    // The tolerance of five seconds absorbs slow runs and coarse file times.
    EXPECT_NEAR(double(File::GetTime(a.c_str(), File::kTimeTypeLastWrite)), double(now), 5.0);
    EXPECT_GT(File::GetTime(a.c_str(), File::kTimeTypeCreation), 0);
    // 3 is not an accepted time type here, and the answer is 0 rather than some other time of the
    // file.
    EXPECT_EQ(File::GetTime(a.c_str(), 3), 0);

    iotest::writeFile(b, "other");
    EXPECT_FALSE(File::Rename(a.c_str(), b.c_str(), false)); // both stay
    EXPECT_EQ(iotest::readFile(a), "12345");
    EXPECT_EQ(iotest::readFile(b), "other");
    EXPECT_TRUE(File::Rename(a.c_str(), b.c_str(), true));
    EXPECT_FALSE(iotest::exists(a));
    EXPECT_EQ(iotest::readFile(b), "12345");
    EXPECT_FALSE(File::Rename("", b.c_str(), true));
    // Backslashes are separators too.
    const std::string mixed = dir.path() + "\\b.txt";
    // The file was just renamed to b.txt, so this finds it only if the backslash is taken as a
    // separator.
    EXPECT_TRUE(File::Exists(mixed.c_str()));
    EXPECT_TRUE(File::Remove(mixed.c_str()));
    EXPECT_FALSE(File::Remove(b.c_str())); // a missing file is a failed removal
    EXPECT_FALSE(File::Remove(""));
    EXPECT_FALSE(File::Remove(dir.path().c_str()));
}

TEST_F(Files, CreateWalksPrefixes) {
    const std::string x = dir / "x";
    ASSERT_EQ(::mkdir(x.c_str(), 0755), 0);
    // x is there already, so the walk makes y and then z inside it, accepting both kinds of
    // separator in one path.
    EXPECT_TRUE(Directory::Create((x + "/y\\z").c_str()));
    EXPECT_TRUE(iotest::isDir(x + "/y/z"));
    EXPECT_TRUE(Directory::Create((x + "/y/z/").c_str())); // all there already
    EXPECT_TRUE(Directory::EnsureExists((x + "/y").c_str()));
    EXPECT_FALSE(Directory::EnsureExists(""));
    EXPECT_FALSE(Directory::Create(""));
    EXPECT_FALSE(Directory::Create("rel-missing/b")); // the first prefix is the whole of a/b
    EXPECT_FALSE(iotest::exists("rel-missing"));
    // A single relative name is made too, not reported as made.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory belongs to the whole process. It is put back below before the checks
    // go on, and the folder is looked up by its full path after that.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_TRUE(Directory::Create("single"));
    EXPECT_TRUE(Directory::Create("single"));
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(iotest::isDir(dir / "single"));
    // A file where a directory should be is a failure, not "already exists".
    iotest::writeFile(x + "/f", "");
    EXPECT_FALSE(Directory::Create((x + "/f").c_str()));
    EXPECT_FALSE(Directory::Create((x + "/f/g").c_str()));
}

TEST_F(Files, FailedCreateRemovesWhatItMade) {
    const std::string x = dir / "x";
    ASSERT_EQ(::mkdir(x.c_str(), 0755), 0);
    iotest::writeFile(x + "/file", "");
    // 100 three-byte characters: short in UTF-16 units, too long a name for the system.
    std::string tooLong;
    // Each character is one UTF-16 unit but three UTF-8 bytes, so the name has 100 units and 300
    // bytes. Linux file systems commonly stop at 255 bytes, so mkdir refuses it only after k and
    // k/l were made.
    for (int i = 0; i < 100; ++i) {
        tooLong += "\xe2\x82\xac";
    }
    EXPECT_FALSE(Directory::Create((x + "/k/l/" + tooLong + "/m").c_str()));
    // Both k and k/l were made by the failed call, so both have to go. Directories and files that
    // existed before, such as x and its file, must stay.
    EXPECT_FALSE(iotest::exists(x + "/k"));
    // A prefix beyond 254 units fails the same way.
    EXPECT_FALSE(Directory::Create((x + "/k/" + std::string(250, 'n') + "/z").c_str()));
    EXPECT_FALSE(iotest::exists(x + "/k"));
    EXPECT_TRUE(iotest::exists(x + "/file"));
}

TEST_F(Files, RecursiveRemovalStaysInsideTheTree) {
    const std::string root = dir / "tree";
    const std::string outside = dir / "outside";
    ASSERT_TRUE(Directory::Create((root + "/a/b").c_str()));
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    iotest::writeFile(outside + "/keep", "k");
    iotest::writeFile(root + "/a/b/f1", "1");
    iotest::writeFile(root + "/f2", "2");
    // The link inside the tree leads to a folder outside it. A removal that followed links would
    // delete keep.
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/a/link").c_str()), 0);
    EXPECT_FALSE(Directory::Remove(root.c_str(), false)); // not empty
    // The trailing separator must not change which folder is meant.
    EXPECT_TRUE(Directory::Remove((root + "/").c_str(), true));
    EXPECT_FALSE(iotest::exists(root));
    EXPECT_EQ(iotest::readFile(outside + "/keep"), "k"); // the link was removed, not followed
    EXPECT_FALSE(Directory::Remove("", true));
    // The path steps through ".." and ends in a backslash, yet still names the outside folder,
    // which is removed with its content.
    EXPECT_TRUE(Directory::Remove((outside + "/../outside\\").c_str(), true));
}

// Names are the system's bytes: one that is no UTF-8 is removed like any other.
TEST_F(Files, RecursiveRemovalTakesNamesThatAreNoUtf8) {
    const std::string root = dir / "tree";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    // 0x80 cannot start a UTF-8 character and 0xff never occurs in one. A walk that converted
    // names to UTF-16 and back could end up with different bytes and miss these entries, so both a
    // folder and its child carry such names.
    ASSERT_EQ(::mkdir((root + "/bad\x80-folder").c_str(), 0755), 0);
    iotest::writeFile(root + "/bad\x80-folder/inner\xff", "1");
    iotest::writeFile(root + "/\xfe\xff", "2");
    // The target does not exist and the name ends in an incomplete sequence. The link itself still
    // has to be removed, or the root would not be empty.
    ASSERT_EQ(::symlink("/nowhere", (root + "/link\xc3").c_str()), 0);
    EXPECT_TRUE(Directory::Remove(root.c_str(), true));
    EXPECT_FALSE(iotest::exists(root));
}

// A folder of the tree swapped for a link to another folder while the tree is being removed:
// the link goes, never what it points at.
TEST_F(Files, RecursiveRemovalNeverFollowsAFolderSwappedForALink) {
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    // The outcome depends on thread timing, so the race is repeated with new trees; the files
    // outside are written again for each round.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 50; ++i) {
            iotest::writeFile(outside + "/keep" + std::to_string(i), "k");
        }
        const std::string root = dir / ("tree" + std::to_string(round));
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        // A thousand files keep the removal busy long enough for the other thread to act while it
        // is still running.
        for (int i = 0; i < 1000; ++i) {
            iotest::writeFile(root + "/f" + std::to_string(i), "");
        }
        const std::string sub = root + "/sub";
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        iotest::writeFile(sub + "/inner", "");
        // As soon as the removal has begun, the folder becomes a link.
        std::thread swapper([&] {
            // Watches only f0 to f9. As soon as one of them is gone, the removal is known to have
            // started.
            const auto untouched = [&] {
                for (int f = 0; f < 10; ++f) {
                    if (!iotest::exists(root + "/f" + std::to_string(f))) {
                        return false;
                    }
                }
                return true;
            };
            // The limit on the loop lets the thread finish even if it never sees a file disappear,
            // so the join below cannot wait forever.
            for (int i = 0; i < 200000 && untouched(); ++i) {
                std::this_thread::yield();
            }
            // The link is made only if the rename worked. If the removal was faster, sub is gone
            // and this round has no swap.
            if (::rename(sub.c_str(), (dir / ("moved" + std::to_string(round))).c_str()) == 0) {
                (void)::symlink(outside.c_str(), sub.c_str());
            }
        });
        (void)Directory::Remove(root.c_str(), true);
        // The thread must be finished before the outside files are checked and the tree is
        // deleted, since it may still be renaming or linking.
        swapper.join();
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(iotest::readFile(outside + "/keep" + std::to_string(i)), "k") << i;
        }
        // The removal may have stopped halfway because of the swap, so its result is ignored and
        // the rest is deleted here. rm does not follow links it meets in the tree either.
        std::string rest = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(rest.c_str()), 0);
    }
}

TEST_F(Files, ReadDirectoryFlagsAndListings) {
    EntryList entries;
    // Flags 1 and 2 select directories and files, so 3 asks for both. An empty folder gives 0
    // because "." and ".." need the separate bits 4 and 8, together the 12 used next.
    EXPECT_EQ(ReadDirectory(dir.path().c_str(), entries, nullptr, 3), 0u);
    EXPECT_EQ(ReadDirectory(dir.path().c_str(), entries, nullptr, 12), 2u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(utf8(entries[0].mName), iotest::sep("..|"));
    EXPECT_EQ(utf8(entries[1].mName), iotest::sep(".|"));

    iotest::writeFile(dir / "one.dmp", "1");
    iotest::writeFile(dir / "two.txt", "22");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    struct Case {
        int flags;
        const char* pattern;
        std::set<std::string> names;
    };
    // Each row gives flags, pattern and expected names. A null pattern matches everything, upper
    // case in a pattern matches lower case names, and "?" stands for one character. Directory
    // names come back with a trailing separator.
    const Case cases[] = {
        {3, nullptr, {"one.dmp", "two.txt", iotest::sep("sub|")}},
        {1, nullptr, {iotest::sep("sub|")}},
        {2, "*.dmp", {"one.dmp"}},
        {2, "*.DMP", {"one.dmp"}},
        {2, "t?o.*", {"two.txt"}},
        {2, "*.*", {"one.dmp", "two.txt"}},
        {2, "two.txt", {"two.txt"}},
        {2, "nothing*", {}},
    };
    for (const Case& c : cases) {
        EntryList list;
        const size_t n = ReadDirectory(dir.path().c_str(), list, c.pattern, c.flags);
        // The system lists entries in no fixed order, so the names are compared as a set.
        // Comparing the returned count with the expected number as well catches an entry listed
        // twice.
        std::set<std::string> names;
        for (const DirectoryEntry& e : list) {
            names.insert(utf8(e.mName));
            EXPECT_EQ(e.mType,
                      e.mName.back() == char16_t(Path::kSeparator) ? kEntryTypeDirectory : kEntryTypeFile);
        }
        EXPECT_EQ(n, c.names.size()) << (c.pattern ? c.pattern : "*");
        EXPECT_EQ(names, c.names) << (c.pattern ? c.pattern : "*");
    }
    EntryList limited;
    // Flags 15 select every kind, which would give five entries here: two files, one folder, "."
    // and "..". The last argument stops the listing at 2.
    EXPECT_EQ(ReadDirectory(dir.path().c_str(), limited, nullptr, 15, 2), 2u);
}

TEST_F(Files, EntryFindFirstWithAllocatedAndCallerRecords) {
    iotest::writeFile(dir / "Portavo.exe.mdmp", "dump");
    // Passing no record makes the function allocate one, marked by mIsAllocated. It must be handed
    // to EntryFindClose even after EntryFindNext has returned false.
    EntryFindData* data = EntryFindFirst(dir.path().c_str(), "Portavo.exe.*dmp", nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->mIsAllocated);
    EXPECT_EQ(utf8(data->mName), "Portavo.exe.mdmp");
    EXPECT_EQ(data->mSize, 4u);
    EXPECT_FALSE(EntryFindNext(data));
    EntryFindClose(data);
    EntryFindClose(nullptr);

    EntryFindData own;
    const std::u16string wideDir = detail::ToUtf16(dir.path().c_str());
    // A search without a match returns null, and the caller's record can then be used for another
    // search.
    EXPECT_EQ(EntryFindFirst(wideDir.c_str(), u"*.txt", &own), nullptr);
    EXPECT_EQ(EntryFindFirst(static_cast<const char16_t*>(nullptr), nullptr, &own), nullptr);
    // A null pattern finds any entry. The result is the caller's own record, which closing must
    // not free, hence the false flag.
    ASSERT_EQ(EntryFindFirst(wideDir.c_str(), nullptr, &own), &own);
    EXPECT_FALSE(own.mIsAllocated);
    EntryFindClose(&own);
    const std::string tooLong(300, 'd');
    EXPECT_EQ(EntryFindFirst(tooLong.c_str(), "*", &own), nullptr);

    // Without an allocator no record can be made, and nothing crashes.
    VeyIO::detail::ResetAllocatorCacheForTest();
    Vey::Allocator::SetDefaultAllocator(nullptr);
    EXPECT_EQ(EntryFindFirst(dir.path().c_str(), "*", nullptr), nullptr);
}

TEST_F(Files, TempNamesAreUniqueAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    // The outer vector gets its full size up front and each thread appends only to its own slot,
    // so no lock is needed.
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                char path[kMaxPathUnits];
                if (MakeTempPathName(path, dir.path().c_str())) {
                    names[t].push_back(path);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::set<std::string> all;
    for (const auto& list : names) {
        // Counted per thread after the join: a failed call shows as a list shorter than 50, a name
        // given out twice as a set smaller than 8 * 50 = 400.
        EXPECT_EQ(list.size(), size_t(kEach));
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    for (const std::string& name : all) {
        const char* file = Path::GetFileName(name.c_str());
        EXPECT_EQ(std::string(file).rfind("temp", 0), 0u) << name;
        EXPECT_EQ(std::string(Path::GetFileExtension(file)), ".tmp");
        // Each name comes with a file already created for it, which is what keeps another caller
        // from getting the same name.
        EXPECT_TRUE(File::Exists(name.c_str()));
    }
}

TEST_F(Files, TempNameCapacityAndDefaults) {
    char small[8];
    EntryList before;
    ReadDirectory(dir.path().c_str(), before);
    // Eight units cannot hold the folder, let alone the name. The call must fail before creating a
    // file, so the listings before and after are compared.
    EXPECT_FALSE(MakeTempPathName(small, dir.path().c_str(), "p", ".x", sizeof(small)));
    EntryList after;
    EXPECT_EQ(ReadDirectory(dir.path().c_str(), after), before.size()); // the disk was not touched
    EXPECT_FALSE(MakeTempPathName(static_cast<char*>(nullptr)));

    char path[kMaxPathUnits];
    ASSERT_TRUE(MakeTempPathName(path, dir.path().c_str(), "crash", ".bin"));
    EXPECT_EQ(std::string(Path::GetFileName(path)).rfind("crash", 0), 0u);
    EXPECT_EQ(File::GetSize(path), 0u);
    EXPECT_FALSE(MakeTempPathName(path, (dir / "missing").c_str(), "p", ".x")); // every attempt fails

    char tmp[kMaxPathUnits];
    // Stays in force to the end of the test, because the call with default arguments at the bottom
    // also looks up the temporary folder.
    iotest::EnvGuard tmpdir("TMPDIR", dir.path());
    ASSERT_GT(GetTempDirectory(tmp, sizeof(tmp)), 0);
    EXPECT_EQ(std::string(tmp), dir.path() + "/");
    EXPECT_EQ(GetTempDirectory(tmp, 3), -1);
    char16_t tmp16[kMaxPathUnits];
    // The result is the length without the terminator; the 1 is the trailing slash that the
    // function adds.
    EXPECT_EQ(GetTempDirectory(tmp16, kMaxPathUnits), int(dir.path().size() + 1));
    ASSERT_TRUE(MakeTempPathName(path)); // defaults: the temporary folder, "temp", ".tmp"
    EXPECT_EQ(std::string(path).rfind(dir.path() + "/temp", 0), 0u);
}

TEST_F(Files, SpecialDirectories) {
    char path[kMaxPathUnits];
    EXPECT_EQ(GetSpecialDirectory(0, path, false), -1);
    EXPECT_EQ(GetSpecialDirectory(20, path, false), -1);
    EXPECT_EQ(GetSpecialDirectory(-1, path, false), -1);

    // Points the home folder at the test's own folder, so that creating Documents does not touch
    // the real one.
    iotest::EnvGuard home("HOME", dir.path());
    iotest::EnvGuard tmpdir("TMPDIR", dir.path());
    const int n = GetSpecialDirectory(kSpecialDirectoryUserDocuments2, path, true);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(path), dir.path() + "/Documents/");
    EXPECT_TRUE(iotest::isDir(dir / "Documents"));
    EXPECT_EQ(GetSpecialDirectory(kSpecialDirectoryTemp2, path, true), int(dir.path().size() + 1));
    // "/Music/" adds 7 units to the home path. The length is reported even though the folder is
    // missing.
    EXPECT_EQ(GetSpecialDirectory(kSpecialDirectoryUserMusic, path, false), int(dir.path().size() + 7));
    EXPECT_FALSE(iotest::exists(dir / "Music")); // not asked to make it
    EXPECT_GT(GetSpecialDirectory(kSpecialDirectoryCurrentApplication, path, true), 0);
    EXPECT_EQ(path[std::string(path).size() - 1], '/');
    EXPECT_EQ(GetSpecialDirectory(kSpecialDirectoryUserDocuments, path, false, 5), -1);
}

TEST_F(Files, WorkingDirectory) {
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    EXPECT_TRUE(SetCurrentWorkingDirectory(dir.path().c_str()));
    EXPECT_FALSE(SetCurrentWorkingDirectory((dir / "missing").c_str()));
    EXPECT_FALSE(SetCurrentWorkingDirectory(""));
    // Without this the process would be left standing in a folder that the fixture is about to
    // delete.
    EXPECT_TRUE(SetCurrentWorkingDirectory(before));
}

} // namespace
