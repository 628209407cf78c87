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

#include "support/CommandOutput.h"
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

// `count` test users "vyxotheruser1", "vyxotheruser2"..., made on first use; empty without root or
// when one cannot be made. Tests running side by side may make them at once: each waits its turn.
inline std::vector<UserIds> otherUsers(size_t count) {
    std::vector<UserIds> users;
    if (geteuid() != 0) {
        return users;
    }
    for (size_t i = 1; i <= count; ++i) {
        const std::string name = "vyxotheruser" + std::to_string(i);
        const passwd* entry = nullptr;
        for (int attempt = 0; attempt < 50 && (entry = getpwnam(name.c_str())) == nullptr; ++attempt) {
            (void)runQuietly("id -u " + name + " || useradd -M -N -s /usr/sbin/nologin " + name);
            if ((entry = getpwnam(name.c_str())) == nullptr) {
                usleep(100 * 1000); // another test holds the user database's lock
            }
        }
        if (entry == nullptr) {
            return {};
        }
        users.push_back(UserIds{entry->pw_uid, entry->pw_gid});
    }
    return users;
}

// The start of a shell command that runs its program as `user`, without the test's groups.
inline std::string asUser(const UserIds& user) {
    return "setpriv --reuid=" + std::to_string(user.uid) + " --regid=" + std::to_string(user.gid) +
           " --clear-groups ";
}

// One folder the test makes for another user, with copies of all that user needs (scripts, their
// stubs, certificates), all that user's alone: nothing of the test's own tree needs to be readable
// by another user, as it is not when the tree lies in a folder only root may enter.
class UserCopies {
public:
    // Copies of `sources` (files, or folders with all they hold), each under its own name.
    UserCopies(const UserIds& user, const std::vector<std::string>& sources) {
        if (mDir.path().empty()) {
            mError = "no folder could be made for the other user's copies";
            return;
        }
        std::string command = "cp -R";
        for (const std::string& source : sources) {
            command += " " + shellQuoted(source);
        }
        const std::string folder = shellQuoted(mDir.path());
        const std::string owner = std::to_string(user.uid) + ":" + std::to_string(user.gid);
        command += " " + folder + "/ && chown -R " + owner + " " + folder + " && chmod -R go-rwx " + folder;
        // What the user cannot read of them is named, as the user sees it.
        command += " && " + asUser(user) + "find " + folder + " ! -readable";
        const std::string said = commandOutput("(" + command + ") 2>&1 && echo COPIED");
        if (said != "COPIED\n") {
            const std::string first = said.substr(0, said.find('\n'));
            mError = "the other user's copies could not be made: " + (first.empty() ? "no output" : first);
        }
    }

    // Why the copies could not be made, in one line; empty once they were.
    const std::string& error() const { return mError; }
    // The copy of the source whose last name is `name`.
    std::string file(const std::string& name) const { return mDir.file(name); }
    const std::string& path() const { return mDir.path(); }

private:
    TempDir mDir;
    std::string mError;
};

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
