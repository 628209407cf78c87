#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/stdc/EnvironmentLock.h"
#include "base/thread/ThreadStartHooks.h"
#include "foundation/logging/Log.h"
#include "shell/launch/DesktopUser.h"
#include "shell/launch/StartExecutable.h"

extern char** environ;

namespace vyx::apps {

namespace {

// Started programs live on their own; a waiter per child keeps them from staying zombies.
void reapLater(pid_t pid) {
    std::thread([pid] {
        Vey::Thread::RunThreadStartHooks();
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> environmentFor(const DesktopUser& user) {
    std::vector<std::string> env = {
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "SHELL=" + user.shell,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=/run/user/" + std::to_string(user.uid),
    };
    // The desktop the program is to appear on, and the data folder a program of ours was told to use.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "LANG", "LC_ALL", "XDG_DATA_HOME"}) {
        std::string value;
        if (Vey::StdC::GetEnvironmentVariable(name, value)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    return env;
}

} // namespace

bool isProcessElevated() {
    return geteuid() == 0;
}

bool startExecWithSameCredentials(const std::string& path, const std::string& args) {
    VYX_LOG_INFO("Starting client with same credentials: '%s' with args: '%s'", path.c_str(), args.c_str());
    std::vector<std::string> argv = splitCommandLine(args);
    argv.insert(argv.begin(), path);
    std::vector<char*> argvPointers = pointersTo(argv);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = 0;
    {
        // The child gets our environment as it is now, not an array a setenv is moving.
        Vey::Thread::LockGuard environment(Vey::StdC::EnvironmentMutex());
        rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argvPointers.data(), environ);
    }
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        VYX_LOG_ERROR("Failed to start client (%d)", rc);
        return false;
    }
    reapLater(pid);
    return true;
}

bool startExecUsingExplorerCred(const std::string& exeName, const std::string& folder,
                                const std::string& args) {
    DesktopUser user;
    if (!lookUpDesktopUser(user)) {
        VYX_LOG_ERROR("Failed to access active shell view (0x%08x)", static_cast<unsigned>(ENOENT));
        return false;
    }
    return startExecAsUser(user, exeName, folder, args, UserFiles());
}

namespace {

// How long the child that becomes the user may take to place its files and start the program.
constexpr int kChildDeadlineMs = 10000;

// The user's files as the child walks them: the folder that exists already (the user's home or
// data folder), the folders to make below it one name at a time, the files in the last one.
struct Placement {
    std::string base;
    std::vector<std::string> folderNames;
    std::vector<std::string> fileNames;
};

bool planPlacement(const UserFiles& files, Placement& plan) {
    const auto split = [](const std::string& path, std::string& parent, std::string& name) {
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash + 1 >= path.size()) {
            return false;
        }
        parent = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
        return name != "." && name != "..";
    };
    std::string last;
    for (size_t i = 0; i < files.folders.size(); ++i) {
        std::string parent;
        std::string name;
        if (!split(files.folders[i], parent, name) || (i > 0 && parent != last)) {
            return false;
        }
        if (i == 0) {
            plan.base = parent;
        }
        plan.folderNames.push_back(name);
        last = files.folders[i];
    }
    for (const PlacedFile& file : files.files) {
        std::string parent;
        std::string name;
        if (!split(file.path, parent, name)) {
            return false;
        }
        if (last.empty()) {
            last = parent;
            plan.base = parent;
        }
        if (parent != last) {
            return false;
        }
        plan.fileNames.push_back(name);
    }
    return true;
}

// The rest runs in the child, already as the user, with async-signal-safe calls only. Every name
// in the user's folder is opened without following a link or waiting on a FIFO, and only a
// missing name or a folder or regular file of the user's own is taken.

int openUserFolder(int parent, const char* name, bool last, uid_t uid) {
    if (mkdirat(parent, name, last ? 0700 : 0755) != 0 && errno != EEXIST) {
        return -1;
    }
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

bool writeUserFile(int folder, const char* name, const PlacedFile& file, uid_t uid) {
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (file.exclusive ? O_EXCL : 0);
    const int fd = openat(folder, name, flags, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid || st.st_nlink != 1 ||
        fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        errno = EPERM;
        return false;
    }
    size_t done = 0;
    while (done < file.bytes.size()) {
        const ssize_t got = write(fd, file.bytes.data() + done, file.bytes.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return close(fd) == 0;
}

bool placeUserFiles(const Placement& plan, const UserFiles& files, uid_t uid) {
    if (plan.base.empty()) {
        return true;
    }
    // Above the folders made here the path is the user's own to choose; they reach nothing by it
    // that they could not reach anyway.
    int folder = open(plan.base.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    for (size_t i = 0; folder >= 0 && i < plan.folderNames.size(); ++i) {
        const int next =
            openUserFolder(folder, plan.folderNames[i].c_str(), i + 1 == plan.folderNames.size(), uid);
        close(folder);
        folder = next;
    }
    if (folder < 0) {
        return false;
    }
    for (size_t i = 0; i < files.files.size(); ++i) {
        if (!writeUserFile(folder, plan.fileNames[i].c_str(), files.files[i], uid)) {
            const int error = errno;
            close(folder);
            errno = error;
            return false;
        }
    }
    close(folder);
    return true;
}

// Keeps only the report pipe (moved to 3) and points the standard streams at /dev/null: the
// crashed program's sockets and files (a listening port, its log) must not live on in the child.
bool keepOnlyReportPipe(int& pipeFd) {
    if (pipeFd != 3) {
        if (dup2(pipeFd, 3) < 0) {
            return false;
        }
        pipeFd = 3;
    }
    if (fcntl(3, F_SETFD, FD_CLOEXEC) != 0) {
        return false;
    }
    const int null = open("/dev/null", O_RDWR | O_NOCTTY);
    if (null < 0) {
        return false;
    }
    for (int stream = 0; stream < 3; ++stream) {
        if (null != stream && dup2(null, stream) < 0) {
            return false;
        }
    }
    if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
        const long limit = sysconf(_SC_OPEN_MAX);
        for (long fd = 4; fd < (limit > 0 && limit < (1 << 20) ? limit : 65536); ++fd) {
            close(static_cast<int>(fd));
        }
    }
    return true;
}

} // namespace

bool startExecAsUser(const DesktopUser& user, const std::string& exeName, const std::string& folder,
                     const std::string& args, const UserFiles& files) {
    VYX_LOG_INFO("Starting client using explorer credentials: '%s/%s' with args: '%s'", folder.c_str(),
                 exeName.c_str(), args.c_str());

    // Everything the child needs is prepared here: after fork only async-signal-safe calls.
    Placement plan;
    if (!planPlacement(files, plan)) {
        VYX_LOG_ERROR("Failed to start client: the files for the user are not in one folder.");
        return false;
    }
    const std::string path = executablePath(folder, exeName);
    std::vector<std::string> argv = splitCommandLine(args);
    argv.insert(argv.begin(), path);
    std::vector<char*> argvPointers = pointersTo(argv);
    std::vector<std::string> env = environmentFor(user);
    std::vector<char*> envPointers = pointersTo(env);
    std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
    const uid_t uid = static_cast<uid_t>(user.uid);
    const gid_t gid = static_cast<gid_t>(user.gid);
    const char* workDir = folder.empty() ? nullptr : folder.c_str();

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        VYX_LOG_ERROR("Failed to start client (0x%08x)", static_cast<unsigned>(errno));
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        VYX_LOG_ERROR("Failed to start client (0x%08x)", static_cast<unsigned>(error));
        return false;
    }
    if (pid == 0) {
        int report = pipeFds[1];
        if (!keepOnlyReportPipe(report)) {
            _exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) {
            signal(s, SIG_DFL);
        }
        // Should the waiting parent be gone, the child still ends.
        alarm(static_cast<unsigned>(kChildDeadlineMs / 1000 + 5));
        int error = 0;
        if (setsid() < 0 || setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            error = errno;
        } else if (uid != 0 && setuid(0) == 0) {
            error = EPERM; // the privileges must be gone for good
        } else if (workDir != nullptr && chdir(workDir) != 0) {
            error = errno;
        } else if (!placeUserFiles(plan, files, uid)) {
            error = errno != 0 ? errno : EIO;
        } else {
            alarm(0);
            execve(argvPointers[0], argvPointers.data(), envPointers.data());
            error = errno;
        }
        ssize_t ignored = write(report, &error, sizeof(error));
        (void)ignored;
        _exit(127);
    }
    close(pipeFds[1]);
    // The child is bounded: whatever the user put in its way, this process does not wait for long.
    int childError = 0;
    ssize_t n = -1;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildDeadlineMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd waiting{pipeFds[0], POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        n = read(pipeFds[0], &childError, sizeof(childError));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    close(pipeFds[0]);
    int status = 0;
    if (timedOut || n != 0) {
        if (timedOut || n < 0) {
            kill(pid, SIGKILL);
        }
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (timedOut) {
            VYX_LOG_ERROR("Failed to start client: the user's files were not placed in time.");
        } else {
            VYX_LOG_ERROR("Failed to start client (0x%08x)", static_cast<unsigned>(n > 0 ? childError : EIO));
        }
        return false;
    }
    // The pipe closed without a word: the program was started.
    reapLater(pid);
    return true;
}

} // namespace vyx::apps
