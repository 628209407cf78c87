#pragma once

// A second local user for tests of what another user's processes may do, and children that run as it.

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "support/TempDir.h"

namespace vyx::test {

struct UserIds {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The test user "vyxotheruser", made on first use; nullopt without root.
inline std::optional<UserIds> otherUser() {
    if (geteuid() != 0) {
        return std::nullopt;
    }
    static const std::optional<UserIds> user = []() -> std::optional<UserIds> {
        runQuietly("id -u vyxotheruser || useradd -M -N -s /usr/sbin/nologin vyxotheruser");
        if (const passwd* entry = getpwnam("vyxotheruser")) {
            return UserIds{entry->pw_uid, entry->pw_gid};
        }
        return std::nullopt;
    }();
    return user;
}

// The start of a shell command that runs its program as `user`, without the test's groups.
inline std::string asUser(const UserIds& user) {
    return "setpriv --reuid=" + std::to_string(user.uid) + " --regid=" + std::to_string(user.gid) +
           " --clear-groups ";
}

// Copies of `files` in the folder `into` (made by the caller), all `user`'s alone: what another local
// user holding copies of them has.
inline bool giveCopies(const UserIds& user, const std::string& into, const std::vector<std::string>& files) {
    std::string command = "cp";
    for (const std::string& file : files) {
        command += " '" + file + "'";
    }
    const std::string owner = std::to_string(user.uid) + ":" + std::to_string(user.gid);
    return runQuietly(command + " '" + into + "/' && chown -R " + owner + " '" + into +
                      "' && chmod -R go-rwx '" + into + "'");
}

// Forks a child that drops to `user` and runs `body` (which may only make system calls: the test
// has threads), then ends; the child dies with the test. Its pid, or -1.
template <typename Body>
pid_t forkAsUser(const UserIds& user, Body&& body) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child != 0) {
        return child;
    }
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) {
        _exit(120);
    }
    // After the change of user, which clears the setting.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(121);
    }
    body();
    _exit(0);
}

} // namespace vyx::test
