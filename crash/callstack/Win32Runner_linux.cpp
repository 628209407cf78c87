/*
 * Runs a helper program as a child process, collects what it prints, and stops it when it is
 * cancelled or too slow. Run makes the pipes, spawns the child and loops until the child ends, a
 * deadline passes or the cancel check says stop. Each piece read goes into mOutput and through
 * OnOutput, which can move the deadlines. mProcessId and mReaped together tell whether a child
 * still has to be waited for. Two separate helpers prepare a tools folder under the temporary
 * directory and copy a file from an offset to its end.
 */
#include "crash/callstack/Win32Runner.h"

#include "base/io/File.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

extern char** environ;

namespace Vey::Callstack {

namespace {

int64_t nowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// INT64_MAX means no deadline. The limit is tested by division before multiplying, so a huge
// timeout turns into no deadline instead of overflowing. At now 5000, 3 seconds give 8000; a
// negative timeout other than kNoTimeout counts as 0 and is due at once.
int64_t deadlineAfter(int64_t now, int64_t seconds) {
    if (seconds == Win32Runner::kNoTimeout || seconds > (INT64_MAX - now) / 1000) {
        return INT64_MAX;
    }
    return now + (seconds < 0 ? 0 : seconds) * 1000;
}

void closeDescriptor(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Owns the spawn records for the length of one start.
struct SpawnRecords {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool actionsReady = false;
    bool attributesReady = false;
    ~SpawnRecords() {
        if (actionsReady) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributesReady) {
            posix_spawnattr_destroy(&attributes);
        }
    }
};

} // namespace

Win32Runner::Win32Runner() = default;

Win32Runner::~Win32Runner() {
    if (!mReaped) {
        terminateChild();
    }
    closePipes();
}

void Win32Runner::SetOutputLimit(size_t limit, size_t drop) {
    mOutputLimit = limit;
    mOutputDrop = drop == 0 ? 1 : drop;
}

std::string Win32Runner::TakeOutput() {
    std::string out;
    out.swap(mOutput);
    return out;
}

void Win32Runner::closePipes() {
    closeDescriptor(mInputRead);
    closeDescriptor(mInputWrite);
    closeDescriptor(mOutputRead);
    closeDescriptor(mOutputWrite);
}

// The child must go first, while mProcessId still names it. Timeouts, program and arguments are
// kept for the next Run.
void Win32Runner::Reset() {
    if (!mReaped) {
        terminateChild();
    }
    closePipes();
    mProcessId = 0;
    mRunState = RunState::kNotRun;
    mRunning = false;
    mExitCode = 1;
    mResponseDeadline = INT64_MAX;
    mUnilateralDeadline = INT64_MAX;
    mOutput.clear();
    mOutputCut = false;
}

// Signals go only to a child not yet waited for: after the wait its id may belong to another
// process. The wait blocks until the killed child is gone and leaves no zombie.
void Win32Runner::terminateChild() {
    if (mProcessId > 0 && !mReaped) {
        // The child leads its own process group: whatever it started goes with it.
        kill(-static_cast<pid_t>(mProcessId), SIGKILL);
        kill(static_cast<pid_t>(mProcessId), SIGKILL);
        int status = 0;
        while (waitpid(static_cast<pid_t>(mProcessId), &status, 0) < 0 && errno == EINTR) {
        }
        mReaped = true;
        mExitCode = kTerminatedExitCode;
    }
}

void Win32Runner::OnException(int) {
    terminateChild();
    mExitCode = kTerminatedExitCode;
    mRunning = false;
}

void Win32Runner::OnTimeout() {
    terminateChild();
    mRunning = false;
}

void Win32Runner::Cancel() {
    terminateChild();
    mRunning = false;
}

void Win32Runner::OnFinished(int32_t) {}

// Any output renews the response deadline, but only text with keepalive renews the unilateral one.
// With limits of 10 and 60 seconds, a child that prints every second without keepalive is still
// stopped at 60.
void Win32Runner::OnOutput(const char* text) {
    const int64_t now = nowMilliseconds();
    if (std::strstr(text, "keepalive") != nullptr && mUnilateralDeadline != INT64_MAX) {
        mUnilateralDeadline = deadlineAfter(now, mUnilateralTimeout);
    }
    if (mResponseDeadline != INT64_MAX) {
        mResponseDeadline = deadlineAfter(now, mResponseTimeout);
    }
}

// Relies on the read end being non-blocking. True means the pipe may bring more later; false means
// its end or a read error, after which Run stops polling it.
bool Win32Runner::drainOutput() {
    if (mOutputRead < 0) {
        return false;
    }
    char buffer[1024];
    // A writer that never pauses must not keep the loop here: the deadlines are checked between rounds.
    for (int round = 0; round < 4096; ++round) {
        const ssize_t got = read(mOutputRead, buffer, sizeof(buffer) - 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // 0: every writer closed its end; below 0 with EAGAIN: nothing waiting now.
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        // The oldest text goes first. The test precedes the append, so mOutput may stand above the
        // limit between reads: with limit 1000, drop 400 and 1010 bytes held, 610 stay and the new
        // piece follows.
        if (mOutput.size() > mOutputLimit) {
            mOutput.erase(0, std::min(mOutputDrop, mOutput.size()));
            mOutputCut = true;
        }
        mOutput.append(buffer, static_cast<size_t>(got));
        buffer[got] = 0;
        OnOutput(buffer);
    }
    return true;
}

int32_t Win32Runner::Run() {
    mInitialised = true;
    mOutputCut = false;
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of the child, which gets only the copies made by
    // dup2. An extra write end held by some other program would hide the end of the output.
    if (pipe2(input, O_CLOEXEC) != 0) {
        return mExitCode;
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return mExitCode;
    }
    mInputRead = input[0];
    mInputWrite = input[1];
    mOutputRead = output[0];
    mOutputWrite = output[1];
    fcntl(mOutputRead, F_SETFL, fcntl(mOutputRead, F_GETFL) | O_NONBLOCK);

    std::string folder;
    const size_t slash = mProgram.find_last_of("/\\");
    if (slash != std::string::npos) {
        folder = mProgram.substr(0, slash + 1);
    }
    std::vector<char*> argv;
    argv.reserve(mArguments.size() + 2);
    argv.push_back(mProgram.data());
    for (std::string& argument : mArguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    SpawnRecords records;
    bool ready = posix_spawn_file_actions_init(&records.actions) == 0;
    records.actionsReady = ready;
    ready = ready && posix_spawnattr_init(&records.attributes) == 0;
    records.attributesReady = ready;
    ready = ready && posix_spawn_file_actions_adddup2(&records.actions, mInputRead, 0) == 0 &&
            posix_spawn_file_actions_adddup2(&records.actions, mOutputWrite, 1) == 0 &&
            posix_spawn_file_actions_adddup2(&records.actions, mOutputWrite, 2) == 0;
    if (ready && !folder.empty()) {
        ready = posix_spawn_file_actions_addchdir_np(&records.actions, folder.c_str()) == 0;
    }
    // A blocked mask and ignored signals survive exec, so the child gets an empty mask and default
    // handling instead of inheriting this process's choices.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signalNumber : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
        sigaddset(&defaults, signalNumber);
    }
    // Group 0 makes the child leader of a new group numbered like its process id, which
    // terminateChild needs for its group signal. Without the flags the three attributes would be
    // ignored.
    ready = ready && posix_spawnattr_setsigmask(&records.attributes, &noSignals) == 0 &&
            posix_spawnattr_setsigdefault(&records.attributes, &defaults) == 0 &&
            posix_spawnattr_setpgroup(&records.attributes, 0) == 0 &&
            posix_spawnattr_setflags(&records.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                              POSIX_SPAWN_SETPGROUP) == 0;
    pid_t child = 0;
    if (!ready || mProgram.empty() ||
        posix_spawn(&child, mProgram.c_str(), &records.actions, &records.attributes, argv.data(), environ) !=
            0) {
        mExitCode = kNotStartedExitCode;
        mRunning = false;
        closePipes();
        return mExitCode;
    }
    mProcessId = child;
    mReaped = false;
    // Only the child writes now: the end of its output is seen when it closes its copy.
    closeDescriptor(mOutputWrite);
    closeDescriptor(mInputRead);

    mRunning = true;
    const int64_t start = nowMilliseconds();
    mStartTime = start;
    if (mUnilateralTimeout < mResponseTimeout) {
        mUnilateralTimeout = mResponseTimeout;
    }
    mResponseDeadline = deadlineAfter(start, mResponseTimeout);
    mUnilateralDeadline = deadlineAfter(start, mUnilateralTimeout);
    if (mRunState == RunState::kNotRun) {
        mRunState = RunState::kRunning;
    }

    enum class Ending { kNone, kCancelled, kTimedOut } ending = Ending::kNone;
    bool outputOpen = true;
    while (mRunning) {
        if (mCancelCheck != nullptr && mCancelCheck(*this, mCancelUserValue)) {
            ending = Ending::kCancelled;
            break;
        }
        const int64_t now = nowMilliseconds();
        const int64_t deadline = std::min(mResponseDeadline, mUnilateralDeadline);
        if (now >= deadline) {
            ending = Ending::kTimedOut;
            break;
        }
        int wait = kPollMilliseconds;
        if (deadline - now < wait) {
            wait = static_cast<int>(deadline - now);
        }
        if (outputOpen) {
            // Poll also reports a hang-up, though only POLLIN is asked for; drainOutput then reads
            // up to the end and clears outputOpen. Polling on after that would return at once and
            // spin, hence the sleep below.
            pollfd entry{mOutputRead, POLLIN, 0};
            const int ready = poll(&entry, 1, wait);
            if (ready > 0) {
                outputOpen = drainOutput();
            }
        } else {
            // The child closed its output but lives on: wait for its end in rounds.
            timespec pause{0, static_cast<long>(wait) * 1000000L};
            nanosleep(&pause, nullptr);
        }
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            mReaped = true;
            mRunning = false;
            // What the child wrote before ending is still in the pipe. The read does not block, so
            // a grandchild holding the pipe open cannot delay this.
            if (outputOpen) {
                (void)drainOutput();
            }
            if (WIFSIGNALED(status) && mDebugMode) {
                mRunState = RunState::kException;
                OnException(WTERMSIG(status));
            } else if (WIFSIGNALED(status)) {
                // Shell convention: a child killed by signal 9 gives 137.
                mExitCode = 128 + WTERMSIG(status);
            } else {
                mExitCode = WEXITSTATUS(status);
            }
        }
    }
    // Still true only when the loop was left by break, before the child was seen to end. The state
    // is set before the handler, which kills the child.
    if (mRunning) {
        mRunning = false;
        if (ending == Ending::kCancelled) {
            mRunState = RunState::kCancelled;
            Cancel();
        } else {
            mRunState = RunState::kTimedOut;
            OnTimeout();
        }
    }
    OnFinished(mExitCode);
    closePipes();
    return mExitCode;
}

bool GetToolsFolder(std::string& folder) {
    char temp[Vey::IO::kMaxPathUnits];
    if (Vey::IO::GetTempDirectory(temp, sizeof(temp)) < 0) {
        return false;
    }
    folder = temp;
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    folder += "VeyCallstack/";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    // The temporary folder is shared: use the folder only when it is a real folder of ours.
    struct stat info {};
    // Bits 0022 are write access for group and others: 0755 passes, 0775 is refused.
    return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 0022) == 0;
}

// An offset at or past the end gives an empty destination and true. A failure part way leaves what
// was already written.
bool CopyFileTail(const char* source, uint64_t offset, const char* destination) {
    const int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    const int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    // A larger offset would turn negative as off_t.
    bool ok =
        offset <= static_cast<uint64_t>(INT64_MAX) && lseek(in, static_cast<off_t>(offset), SEEK_SET) >= 0;
    std::vector<char> piece(256 * 1024);
    while (ok) {
        const ssize_t got = read(in, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ssize_t written = 0;
        // A write may take less than asked: of 262144 bytes, if 100000 go out, the next call
        // starts there with 162144 left.
        while (ok && written < got) {
            const ssize_t n = write(out, piece.data() + written, static_cast<size_t>(got - written));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n > 0;
            written += n > 0 ? n : 0;
        }
    }
    close(in);
    // Close can report a write error held back until then, and it comes first so it runs even when
    // ok is already false.
    ok = close(out) == 0 && ok;
    return ok;
}

} // namespace Vey::Callstack
