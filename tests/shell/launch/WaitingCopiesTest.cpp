/*
 * Checks the naming and the clearing of waiting copies. The first test builds the three names from
 * a program and a number, then takes a table of names apart again. The second fills a temporary
 * folder with files of chosen ages, lets dropOldestWaitingCopies work on the open folder and
 * compares what namesIn lists afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/launch/WaitingCopies.h"
#include "support/TempDir.h"

namespace {

using vyx::apps::parseWaitingCopyName;
using vyx::apps::waitingCopyNames;

TEST(WaitingCopies, EachCrashHasNamesOfItsOwnThatTellItsNumber) {
    // 4294967295 is the largest unsigned 32-bit number; it must come out as all ten digits, not as
    // a negative one. The hand-over name carries the number alone, without the program.
    const vyx::apps::WaitingCopyNames names = waitingCopyNames("Gelvane", 4294967295u);
    EXPECT_EQ(names.report, "Gelvane.4294967295.elevated.txt");
    EXPECT_EQ(names.log, "Gelvane.4294967295.elevated.log");
    EXPECT_EQ(names.handOver, "temp4294967295.tmp");
    const struct {
        const char* name;
        bool copy;
        const char* program;
        const char* number;
    } cases[] = {
        {"Gelvane.17.elevated.txt", true, "Gelvane", "17"},
        {"My.Game.17.elevated.txt", true, "My.Game", "17"},
        {"Gelvane.elevated.txt", false, "", ""},
        {".17.elevated.txt", false, "", ""},
        {"Gelvane..elevated.txt", false, "", ""},
        {"Gelvane.1x.elevated.txt", false, "", ""},
        {"Gelvane.12345678901.elevated.txt", false, "", ""},
        {"Gelvane.17.elevated.log", false, "", ""},
        {"temp17.tmp", false, "", ""},
    };
    // The number is the last dotted part before the suffix, so My.Game.17 splits into My.Game and
    // 17. Both parts must be there, the number must be digits only, and eleven digits are refused.
    for (const auto& c : cases) {
        std::string program;
        std::string number;
        EXPECT_EQ(parseWaitingCopyName(c.name, program, number), c.copy) << c.name;
        if (c.copy) {
            EXPECT_EQ(program, c.program);
            EXPECT_EQ(number, c.number);
        }
    }
}

// A folder that cannot be opened gives an empty set. Names with a leading dot are left out, and
// with them the entries "." and "..".
std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (const dirent* e = dir != nullptr ? readdir(dir) : nullptr) {
        if (e->d_name[0] != '.') {
            names.insert(e->d_name);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return names;
}

// Seven copies wait besides the one just placed: the three oldest go with their log copies and
// hand-over files; what is not a regular copy (a folder or a link of that name), and the user's
// other files, stay and are not counted.
TEST(WaitingCopies, TheOldestGoFirstWithTheirLogAndHandOver) {
    vyx::test::TempDir dir;
    const std::string folder = dir.path() + "/";
    const time_t now = time(nullptr);
    auto put = [&](const std::string& name, time_t changed) {
        // The unnamed stream closes at the end of this statement. Were it still open, its later
        // flush would put the time of change back to the present.
        std::ofstream(folder + name) << name;
        const struct timespec times[2] = {{changed, 0}, {changed, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (folder + name).c_str(), times, 0), 0);
    };
    // Copy 1 is 100 seconds old and copy 7 is 700, so choosing by the lowest number would drop 1
    // to 3 and fail below.
    for (int n = 1; n <= 7; ++n) {
        const std::string number = std::to_string(n);
        // Numbered against their age: the time of change decides.
        const time_t changed = now - 100 * n;
        put("Gelvane." + number + ".elevated.txt", changed);
        put("Gelvane." + number + ".elevated.log", changed);
        put("temp" + number + ".tmp", changed);
    }
    put("Gelvane.99.elevated.txt", now);
    put("temp99.tmp", now);
    put("temp500.tmp", now - 10000);
    put("Gelvane.txt", now - 10000);
    ASSERT_EQ(mkdir((folder + "Gelvane.600.elevated.txt").c_str(), 0700), 0);
    // The target is a copy that gets dropped, so the link ends up dangling; namesIn still lists
    // it, as it reads names and follows nothing.
    ASSERT_EQ(symlink("Gelvane.7.elevated.txt", (folder + "Gelvane.601.elevated.txt").c_str()), 0);
    put("temp600.tmp", now - 10000);

    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    vyx::apps::dropOldestWaitingCopies(fd, "Gelvane.99.elevated.txt");
    close(fd);

    const std::set<std::string> left = namesIn(folder);
    for (int n = 5; n <= 7; ++n) {
        const std::string number = std::to_string(n);
        for (const std::string& gone : {"Gelvane." + number + ".elevated.txt",
                                        "Gelvane." + number + ".elevated.log", "temp" + number + ".tmp"}) {
            EXPECT_EQ(left.count(gone), 0u) << gone;
        }
    }
    for (const char* kept : {"Gelvane.1.elevated.txt", "Gelvane.4.elevated.log", "temp4.tmp",
                             "Gelvane.99.elevated.txt", "temp99.tmp", "temp500.tmp", "Gelvane.txt",
                             "Gelvane.600.elevated.txt", "Gelvane.601.elevated.txt", "temp600.tmp"}) {
        EXPECT_EQ(left.count(kept), 1u) << kept;
    }
    // Four surviving copies of three files, the placed copy with its hand-over file, and five
    // bystanders: 19 in all.
    EXPECT_EQ(left.size(), 4u * 3 + 2 + 5);
}

} // namespace
