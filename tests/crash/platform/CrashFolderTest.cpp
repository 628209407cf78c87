#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "crash/platform/CrashFiles.h"
#include "support/TempDir.h"

namespace {

namespace P = Vey::Debug::Platform;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class CrashFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
        for (const char* name : {"a", "b"}) {
            ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0700), 0);
        }
    }
    void TearDown() override { P::CloseCrashFolder(); }

    vyx::test::TempDir dir;
};

// The folder is taken as it is at start: re-pointing a link on the way afterwards sends no crash
// file, no read and no removal anywhere else.
TEST_F(CrashFolder, ALinkRepointedAfterStartChangesNothing) {
    const std::string link = dir.file("logs");
    ASSERT_EQ(::symlink("a", link.c_str()), 0);
    ASSERT_TRUE(P::OpenCrashFolder((link + "/").c_str()));
    std::ofstream(dir.file("a/app.log")) << "log of a";
    std::ofstream(dir.file("b/app.log")) << "log of b";
    std::ofstream(dir.file("a/old.tmp")) << "x";
    std::ofstream(dir.file("b/old.tmp")) << "x";

    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink("b", link.c_str()), 0);

    ASSERT_TRUE(P::WritePrivateFile((link + "/report.txt").c_str(), "report", 6));
    EXPECT_EQ(readFile(dir.file("a/report.txt")), "report");
    EXPECT_FALSE(exists(dir.file("b/report.txt")));
    std::FILE* stream = P::OpenPrivateStream((link + "/stream.txt").c_str());
    ASSERT_NE(stream, nullptr);
    std::fclose(stream);
    EXPECT_TRUE(exists(dir.file("a/stream.txt")));
    EXPECT_FALSE(exists(dir.file("b/stream.txt")));

    char reserved[512] = {};
    ASSERT_TRUE(P::ReservePrivateTempFile(nullptr, reserved, sizeof(reserved)));
    const std::string name = std::string(reserved).substr(link.size() + 1);
    EXPECT_EQ(std::string(reserved), link + "/" + name);
    EXPECT_TRUE(exists(dir.file("a/" + name)));
    EXPECT_FALSE(exists(dir.file("b/" + name)));

    std::string tail;
    ASSERT_TRUE(P::ReadOwnFileTail(link.c_str(), "app.log", 100, tail));
    EXPECT_EQ(tail, "log of a");
    ASSERT_TRUE(P::ReadRegularFile((link + "/app.log").c_str(), 100, tail));
    EXPECT_EQ(tail, "log of a");
    // With the crash folder open, the log of another folder is not read.
    EXPECT_FALSE(P::ReadOwnFileTail(dir.file("b").c_str(), "app.log", 100, tail));

    ASSERT_TRUE(P::RemoveCrashFile((link + "/old.tmp").c_str()));
    EXPECT_FALSE(exists(dir.file("a/old.tmp")));
    EXPECT_TRUE(exists(dir.file("b/old.tmp")));

    // A link at a file's name in the folder is not followed.
    ASSERT_EQ(::symlink("../b/app.log", dir.file("a/linked.log").c_str()), 0);
    EXPECT_FALSE(P::ReadOwnFileTail(link.c_str(), "linked.log", 100, tail));
    EXPECT_LT(P::OpenPrivateFileForWrite((link + "/linked.log").c_str()), 0);
    EXPECT_EQ(readFile(dir.file("b/app.log")), "log of b");
}

// Only links of root (or of this process's user) are followed on the way to the folder, and only a
// folder of this process's user that no one else can write to is taken.
TEST_F(CrashFolder, OpenedOnlyThroughLinksOfRootAndOnlyWhenPrivate) {
    ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("absolute").c_str()), 0);
    ASSERT_EQ(::symlink("absolute", dir.file("chained").c_str()), 0);
    ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
    std::ofstream(dir.file("file")) << "x";
    struct Case {
        std::string path;
        bool opened;
    };
    std::vector<Case> cases = {
        {dir.file("a"), true},     {dir.file("chained/"), true}, {dir.file("b/../a"), true},
        {dir.file("loop"), false}, {dir.file("missing"), false}, {dir.file("file"), false},
        {dir.file("open"), false}, {"relative/path", false},     {"", false},
    };
    if (::geteuid() == 0) {
        // A link of another user on the way, and a folder of another user.
        ASSERT_EQ(::symlink("a", dir.file("foreign").c_str()), 0);
        ASSERT_EQ(::lchown(dir.file("foreign").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::symlink("foreign", dir.file("rootToForeign").c_str()), 0);
        ASSERT_EQ(::mkdir(dir.file("theirs").c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir.file("theirs").c_str(), 65534, 65534), 0);
        cases.push_back({dir.file("foreign"), false});
        cases.push_back({dir.file("rootToForeign/"), false});
        cases.push_back({dir.file("theirs"), false});
        ASSERT_EQ(::mkdir(dir.file("group").c_str(), 0700), 0);
        ASSERT_EQ(::chmod(dir.file("group").c_str(), 0770), 0);
        cases.push_back({dir.file("group"), false});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(P::OpenCrashFolder(c.path.c_str()), c.opened) << c.path;
        // A folder that was refused leaves none open: crash files then go by their path.
        char reserved[512] = {};
        EXPECT_EQ(P::ReservePrivateTempFile(nullptr, reserved, sizeof(reserved)), c.opened) << c.path;
    }
}

} // namespace
