/*
 * Checks how the one desktop user is picked from login records. The main test starts real
 * processes under two accounts, ends some of them, and writes records naming their pids to a
 * private login file. readLoginRecords reads that file back, and desktopUserFromLoginRecords picks
 * the user from the result. The second test covers the reader alone, with pids that need not
 * exist.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include "shell/launch/DesktopUser.h"
#include "support/LoginRecords.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace {

using namespace vyx::apps;
using vyx::test::UserIds;

// The desktop user of these tests; the hostile one is the shared second test user.
std::optional<UserIds> desktopTestUser() {
    // The static local runs the shell command once per process. Later calls get the same answer,
    // even if it was a failure.
    static const std::optional<UserIds> user = []() -> std::optional<UserIds> {
        // useradd runs only when id does not find the account, so a repeated run reuses it. The
        // command's result is ignored because the lookup below decides.
        vyx::test::runQuietly("id -u vyxutmpdesk || useradd -M -N -s /usr/sbin/nologin vyxutmpdesk");
        if (const passwd* entry = getpwnam("vyxutmpdesk")) {
            return UserIds{entry->pw_uid, entry->pw_gid};
        }
        return std::nullopt;
    }();
    return user;
}

// A process of `user` that lives until the test ends it.
class LiveProcess {
public:
    explicit LiveProcess(const UserIds& user) {
        mPid = vyx::test::forkAsUser(user, [] {
            // pause() returns once a signal handler has run, so the loop puts the child back to
            // sleep.
            for (;;) {
                pause();
            }
        });
    }
    ~LiveProcess() { end(); }
    // A copy would kill and reap the same pid a second time.
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;

    int32_t pid() const { return mPid; }
    void end() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            // Without the wait the killed child would remain as a zombie, and its pid would still
            // name a process.
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
    }

private:
    pid_t mPid = -1;
};

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failure ends only
// this helper, not the calling test.
void writeRecords(const std::string& file, const std::vector<LoginRecord>& records) {
    // Opening for append creates the file, so a case without records still has a database to read.
    std::fclose(std::fopen(file.c_str(), "a"));
    for (const LoginRecord& record : records) {
        ASSERT_TRUE(vyx::test::appendLoginRecord(file, record.user, record.line, record.pid));
    }
}

TEST(DesktopUser, OnlyTheOneUserOfLiveLocalDisplayRecordsIsTheRecipient) {
    const std::optional<UserIds> desk = desktopTestUser();
    const std::optional<UserIds> hostile = vyx::test::otherUser();
    if (!desk || !hostile) {
        GTEST_SKIP() << "needs root to make the users and run processes as them";
    }
    LiveProcess deskLive(*desk);
    LiveProcess hostileLive(*hostile);
    LiveProcess deskEnded(*desk);
    LiveProcess hostileEnded(*hostile);
    ASSERT_GT(deskLive.pid(), 0);
    ASSERT_GT(hostileLive.pid(), 0);
    ASSERT_GT(deskEnded.pid(), 0);
    ASSERT_GT(hostileEnded.pid(), 0);
    // Ended before the records are written, so de and he are numbers of processes that are gone.
    deskEnded.end();
    hostileEnded.end();
    const std::string d = "vyxutmpdesk";
    const std::string h = "vyxotheruser";
    const int32_t dl = deskLive.pid();
    const int32_t hl = hostileLive.pid();
    const int32_t de = deskEnded.pid();
    const int32_t he = hostileEnded.pid();

    struct Case {
        const char* label;
        std::vector<LoginRecord> records;
        // Empty: nobody.
        std::string recipient;
    };
    // A record counts when its name has an account, its line is a local display such as ":0" or
    // ":0.1", and its process is alive and belongs to that user. {h, ":1", dl} fails the last
    // condition, since dl is a process of d. If the records that count name one user, that is the
    // recipient; with both d and h left there is none, in either order.
    const std::vector<Case> cases = {
        {"the first record's process has ended", {{h, ":1", he}, {d, ":0", de}}, ""},
        {"an ended hostile record before the live desktop user", {{h, ":1", he}, {d, ":0", dl}}, d},
        {"a name without an account first", {{"vyxnosuchuser48", ":0", dl}, {d, ":0", dl}}, d},
        {"only a name without an account", {{"vyxnosuchuser48", ":0", dl}}, ""},
        {"a hostile second user with a live record", {{d, ":0", dl}, {h, ":1", hl}}, ""},
        {"two live users, the hostile one first", {{h, ":1", hl}, {d, ":0", dl}}, ""},
        {"a hostile record naming the desktop user's process", {{h, ":1", dl}, {d, ":0", dl}}, d},
        {"the desktop user on two screens", {{d, ":0", dl}, {d, ":0.1", dl}}, d},
        {"a console and a remote display do not count",
         {{h, "tty1", hl}, {h, "host:0", hl}, {d, ":0", dl}},
         d},
        {"a terminal only", {{d, "pts/0", dl}}, ""},
        {"not a display", {{d, ":", dl}, {d, ":0x", dl}, {d, ":0.", dl}}, ""},
        {"no records", {}, ""},
        {"no process", {{d, ":0", 0}, {d, ":0", -1}}, ""},
    };
    for (const Case& c : cases) {
        // Through a private login database as the system would have written it.
        vyx::test::TempDir dir;
        const std::string file = dir.file("utmp");
        writeRecords(file, c.records);
        std::vector<LoginRecord> read;
        ASSERT_TRUE(readLoginRecords(file, read)) << c.label;
        // Records with pid 0 or -1 must come back too, so that refusing them is the work of the
        // choice and not of the reader.
        ASSERT_EQ(read.size(), c.records.size()) << c.label;
        DesktopUser user;
        const bool found = desktopUserFromLoginRecords(read, user);
        EXPECT_EQ(found, !c.recipient.empty()) << c.label;
        if (found) {
            EXPECT_EQ(user.name, c.recipient) << c.label;
            EXPECT_EQ(user.uid, desk->uid) << c.label;
            // The session is the recipient's first record that counts: its display and its process.
            const auto first = std::find_if(c.records.begin(), c.records.end(), [&](const LoginRecord& r) {
                // For the user on two screens this finds ":0" first, so ":0.1" would be a wrong
                // session display.
                return r.user == c.recipient && r.pid == dl;
            });
            // Must hold before first is dereferenced below.
            ASSERT_NE(first, c.records.end()) << c.label;
            EXPECT_EQ(user.session.display, first->line) << c.label;
            EXPECT_EQ(user.session.process, dl) << c.label;
        }
    }
}

TEST(DesktopUser, ReadsTheUserProcessRecordsOfALoginDatabase) {
    vyx::test::TempDir dir;
    const std::string file = dir.file("utmp");
    writeRecords(file, {{"alice", ":0", 41}, {"bob", "pts/3", 42}});
    // A record of another type goes into the same file. Three are written and two must come back.
    struct utmpx boot {};
    boot.ut_type = BOOT_TIME;
    updwtmpx(file.c_str(), &boot);
    std::vector<LoginRecord> records;
    ASSERT_TRUE(readLoginRecords(file, records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].user, "alice");
    EXPECT_EQ(records[0].line, ":0");
    EXPECT_EQ(records[0].pid, 41);
    EXPECT_EQ(records[1].user, "bob");
    EXPECT_EQ(records[1].line, "pts/3");
    std::vector<LoginRecord> none;
    // A login database that does not exist reads as success with no records, not as an error.
    EXPECT_TRUE(readLoginRecords(dir.file("missing"), none));
    EXPECT_TRUE(none.empty());
}

} // namespace
