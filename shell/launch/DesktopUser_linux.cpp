#include <cstdlib>
#include <cstring>
#include <mutex>

#include <grp.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include "shell/launch/DesktopUser.h"

namespace vyx::apps {

namespace {

std::mutex gLookupMutex;
std::function<bool(DesktopUser&)> gLookup;

bool uidFromLogind(uid_t& uid) {
    char* session = nullptr;
    if (sd_seat_get_active("seat0", &session, &uid) < 0) {
        return false;
    }
    std::free(session);
    return true;
}

bool uidFromUtmp(uid_t& uid) {
    static std::mutex utmpMutex;
    std::lock_guard<std::mutex> lock(utmpMutex);
    std::string name;
    setutxent();
    while (const struct utmpx* entry = getutxent()) {
        if (entry->ut_type != USER_PROCESS || entry->ut_user[0] == '\0') {
            continue;
        }
        const bool graphical = entry->ut_line[0] == ':';
        const bool console = std::strncmp(entry->ut_line, "tty", 3) == 0;
        if (graphical || (console && name.empty())) {
            name.assign(entry->ut_user, strnlen(entry->ut_user, sizeof(entry->ut_user)));
            if (graphical) {
                break;
            }
        }
    }
    endutxent();
    if (name.empty()) {
        return false;
    }
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        return false;
    }
    uid = pw.pw_uid;
    return true;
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
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.name = pw.pw_name != nullptr ? pw.pw_name : "";
    out.home = pw.pw_dir != nullptr ? pw.pw_dir : "/";
    out.shell = pw.pw_shell != nullptr ? pw.pw_shell : "/bin/sh";
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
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

bool findDesktopUser(DesktopUser& out) {
    uid_t uid = 0;
    if (!uidFromLogind(uid) && !uidFromUtmp(uid)) {
        return false;
    }
    return desktopUserFor(static_cast<uint32_t>(uid), out);
}

void setDesktopUserLookup(std::function<bool(DesktopUser&)> lookup) {
    std::lock_guard<std::mutex> lock(gLookupMutex);
    gLookup = std::move(lookup);
}

bool lookUpDesktopUser(DesktopUser& out) {
    std::function<bool(DesktopUser&)> lookup;
    {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        lookup = gLookup;
    }
    return lookup ? lookup(out) : findDesktopUser(out);
}

} // namespace vyx::apps
