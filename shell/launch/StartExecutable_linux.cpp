#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/stdc/EnvironmentLock.h"
#include "base/thread/ThreadStartHooks.h"
#include "foundation/logging/Log.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/system/SystemUtils.h"
#include "shell/launch/DesktopUser.h"
#include "shell/launch/StartExecutable.h"
#include "shell/launch/UserStartRequest.h"

extern char** environ;

namespace vyx::apps {

namespace {

// How much longer than the helper's own deadline its caller waits for its answer.
constexpr int kHelperGraceMs = 500;

// Started programs live on their own; a waiter per child keeps them from staying zombies.
void reapLater(pid_t pid) {
    std::thread([pid] {
        Vey::Thread::RunThreadStartHooks();
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// The system's words for an error number, for the log.
std::string errorText(int error) {
    std::string text = foundation::formatWin32Error(static_cast<uint32_t>(error));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(error) : text;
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

// The user's own environment, and the language and data folder a program of ours was told to use.
// How to reach the user's display the helper adds from the user's session: this process's
// DISPLAY may be anyone's.
std::vector<std::string> environmentFor(const DesktopUser& user) {
    std::vector<std::string> env = {
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "SHELL=" + user.shell,
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    for (const char* name : {"LANG", "LC_ALL", "XDG_DATA_HOME"}) {
        std::string value;
        if (Vey::StdC::GetEnvironmentVariable(name, value)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    return env;
}

// A started program begins a session of its own, with no signal blocked or handled.
void initSpawnAttributes(posix_spawnattr_t& attr) {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
    initSpawnAttributes(attr);
    pid_t pid = -1;
    int rc = 0;
    {
        // The child gets our environment as it is now, not an array a setenv is moving.
        Vey::Thread::LockGuard environment(Vey::StdC::EnvironmentMutex());
        rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argvPointers.data(), environ);
    }
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        VYX_LOG_ERROR("Failed to start client ({})", errorText(rc));
        return false;
    }
    reapLater(pid);
    return true;
}

bool startExecUsingExplorerCred(const std::string& exeName, const std::string& folder,
                                const std::string& args) {
    DesktopUser user;
    if (!lookUpDesktopUser(user)) {
        VYX_LOG_ERROR("Failed to access active shell view (no desktop session)");
        return false;
    }
    switch (startExecAsUser(user, exeName, folder, args, UserFiles())) {
    case UserStart::kStarted:
        return true;
    case UserStart::kNoDisplay:
        VYX_LOG_ERROR("Failed to start client: the desktop user's session shows no display.");
        return false;
    case UserStart::kFailed:
        break;
    }
    return false;
}

namespace {

// The files for the user as the helper walks them: the folder that exists already (the user's home
// or data folder), the folders to make below it one name at a time, the files in the last one.
bool planPlacement(const UserFiles& files, UserStartRequest& plan) {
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
        plan.files.push_back(UserStartRequest::File{name, file.bytes, file.exclusive});
    }
    return true;
}

void closeBoth(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
        }
    }
}

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Hands the whole request to the helper, bounded by the deadline.
bool sendRequest(int fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = poll(&waiting, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            errno = ready == 0 ? ETIMEDOUT : errno;
            return false;
        }
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return shutdown(fd, SHUT_WR) == 0;
}

} // namespace

UserStart startExecAsUser(const DesktopUser& user, const std::string& exeName, const std::string& folder,
                          const std::string& args, const UserFiles& files) {
    // Named as it is on this system: without the ".exe" of its name elsewhere.
    const std::string program = executablePath(folder, exeName);
    VYX_LOG_INFO("Starting client using explorer credentials: '{}' with args: '{}'", program, args);

    // Without a folder the program is one of ours, beside this one. The helper runs as this
    // process's user: it is taken from the programs' own folder only.
    std::string programFolder = folder;
    if (programFolder.empty()) {
        const std::string self = foundation::getExecutablePath();
        const size_t slash = self.find_last_of('/');
        programFolder = slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
    }
    if (programFolder.empty() || programFolder[0] != '/') {
        VYX_LOG_ERROR("Failed to start client: no program folder to start '{}' from.", program);
        return UserStart::kFailed;
    }
    UserStartRequest request;
    if (!planPlacement(files, request)) {
        VYX_LOG_ERROR("Failed to start client: the files for the user are not in one folder.");
        return UserStart::kFailed;
    }
    request.uid = static_cast<uint32_t>(user.uid);
    request.gid = static_cast<uint32_t>(user.gid);
    request.groups.assign(user.groups.begin(), user.groups.end());
    request.workDir = programFolder;
    request.program = executablePath(programFolder, exeName);
    request.argv = splitCommandLine(args);
    request.argv.insert(request.argv.begin(), request.program);
    request.env = environmentFor(user);
    request.display = user.session.display;
    request.sessionProcess = user.session.process > 0 ? static_cast<uint32_t>(user.session.process) : 0;
    request.session = user.session.name;
    const std::string bytes = encodeUserStartRequest(request);

    // This process may have crashed inside the allocator: no fork (it takes the allocator's locks),
    // only a start with vfork semantics of the helper beside the program, which does the rest. The
    // helper gets the request and result descriptors as 3 and 4, /dev/null as its standard streams
    // and nothing else of ours (a listening port, our log).
    std::string helper = executablePath(programFolder, kUserStartHelper);
    int channel[2] = {-1, -1};
    int result[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 || pipe2(result, O_CLOEXEC) != 0) {
        const int error = errno;
        closeBoth(channel);
        VYX_LOG_ERROR("Failed to start client ({})", errorText(error));
        return UserStart::kFailed;
    }
    // Above the numbers they get in the helper, so that placing one never closes the other.
    int helperEnds[2] = {fcntl(channel[1], F_DUPFD_CLOEXEC, 10), fcntl(result[1], F_DUPFD_CLOEXEC, 10)};
    close(channel[1]);
    close(result[1]);
    channel[1] = result[1] = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, helperEnds[0], kUserStartRequestFd);
    posix_spawn_file_actions_adddup2(&actions, helperEnds[1], kUserStartResultFd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, kUserStartResultFd + 1);
    posix_spawnattr_t attr;
    initSpawnAttributes(attr);
    char* helperArgv[] = {helper.data(), nullptr};
    char* helperEnv[] = {nullptr};
    pid_t pid = -1;
    int rc = helperEnds[0] < 0 || helperEnds[1] < 0 ? EMFILE : 0;
    if (rc == 0) {
        rc = posix_spawn(&pid, helper.c_str(), &actions, &attr, helperArgv, helperEnv);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    closeBoth(helperEnds);
    if (rc != 0) {
        closeBoth(channel);
        closeBoth(result);
        VYX_LOG_ERROR("Failed to start client ({})", errorText(rc));
        return UserStart::kFailed;
    }

    // The helper ends itself at its deadline; this process waits that long and a little more.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(kUserStartDeadlineSeconds * 1000 + kHelperGraceMs);
    const bool sent = sendRequest(channel[0], bytes, deadline);
    const int sendError = errno;
    closeBoth(channel);
    int childError = 0;
    ssize_t n = -1;
    bool timedOut = false;
    for (;;) {
        pollfd waiting{result[0], POLLIN, 0};
        const int ready = poll(&waiting, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        n = read(result[0], &childError, sizeof(childError));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    closeBoth(result);
    if (sent && !timedOut && n == 0) {
        // The result closed without a word: the program was started.
        reapLater(pid);
        return UserStart::kStarted;
    }
    if (n <= 0) {
        // Only a helper that answered is sure to end by itself.
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        VYX_LOG_ERROR("Failed to start client: the user's files were not placed in time.");
        return UserStart::kFailed;
    }
    if (sent && n == static_cast<ssize_t>(sizeof(childError)) && childError == kUserStartNoDisplay) {
        return UserStart::kNoDisplay;
    }
    const int error = n == static_cast<ssize_t>(sizeof(childError)) && childError > 0
                          ? childError
                          : (!sent ? sendError : EIO);
    VYX_LOG_ERROR("Failed to start client ({})", errorText(error));
    return UserStart::kFailed;
}

} // namespace vyx::apps
