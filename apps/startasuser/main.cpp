// Started by an elevated program of ours to run a program as the desktop user. The elevated
// program may have crashed (inside the allocator, say), so it only starts this helper, with vfork
// semantics, and hands over the request; everything else happens here, in a fresh process: the
// helper becomes the user for good, places the user's files as that user, learns from the user's own
// session how to reach that user's display, and starts the program there. A failure is written to
// the result descriptor as an errno value; files placed for a session without a display, as
// kUserStartNoDisplay.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "SessionSources.h"
#include "shell/launch/SessionEnvironment.h"
#include "shell/launch/UserStartRequest.h"
#include "shell/launch/WaitingCopies.h"

using vyx::apps::SessionReach;
using vyx::apps::UserStartRequest;

namespace {

void answer(int value) {
    ssize_t ignored = write(vyx::apps::kUserStartResultFd, &value, sizeof(value));
    (void)ignored;
}

[[noreturn]] void fail(int error) {
    answer(error > 0 ? error : EIO);
    _exit(127);
}

bool readRequest(std::string& bytes) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(vyx::apps::kUserStartRequestFd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (bytes.size() + static_cast<size_t>(got) > vyx::apps::kMaxUserStartRequest) {
            errno = E2BIG;
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

// The system calls themselves: this process has one thread, and nothing between it and the kernel
// is to decide what "dropped" means.
bool becomeUser(const UserStartRequest& request) {
    std::vector<gid_t> groups(request.groups.begin(), request.groups.end());
    const uid_t uid = request.uid;
    const gid_t gid = request.gid;
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        syscall(SYS_setresgid, gid, gid, gid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0) {
        return false;
    }
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    if (getresuid(&real, &effective, &saved) != 0 || real != uid || effective != uid || saved != uid) {
        errno = EPERM;
        return false;
    }
    // The privileges must be gone for good.
    if (uid != 0 && syscall(SYS_setresuid, 0, 0, 0) == 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

// From here on the helper is the user and acts as the user: it follows the user's own links like
// any program of theirs, and takes only a folder or a single-link regular file that the user owns,
// checked on what was opened. It never waits on a FIFO and never opens a terminal as its own.

int openUserFolder(int parent, const char* name, bool last, uid_t uid) {
    if (mkdirat(parent, name, last ? 0700 : 0755) != 0 && errno != EEXIST) {
        return -1;
    }
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// A file this request wrote, as it was opened.
struct Written {
    const std::string* name;
    dev_t device;
    ino_t inode;
};

// Nothing of a request that failed is left half done: each file it wrote is emptied, and its name
// removed where the name is the file itself (not the user's link to a file of theirs).
void removeWritten(int folder, const std::vector<Written>& written) {
    for (const Written& file : written) {
        struct stat st {};
        const int fd = openat(folder, file.name->c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            if (fstat(fd, &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode) {
                (void)ftruncate(fd, 0);
            }
            close(fd);
        }
        if (fstatat(folder, file.name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == file.device &&
            st.st_ino == file.inode) {
            (void)unlinkat(folder, file.name->c_str(), 0);
        }
    }
}

bool writeUserFile(int folder, const UserStartRequest::File& file, uid_t uid, std::vector<Written>& written) {
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (file.exclusive ? O_EXCL : 0);
    const int fd = openat(folder, file.name.c_str(), flags, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid || st.st_nlink != 1) {
        close(fd);
        errno = EPERM;
        return false;
    }
    // From here on the file is this request's: emptied and removed should anything fail.
    written.push_back(Written{&file.name, st.st_dev, st.st_ino});
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    size_t done = 0;
    while (done < file.bytes.size()) {
        const ssize_t got = write(fd, file.bytes.data() + done, file.bytes.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            const int error = got < 0 ? errno : EIO;
            close(fd);
            errno = error;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return close(fd) == 0;
}

bool placeUserFiles(const UserStartRequest& request) {
    if (request.base.empty()) {
        return true;
    }
    int folder = open(request.base.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    for (size_t i = 0; folder >= 0 && i < request.folderNames.size(); ++i) {
        const int next = openUserFolder(folder, request.folderNames[i].c_str(),
                                        i + 1 == request.folderNames.size(), request.uid);
        const int error = errno;
        close(folder);
        folder = next;
        errno = error;
    }
    if (folder < 0) {
        return false;
    }
    std::vector<Written> written;
    for (const UserStartRequest::File& file : request.files) {
        if (!writeUserFile(folder, file, request.uid, written)) {
            const int error = errno;
            removeWritten(folder, written);
            close(folder);
            errno = error;
            return false;
        }
    }
    // A crash report copy placed for the user: no more than a few wait.
    for (const UserStartRequest::File& file : request.files) {
        std::string program;
        std::string number;
        if (vyx::apps::parseWaitingCopyName(file.name, program, number)) {
            vyx::apps::dropOldestWaitingCopies(folder, file.name);
        }
    }
    close(folder);
    return true;
}

// How to reach the user's display, from the session's own sources, read as the user: the kernel
// shows a process's environment to the user only when that process is wholly the user's, so the
// read itself is the check that the process is theirs. The session's process first (a display
// manager's root one shows nothing), then the user's processes logind counts to the session, then,
// while the way to a display is still not whole, the user's service manager (where GNOME and KDE
// Plasma keep it).
SessionReach reachOfSession(const UserStartRequest& request, bool& compositor) {
    SessionReach reach;
    reach.display = request.display;
    const auto whole = [&] {
        compositor =
            !reach.waylandDisplay.empty() &&
            vyx::apps::compositorAnswers(vyx::apps::runtimeDirFor(reach, request.uid), reach.waylandDisplay);
        return compositor || (!reach.display.empty() && !reach.xauthority.empty());
    };
    const pid_t leader = static_cast<pid_t>(request.sessionProcess);
    vyx::apps::addSessionReach(reach, vyx::apps::processReach(leader), request.display);
    if (request.session.empty() || whole()) {
        return reach;
    }
    for (pid_t pid : vyx::apps::sessionProcesses(request.session, request.uid, leader)) {
        vyx::apps::addSessionReach(reach, vyx::apps::processReach(pid), request.display);
        if (whole()) {
            return reach;
        }
    }
    vyx::apps::addSessionReach(reach, vyx::apps::serviceManagerReach(request.uid), request.display);
    (void)whole();
    return reach;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

int main() {
    // Whatever the user put in its way, the helper does not outlive its caller's wait.
    alarm(vyx::apps::kUserStartDeadlineSeconds);
    if (fcntl(vyx::apps::kUserStartResultFd, F_SETFD, FD_CLOEXEC) != 0) {
        _exit(127);
    }
    std::string bytes;
    UserStartRequest request;
    if (!readRequest(bytes)) {
        fail(errno);
    }
    if (!decodeUserStartRequest(bytes.data(), bytes.size(), request)) {
        fail(EINVAL);
    }
    bytes = std::string();
    close(vyx::apps::kUserStartRequestFd);
    if (!becomeUser(request)) {
        fail(errno);
    }
    if (!request.workDir.empty() && chdir(request.workDir.c_str()) != 0) {
        fail(errno);
    }
    if (!placeUserFiles(request)) {
        fail(errno);
    }
    // The program appears on the user's own display, or nowhere: the files wait in the user's folder.
    bool compositor = false;
    const SessionReach reach = reachOfSession(request, compositor);
    const std::vector<std::string> session = vyx::apps::sessionVariables(reach, request.uid, compositor);
    if (session.empty()) {
        answer(vyx::apps::kUserStartNoDisplay);
        _exit(0);
    }
    request.env.insert(request.env.end(), session.begin(), session.end());
    std::vector<char*> argv = pointersTo(request.argv);
    std::vector<char*> env = pointersTo(request.env);
    alarm(0);
    execve(request.program.c_str(), argv.data(), env.data());
    fail(errno);
}
