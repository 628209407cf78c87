#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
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

// Creates one folder of the user's, or finds it; async-signal-safe.
bool makeUserFolder(const char* path, bool last) {
    if (mkdir(path, last ? 0700 : 0755) == 0) {
        return true;
    }
    struct stat st {};
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes one file as the user; async-signal-safe.
bool writeUserFile(const PlacedFile& file) {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (file.exclusive ? O_EXCL : O_TRUNC);
    const int fd = open(file.path.c_str(), flags, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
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

// Runs in the child, already as the user: whatever it makes is the user's and nothing it makes can
// reach further than the user could.
bool placeUserFiles(const UserFiles& files) {
    for (size_t i = 0; i < files.folders.size(); ++i) {
        if (!makeUserFolder(files.folders[i].c_str(), i + 1 == files.folders.size())) {
            return false;
        }
    }
    for (const PlacedFile& file : files.files) {
        if (!writeUserFile(file)) {
            return false;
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
        close(pipeFds[0]);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) {
            signal(s, SIG_DFL);
        }
        int error = 0;
        if (setsid() < 0 || setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            error = errno;
        } else if (uid != 0 && setuid(0) == 0) {
            error = EPERM; // the privileges must be gone for good
        } else if (workDir != nullptr && chdir(workDir) != 0) {
            error = errno;
        } else if (!placeUserFiles(files)) {
            error = errno != 0 ? errno : EIO;
        } else {
            execve(argvPointers[0], argvPointers.data(), envPointers.data());
            error = errno;
        }
        ssize_t ignored = write(pipeFds[1], &error, sizeof(error));
        (void)ignored;
        _exit(127);
    }
    close(pipeFds[1]);
    int childError = 0;
    ssize_t n;
    do {
        n = read(pipeFds[0], &childError, sizeof(childError));
    } while (n < 0 && errno == EINTR);
    close(pipeFds[0]);
    if (n > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        VYX_LOG_ERROR("Failed to start client (0x%08x)", static_cast<unsigned>(childError));
        return false;
    }
    reapLater(pid);
    return true;
}

} // namespace vyx::apps
