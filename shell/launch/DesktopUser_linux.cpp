/*
 * Finds the user whose graphical desktop is active on this machine, together with the display and
 * process that lead to it. A query enters through lookUpDesktopUser, which runs the installed
 * replacement or else findDesktopUser. That one asks logind when it runs and the utmp login
 * records otherwise; either way the chosen uid goes through desktopUserFor for its account and
 * groups, and the session is stored last. The replacement lookup and the C library's utmp state
 * are shared by the whole process, so each has its own mutex.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <grp.h>
#include <paths.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include "shell/launch/DesktopUser.h"
#include "shell/launch/SessionEnvironment.h"

namespace vyx::apps {

namespace {

// Guards gLookup, which one thread may replace while another is about to call it.
std::mutex gLookupMutex;
std::function<bool(DesktopUser&)> gLookup;

// logind keeps seats only while it runs; without any it is not there to ask.
bool logindRuns() {
    // sd_get_seats hands over both the array and its strings, so each is freed here. An error
    // gives a negative count: the loop is then skipped and the answer is false.
    char** seats = nullptr;
    const int count = sd_get_seats(&seats);
    if (seats != nullptr) {
        for (int i = 0; i < count; ++i) {
            std::free(seats[i]);
        }
        std::free(seats);
    }
    return count > 0;
}

// Reads at most size - 1 bytes of the file at `path` (never through a link) into `text`, ended with
// a NUL; false when it cannot be opened.
bool readAtMost(const std::string& path, int flags, char* text, size_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags);
    if (fd < 0) {
        return false;
    }
    size_t length = 0;
    // One read may return less than was asked for, so reading goes on until the buffer is full,
    // the file ends or an error comes. An error other than EINTR ends it like the end of the file:
    // what was read so far is kept and the result is still true.
    while (length < size - 1) {
        const ssize_t got = read(fd, text + length, size - 1 - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    close(fd);
    text[length] = '\0';
    return true;
}

// The process that leads a logind session, as logind records it ("LEADER=" in the session's state
// file; this systemd's login library has no call for it). 0 when it names none.
int32_t sessionLeader(const char* session) {
    // The name becomes part of a path below, so only letters and digits may pass: a "/" or ".."
    // could lead out of the sessions folder.
    if (!isSessionName(session)) {
        return 0;
    }
    const std::string path = std::string("/run/systemd/sessions/") + session;
    char text[16384];
    // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
    if (!readAtMost(path, O_NONBLOCK, text, sizeof(text))) {
        return 0;
    }
    // The key must begin a line: either the text starts with it, or a newline stands before it.
    // The newline is part of the second match, hence 8 characters to skip there instead of 7.
    const char* line = std::strncmp(text, "LEADER=", 7) == 0 ? text : std::strstr(text, "\nLEADER=");
    if (line == nullptr) {
        return 0;
    }
    const char* digits = line + (line == text ? 7 : 8);
    char* end = nullptr;
    errno = 0;
    const long leader = std::strtol(digits, &end, 10);
    // The number must fill the rest of its line: "LEADER=1234" gives 1234, while "LEADER=",
    // "LEADER=12x" and a value beyond int32_t all give 0.
    return errno == 0 && end != digits && (*end == '\n' || *end == '\0') && leader > 0 && leader <= INT32_MAX
               ? static_cast<int32_t>(leader)
               : 0;
}

// The user of seat0's active session when that session shows a desktop, and that session.
bool sessionFromLogind(uid_t& uid, DesktopSession& out) {
    char* session = nullptr;
    // On success this also fills `uid`, which the caller uses only when the whole function returns
    // true. The session string is the caller's to free.
    if (sd_seat_get_active("seat0", &session, &uid) < 0 || session == nullptr) {
        return false;
    }
    char* type = nullptr;
    const bool graphical =
        sd_session_is_active(session) > 0 && sd_session_get_type(session, &type) >= 0 && type != nullptr &&
        (std::strcmp(type, "x11") == 0 || std::strcmp(type, "wayland") == 0 || std::strcmp(type, "mir") == 0);
    std::free(type);
    if (graphical) {
        char* display = nullptr;
        // A session without a local display still counts as graphical; its display just stays
        // empty, as can happen with Wayland.
        if (sd_session_get_display(session, &display) >= 0 && display != nullptr && isLocalDisplay(display)) {
            out.display = display;
        }
        std::free(display);
        out.process = sessionLeader(session);
        if (isSessionName(session)) {
            out.name = session;
        }
    }
    std::free(session);
    return graphical;
}

bool uidOfName(const std::string& name, uid_t& uid) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    // An unknown user is reported as a return of 0 with a null `result`, so both are checked. The
    // strings of `pw` point into `buffer`, but only the number is taken out.
    if (name.empty() || getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &result) != 0 ||
        result == nullptr) {
        return false;
    }
    uid = pw.pw_uid;
    return true;
}

// Whether `pid` is a running process (not a zombie) whose real user is `uid`.
bool processRunsAs(int32_t pid, uid_t uid) {
    if (pid <= 0) {
        return false;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    char text[4096];
    if (!readAtMost(path, 0, text, sizeof(text))) {
        return false;
    }
    // The leading newline ties each key to the start of a line, so the same text elsewhere in a
    // line does not match.
    const char* state = std::strstr(text, "\nState:\t");
    const char* real = std::strstr(text, "\nUid:\t");
    if (state == nullptr || real == nullptr) {
        return false;
    }
    const char code = state[std::strlen("\nState:\t")];
    if (code == 'Z' || code == 'X' || code == 'x') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    // The line lists the real, effective, saved and filesystem ids, separated by tabs. Parsing
    // stops at the first tab, so "1000\t0\t0\t0" is compared as 1000, the real one.
    const unsigned long owner = std::strtoul(real + std::strlen("\nUid:\t"), &end, 10);
    return errno == 0 && end != real + std::strlen("\nUid:\t") && *end == '\t' && owner == uid;
}

} // namespace

bool desktopUserFor(uint32_t uid, DesktopUser& out) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &result) != 0 ||
        result == nullptr) {
        return false;
    }
    // The strings of `pw` live in `buffer`, so they are copied into `out` before it goes.
    // `out.session` is not touched here; callers set it after this succeeds. When the group list
    // fails below, `out` is already partly filled.
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.name = pw.pw_name != nullptr ? pw.pw_name : "";
    out.home = pw.pw_dir != nullptr ? pw.pw_dir : "/";
    out.shell = pw.pw_shell != nullptr ? pw.pw_shell : "/bin/sh";
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the array is too small the call fails and stores the needed size in `count`. A user in
    // 40 groups fails with room for 32, and the second call has room for 40. On success `count` is
    // the number found, so the last resize trims the unused entries.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    groups.resize(static_cast<size_t>(count));
    out.groups.assign(groups.begin(), groups.end());
    return true;
}

bool readLoginRecords(const std::string& file, std::vector<LoginRecord>& out) {
    out.clear();
    // The database's file name is the C library's state for the whole process.
    static std::mutex utmpMutex;
    std::lock_guard<std::mutex> lock(utmpMutex);
    if (utmpxname(file.c_str()) != 0) {
        return false;
    }
    // Bounded: the file is the system's, but nothing of it decides how long this takes.
    constexpr size_t kMaxRecords = 4096;
    // Starts from the first record, wherever an earlier reader in this process stopped.
    setutxent();
    while (const struct utmpx* entry = getutxent()) {
        if (out.size() >= kMaxRecords) {
            break;
        }
        if (entry->ut_type != USER_PROCESS) {
            continue;
        }
        LoginRecord record;
        // These fixed-size fields have no ending NUL when the text fills them, so the length is
        // bounded by the field's size.
        record.user.assign(entry->ut_user, strnlen(entry->ut_user, sizeof(entry->ut_user)));
        record.line.assign(entry->ut_line, strnlen(entry->ut_line, sizeof(entry->ut_line)));
        record.pid = entry->ut_pid;
        out.push_back(std::move(record));
    }
    // Closes the database first, then the default name is put back, so that other code of this
    // process using these calls reads the usual file again.
    endutxent();
    (void)utmpxname(_PATH_UTMPX);
    return true;
}

bool desktopUserFromLoginRecords(const std::vector<LoginRecord>& records, DesktopUser& out) {
    // A set, so that several records of one user count once: the same user on ":0" and ":1" is
    // still one user, with ":0" kept as the session if its record comes first.
    std::set<uid_t> users;
    DesktopSession session;
    for (const LoginRecord& record : records) {
        uid_t uid = 0;
        if (isLocalDisplay(record.line) && uidOfName(record.user, uid) && processRunsAs(record.pid, uid)) {
            if (users.empty()) {
                session.display = record.line;
                session.process = record.pid;
            }
            users.insert(uid);
        }
    }
    // Two people on this machine's displays: root's crash is given to neither.
    if (users.size() != 1 || !desktopUserFor(static_cast<uint32_t>(*users.begin()), out)) {
        return false;
    }
    out.session = session;
    return true;
}

bool findDesktopUser(DesktopUser& out) {
    // Once logind runs, its answer is final: a text session on seat0 gives no user, and the login
    // records are not tried.
    if (logindRuns()) {
        uid_t uid = 0;
        DesktopSession session;
        if (!sessionFromLogind(uid, session) || !desktopUserFor(static_cast<uint32_t>(uid), out)) {
            return false;
        }
        out.session = session;
        return true;
    }
    std::vector<LoginRecord> records;
    return readLoginRecords(_PATH_UTMPX, records) && desktopUserFromLoginRecords(records, out);
}

void setDesktopUserLookup(std::function<bool(DesktopUser&)> lookup) {
    std::lock_guard<std::mutex> lock(gLookupMutex);
    gLookup = std::move(lookup);
}

bool lookUpDesktopUser(DesktopUser& out) {
    // The function is copied under the lock and called after its release, so a lookup may take
    // long, or call setDesktopUserLookup itself, without a deadlock.
    std::function<bool(DesktopUser&)> lookup;
    {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        lookup = gLookup;
    }
    return lookup ? lookup(out) : findDesktopUser(out);
}

} // namespace vyx::apps
