/*
 * Starts a child process that waits on a pipe before it executes its program, so that the parent
 * can place it in a job first. createSuspended forks and fills the ChildHandles, resume releases
 * the child and learns whether the exec worked, terminateJob kills the job, and closeHandles gives
 * the descriptors back. A job is a cgroup v2 folder when one can be made, otherwise the child's
 * process group. The cgroup switch and the job counter are atomics shared by the whole process.
 */
#include "elevation/platform/IProcessPlatform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "online/grpc/DescriptorLimit.h"

extern char** environ;

namespace vyx::services::process::platform {

namespace {

std::atomic<bool> gCgroupsAllowed{true};
std::atomic<uint32_t> gJobCounter{0};

// Gives -1 when the kernel has no such call; the users of the descriptor check for a negative
// value and then do without it.
int pidfdOpen(int pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Resetting to -1 makes a second call do nothing; otherwise it could close a number the system has
// meanwhile given to another file.
void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The cgroup v2 folder of this process, or empty when there is no writable v2 tree.
std::string ownCgroupFolder() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    std::string mountPoint;
    while (std::getline(mounts, line)) {
        // The number of optional fields before the separator varies, so the file system type is
        // found by the " - " and not by counting fields.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string id, parent, devices, root, point;
        fields >> id >> parent >> devices >> root >> point;
        // Only a mount that shows the hierarchy from its root can be joined with the path read
        // from /proc/self/cgroup below.
        if (root == "/") {
            mountPoint = point;
            break;
        }
    }
    if (mountPoint.empty()) {
        return std::string();
    }
    std::ifstream groups("/proc/self/cgroup");
    while (std::getline(groups, line)) {
        // The v2 entry has number 0 and no controller names: "0::/user.slice/a" gives
        // "/user.slice/a". A bare "/" is cleared so that the mount point gets no trailing slash.
        if (line.rfind("0::", 0) == 0) {
            std::string path = line.substr(3);
            if (path == "/") {
                path.clear();
            }
            return mountPoint + path;
        }
    }
    return std::string();
}

// The file must already exist, as nothing is created here. Control files act on a single write, so
// a short count is a failure.
bool writeText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Creates a child group and moves the (waiting) child into it; null on any failure.
std::shared_ptr<const std::string> makeCgroupJob(int pid) {
    if (!gCgroupsAllowed.load()) {
        return nullptr;
    }
    const std::string parent = ownCgroupFolder();
    if (parent.empty() || access(parent.c_str(), W_OK) != 0) {
        return nullptr;
    }
    // The process id and a counter keep the names apart: the first job of process 500 gets
    // "vyx-job-500-1".
    const std::string path =
        parent + "/vyx-job-" + std::to_string(getpid()) + "-" + std::to_string(gJobCounter.fetch_add(1) + 1);
    if (mkdir(path.c_str(), 0755) != 0) {
        return nullptr;
    }
    // The child is still blocked on its resume pipe, so everything the program starts later is
    // born inside this group. If the move fails, the caller falls back to the process group.
    if (!writeText(path + "/cgroup.procs", std::to_string(pid))) {
        rmdir(path.c_str());
        return nullptr;
    }
    // rmdir fails while processes remain; the folder is then left to the system.
    return std::shared_ptr<const std::string>(new std::string(path), [](const std::string* p) {
        rmdir(p->c_str());
        delete p;
    });
}

void reapIfExited(int pidfd) {
    if (pidfd < 0) {
        return;
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    // P_PIDFD is 3; only a child of ours can be reaped, anything else fails harmlessly.
    waitid(static_cast<idtype_t>(3), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
}

// Returns 0 with `populated` set, or an errno value. The file holds pairs such as "populated 1";
// EIO means that the key was not among them.
int readCgroupPopulated(const std::string& path, bool& populated) {
    std::ifstream events(path + "/cgroup.events");
    if (!events) {
        return errno != 0 ? errno : ENOENT;
    }
    std::string key;
    int value = 0;
    while (events >> key >> value) {
        if (key == "populated") {
            populated = value != 0;
            return 0;
        }
    }
    return EIO;
}

// Runs in the forked child, hence _exit: a normal exit would flush the buffers and run the exit
// handlers copied from the parent. The number is sent as four bytes, the size resume expects.
[[noreturn]] void childFail(int statusFd, int error) {
    const int32_t value = error;
    (void)!write(statusFd, &value, sizeof(value));
    _exit(127);
}

} // namespace

std::string errorText(int error) {
    return std::error_code(error, std::system_category()).message();
}

// Read only when a job is made, so jobs that already have a cgroup keep it.
void setCgroupsAllowed(bool allowed) {
    gCgroupsAllowed.store(allowed);
}

// The checks use the open descriptor and not the path, so they hold for the file that is later
// executed even if the path is replaced in between. One execute bit of the three is enough. The
// caller owns the descriptor returned.
int openExecutable(const std::string& path, int& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        error = EACCES;
        close(fd);
        return -1;
    }
    error = 0;
    return fd;
}

// Returns 0 or an errno value. On success the child exists but is blocked in its read, and `out`
// holds the descriptors that resume and closeHandles need.
int createSuspended(const SpawnRequest& request, ChildHandles& out) {
    out = ChildHandles();
    // Everything the child needs is built before fork: after it only async-signal-safe calls run.
    std::vector<std::string> arguments = request.arguments;
    if (arguments.empty()) {
        arguments.push_back(request.executable);
    }
    std::vector<char*> argv;
    // These pointers refer into the strings of `arguments`, which must stay unchanged until the
    // exec; the same holds for `environment` below.
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    // A given environment replaces the creator's as a whole; nothing is merged.
    char** envArray = environ;
    if (request.environment) {
        environment = *request.environment;
        for (std::string& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        envArray = envp.data();
    }
    std::vector<gid_t> groups;
    if (request.credentials) {
        for (uint32_t g : request.credentials->groups) {
            groups.push_back(static_cast<gid_t>(g));
        }
    }
    const bool dropPrivileges = request.credentials.has_value() && geteuid() == 0;
    if (request.credentials && !dropPrivileges && request.credentials->uid != geteuid()) {
        return EPERM; // only a privileged creator can start a process as another user
    }
    const std::string cwd = request.currentDirectory;
    // The program raised its own descriptor limit as a server; what it starts gets the limit the
    // program was started with.
    rlimit startingLimit{};
    const bool restoreLimit = vyx::services::ipc::startingDescriptorLimit(startingLimit);

    // One byte travels to the child on the first pipe, an error number back on the second.
    // Close-on-exec keeps their ends out of the programs that are executed.
    int resumePipe[2];
    int statusPipe[2];
    if (pipe2(resumePipe, O_CLOEXEC) != 0) {
        return errno;
    }
    if (pipe2(statusPipe, O_CLOEXEC) != 0) {
        const int e = errno;
        close(resumePipe[0]);
        close(resumePipe[1]);
        return e;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(resumePipe[0]);
        close(resumePipe[1]);
        close(statusPipe[0]);
        close(statusPipe[1]);
        return e;
    }
    if (pid == 0) {
        // If the child kept this write end, its own read below would never see end of file when
        // the parent goes away.
        close(resumePipe[1]);
        close(statusPipe[0]);
        setpgid(0, 0);
        // The signal mask survives an exec, so the program would otherwise start with whatever the
        // forking thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char go = 0;
        ssize_t r;
        do {
            r = read(resumePipe[0], &go, 1);
        } while (r < 0 && errno == EINTR);
        if (r != 1) {
            _exit(127); // released without a resume: the creator is gone or terminated us
        }
        close(resumePipe[0]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            childFail(statusPipe[1], errno);
        }
        if (dropPrivileges) {
            // Groups come first and the user last, because a process that has given up root may no
            // longer change its groups. Setting the real, effective and saved ids leaves no old id
            // to return to.
            if (setgroups(groups.size(), groups.data()) != 0 ||
                setresgid(request.credentials->gid, request.credentials->gid, request.credentials->gid) !=
                    0 ||
                setresuid(request.credentials->uid, request.credentials->uid, request.credentials->uid) !=
                    0) {
                childFail(statusPipe[1], errno);
            }
        }
        // An ignored signal stays ignored across an exec, so the default is put back for the
        // program.
        signal(SIGPIPE, SIG_DFL);
        if (restoreLimit) {
            (void)setrlimit(RLIMIT_NOFILE, &startingLimit);
        }
        if (request.executableFd >= 0) {
            fexecve(request.executableFd, argv.data(), envArray);
        } else {
            execve(request.executable.c_str(), argv.data(), envArray);
        }
        childFail(statusPipe[1], errno);
    }
    close(resumePipe[0]);
    // The parent's copy must go, or the pipe would stay open after the exec and resume would wait
    // for its full timeout.
    close(statusPipe[1]);
    setpgid(pid, pid); // also done by the child; whichever runs first wins the race
    out.pid = pid;
    out.pidfd = pidfdOpen(pid);
    out.resumeFd = resumePipe[1];
    out.execStatusFd = statusPipe[0];
    out.job.cgroup = makeCgroupJob(pid);
    out.job.pgid = pid;
    return 0;
}

// Works once per child: the descriptor is closed after the byte is sent, and a second call gets
// EINVAL.
int resume(ChildHandles& handles) {
    if (handles.resumeFd < 0) {
        return EINVAL;
    }
    const char go = 1;
    const ssize_t w = write(handles.resumeFd, &go, 1);
    // Saved at once, because the close that follows may change errno.
    const int writeError = errno;
    closeFd(handles.resumeFd);
    handles.resumed = true;
    if (w != 1) {
        closeFd(handles.execStatusFd);
        return writeError != 0 ? writeError : EIO;
    }
    // The status pipe closes on a successful exec; a failure sends the child's errno first.
    int result = 0;
    if (handles.execStatusFd >= 0) {
        pollfd p{handles.execStatusFd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, 10000);
        } while (ready < 0 && errno == EINTR);
        if (ready == 1) {
            int32_t childError = 0;
            // End of file reads 0 bytes and leaves the result at 0. Four bytes carry the child's
            // errno, for example 2 (ENOENT) for a missing program. After 10 seconds of silence the
            // result is ETIMEDOUT, and the child is not killed here.
            const ssize_t r = read(handles.execStatusFd, &childError, sizeof(childError));
            if (r == static_cast<ssize_t>(sizeof(childError))) {
                result = childError != 0 ? childError : EIO;
            }
        } else if (ready == 0) {
            result = ETIMEDOUT;
        }
        closeFd(handles.execStatusFd);
    }
    return result;
}

// Signals the whole job but waits only for the child itself. ESRCH is no error, since the process
// is already gone.
int terminateJob(ChildHandles& handles) {
    int result = 0;
    if (handles.job.usesCgroup()) {
        // One write to cgroup.kill ends the whole group. Where the kernel lacks that file the open
        // fails, and the members are killed one by one.
        if (!writeText(*handles.job.cgroup + "/cgroup.kill", "1")) {
            std::ifstream procs(*handles.job.cgroup + "/cgroup.procs");
            int pid = 0;
            while (procs >> pid) {
                if (kill(pid, SIGKILL) != 0 && errno != ESRCH) {
                    result = errno;
                }
            }
        }
    } else if (handles.job.pgid > 0) {
        if (kill(-handles.job.pgid, SIGKILL) != 0 && errno != ESRCH) {
            result = errno;
        }
    }
    if (handles.pidfd >= 0) {
        // The child itself, in case it had not yet joined its group; through the pidfd so that a
        // reused process id is never hit.
        syscall(SYS_pidfd_send_signal, handles.pidfd, SIGKILL, nullptr, 0);
        siginfo_t info;
        std::memset(&info, 0, sizeof(info));
        // Blocks until the child has ended and collects its status; if it was already reaped,
        // waitid fails with ECHILD and the loop ends.
        while (waitid(static_cast<idtype_t>(3), static_cast<id_t>(handles.pidfd), &info, WEXITED) < 0 &&
               errno == EINTR) {
        }
    }
    return result;
}

// Closing resumeFd lets a child that was never resumed read end of file and exit with 127. A
// program already running goes on, and the job reference is left in place.
void closeHandles(ChildHandles& handles) {
    closeFd(handles.resumeFd);
    closeFd(handles.execStatusFd);
    reapIfExited(handles.pidfd);
    closeFd(handles.pidfd);
    handles.pid = -1;
}

// The duplicate belongs to the caller. A negative input sets errno just as a failing fcntl would.
int duplicateDescriptor(int fd) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void closeDescriptor(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

// Returns 1 while the job has members, 2 when it is empty and 0 with a text in `error` when this
// cannot be told. The child is reaped first, because a zombie still answers the signal 0 test and
// would make its group look alive.
int queryJob(const JobRef& job, int pidfd, std::string& error) {
    reapIfExited(pidfd);
    if (job.usesCgroup()) {
        bool populated = false;
        const int e = readCgroupPopulated(*job.cgroup, populated);
        if (e != 0) {
            error = errorText(e);
            return 0;
        }
        return populated ? 1 : 2;
    }
    if (job.pgid <= 0) {
        error = errorText(EINVAL);
        return 0;
    }
    if (kill(-job.pgid, 0) == 0) {
        return 1;
    }
    if (errno == ESRCH) {
        return 2;
    }
    if (errno == EPERM) {
        return 1; // a member runs as another user: it exists
    }
    error = errorText(errno);
    return 0;
}

} // namespace vyx::services::process::platform
