#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vyx::apps {

// Where the desktop user's desktop is, as that user's own session says: never the environment of
// the process that asks.
struct DesktopSession {
    // The session's X display (":0", ":1.0"); empty when it names none.
    std::string display;
    // The session's process whose environment tells how to reach its display (logind's session
    // leader, or the login record's process); 0 for none.
    int32_t process = 0;
    // logind's name of the session, whose other processes tell the same; empty without logind.
    std::string name;
};

// The user of the active desktop session and what a process needs to run as them.
struct DesktopUser {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
    std::string name;
    std::string home;
    std::string shell;
    DesktopSession session;
};

// The user of the active graphical session, or none, with that session. With logind: the active
// session of seat0 when it is graphical (its display and leader). Without logind: the one user named
// by live login records of a local display (see desktopUserFromLoginRecords); none when they name
// more than one.
bool findDesktopUser(DesktopUser& out);

// Replaces the lookup above (tests); an empty function restores it.
void setDesktopUserLookup(std::function<bool(DesktopUser&)> lookup);
bool lookUpDesktopUser(DesktopUser& out);

// Fills the passwd-derived fields and the group list for `uid`.
bool desktopUserFor(uint32_t uid, DesktopUser& out);

// One login record as the login database holds it.
struct LoginRecord {
    std::string user;
    std::string line;
    int32_t pid = 0;
};

// The login records of user processes in a login database file (utmp format).
bool readLoginRecords(const std::string& file, std::vector<LoginRecord>& out);

// The one user named by the records that count: a local display (":<number>") as their line, a
// user with an account, and a process that still runs as that user. False when no record counts or
// the ones that do name more than one user. The session is the user's first record that counts: its
// line and its process.
bool desktopUserFromLoginRecords(const std::vector<LoginRecord>& records, DesktopUser& out);

} // namespace vyx::apps
