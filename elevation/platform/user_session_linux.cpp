/*
 * Finds the user of an active login session and gathers what a program started as that user gets:
 * ids and groups, home folder, shell and a new environment. Sessions come from systemd-logind, or
 * from the login records when logind yields none. The Credentials from obtainActiveUserCredentials
 * lead to a profile through loadUserProfile, and createUserEnvironment combines the two.
 */
#include "elevation/platform/IUserSession.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

namespace vyx::services::platform {

namespace {

// The strings of `entry` point into `buffer`, so the caller must keep the buffer unchanged for as
// long as it reads the entry.
bool passwdEntry(uint32_t uid, passwd& entry, std::vector<char>& buffer) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.assign(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd* result = nullptr;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int e = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result);
        if (e == ERANGE) {
            // Four attempts are made, each with four times the room: a start of 1024 goes on to
            // 4096, 16384 and 65536 bytes.
            buffer.resize(buffer.size() * 4);
            continue;
        }
        // A lookup can succeed with a null result, which means that there is no such user.
        return e == 0 && result != nullptr;
    }
    return false;
}

class SystemSessionSource : public ISessionSource {
public:
    std::vector<SessionInfo> sessions() override {
        std::vector<SessionInfo> out = logindSessions();
        // A failed logind query and one without sessions look alike here, and both lead to the
        // login records.
        if (out.empty()) {
            out = loginRecordSessions();
        }
        return out;
    }

private:
    static std::vector<SessionInfo> logindSessions() {
        std::vector<SessionInfo> out;
        char** ids = nullptr;
        const int count = sd_get_sessions(&ids);
        // On failure the count is negative, so neither this loop nor the freeing loop runs.
        for (int i = 0; i < count && ids != nullptr; ++i) {
            SessionInfo info;
            info.id = ids[i];
            uid_t uid = 0;
            if (sd_session_get_uid(ids[i], &uid) >= 0) {
                info.uid = uid;
                info.active = sd_session_is_active(ids[i]) > 0;
                out.push_back(info);
            }
        }
        if (ids != nullptr) {
            // The library hands over both the array and its strings, so each string is freed
            // before the array.
            for (int i = 0; i < count; ++i) {
                free(ids[i]);
            }
            free(ids);
        }
        return out;
    }

    // A login record counts as an active session while its process lives.
    static std::vector<SessionInfo> loginRecordSessions() {
        std::vector<SessionInfo> out;
        setutxent();
        while (const utmpx* entry = getutxent()) {
            if (entry->ut_type != USER_PROCESS) {
                continue;
            }
            // The field has no closing null when the name fills it, so the length is bounded by
            // the field's size; ut_line is read the same way.
            const std::string user(entry->ut_user, strnlen(entry->ut_user, sizeof(entry->ut_user)));
            passwd pw;
            std::vector<char> buffer(16384);
            passwd* result = nullptr;
            if (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &result) != 0 ||
                result == nullptr) {
                continue;
            }
            SessionInfo info;
            info.id = std::string(entry->ut_line, strnlen(entry->ut_line, sizeof(entry->ut_line)));
            info.uid = pw.pw_uid;
            // Signal 0 only tests for existence, and EPERM means that the process exists under
            // another user.
            info.active = entry->ut_pid > 0 && (kill(entry->ut_pid, 0) == 0 || errno == EPERM);
            out.push_back(info);
        }
        endutxent();
        return out;
    }
};

} // namespace

std::unique_ptr<ISessionSource> makeSystemSessionSource() {
    return std::make_unique<SystemSessionSource>();
}

std::shared_ptr<const process::platform::Credentials> obtainActiveUserCredentials(ISessionSource& source) {
    // The first active session decides: when its user cannot be looked up the result is null, and
    // later sessions are not tried.
    for (const SessionInfo& session : source.sessions()) {
        if (!session.active) {
            continue;
        }
        passwd entry;
        std::vector<char> buffer;
        if (!passwdEntry(session.uid, entry, buffer)) {
            return nullptr;
        }
        auto credentials = std::make_shared<process::platform::Credentials>();
        credentials->uid = entry.pw_uid;
        credentials->gid = entry.pw_gid;
        credentials->userName = entry.pw_name;
        int count = 32;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        for (int attempt = 0; attempt < 4; ++attempt) {
            int n = count;
            if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &n) >= 0) {
                // Cutting to the real number matters, because the unused elements are 0, which is
                // root's group.
                groups.resize(static_cast<size_t>(n));
                break;
            }
            // A list that is too short reports the size needed: with 40 groups the first try at 32
            // fails and the second uses 40. Without a larger number the room grows fourfold.
            count = n > count ? n : count * 4;
            groups.assign(static_cast<size_t>(count), 0);
        }
        for (gid_t g : groups) {
            credentials->groups.push_back(g);
        }
        return credentials;
    }
    return nullptr;
}

std::shared_ptr<const UserProfile> loadUserProfile(const process::platform::Credentials& user) {
    passwd entry;
    std::vector<char> buffer;
    if (!passwdEntry(user.uid, entry, buffer)) {
        return nullptr;
    }
    auto profile = std::make_shared<UserProfile>();
    profile->userName = entry.pw_name;
    profile->home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    profile->shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
    return profile;
}

std::shared_ptr<const std::vector<std::string>>
createUserEnvironment(const process::platform::Credentials& user, const UserProfile& profile) {
    // Built from nothing, so the creator's own variables are not passed on.
    auto environment = std::make_shared<std::vector<std::string>>();
    environment->push_back("HOME=" + profile.home);
    environment->push_back("LOGNAME=" + profile.userName);
    environment->push_back("USER=" + profile.userName);
    environment->push_back("SHELL=" + (profile.shell.empty() ? std::string("/bin/sh") : profile.shell));
    environment->push_back(user.uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                         : "PATH=/usr/local/bin:/usr/bin:/bin");
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    struct stat st;
    // The folder is named only if it exists, for example /run/user/1000 for uid 1000; it is
    // normally there only while the user is logged in.
    if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        environment->push_back("XDG_RUNTIME_DIR=" + runtime);
    }
    return environment;
}

} // namespace vyx::services::platform
