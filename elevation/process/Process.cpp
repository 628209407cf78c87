/*
 * Takes one external program from request to end: createProcess checks the request and creates the
 * child suspended, run releases it, and terminate kills its job. The state goes from None through
 * Created to Running, or to Failed when a step fails, and the later steps work on the platform
 * handles that creation filled. An elevated request with a user token starts under those
 * credentials, while one without a token goes through pkexec.
 */
#include "elevation/process/Process.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/logging/Log.h"
#include "shell/launch/StartExecutable.h"

namespace vyx::services::process {

namespace {

constexpr const char* kTag = "PROCESS";
constexpr const char* kElevationLauncher = "/usr/bin/pkexec";
constexpr const char* kEnvironmentTool = "/usr/bin/env";

// Splits "a=1\0b=2\0\0" into its entries.
std::vector<std::string> environmentEntries(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\0', start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        // In "a=1\0b=2\0\0" the entries span 0 to 3 and 4 to 7; the one at 8 is empty and skipped.
        // Text without a closing null still yields its last entry.
        if (stop > start) {
            out.emplace_back(text, start, stop - start);
        }
        start = stop + 1;
    }
    return out;
}

// Elevation without a user to start the program as: the policy kit's launcher starts it as the
// administrator after its own authorisation. Every value of the request travels as an argument
// of its own (never as text a shell reads), and nothing is written to a file.
// Refused when the program's path holds '=', which the environment tool would read as a variable.
bool elevatedRequest(const ProcessInfo& info, platform::SpawnRequest& request) {
    if (info.executable.find('=') != std::string::npos) {
        return false;
    }
    request.executable = kElevationLauncher;
    // For /opt/a with folder /tmp, variable A=1 and command line "a -x" the result is: pkexec env
    // -C /tmp -- A=1 /opt/a -x, each with its full path where it is a program.
    request.arguments = {kElevationLauncher, kEnvironmentTool};
    // pkexec by default moves to the target user's home folder, so the tool has to set the wanted
    // one behind it.
    if (!info.currentDirectory.empty()) {
        request.arguments.insert(request.arguments.end(), {"-C", info.currentDirectory});
    }
    // Ends the tool's own options, so that a later word starting with a dash is not taken for one.
    request.arguments.emplace_back("--");
    // The launcher starts from a clean environment: the given variables are set again behind it.
    // Entries without a name (a drive's folder) and without '=' are no variables.
    for (std::string& entry : environmentEntries(info.environment)) {
        // front() needs a non-empty entry, which environmentEntries guarantees.
        if (entry.front() != '=' && entry.find('=') != std::string::npos) {
            request.arguments.push_back(std::move(entry));
        }
    }
    request.arguments.push_back(info.executable);
    // The command line's first word is the program's own name, which the tool sets itself.
    const std::vector<std::string> words = vyx::apps::splitCommandLine(info.commandLine);
    for (size_t i = 1; i < words.size(); ++i) {
        request.arguments.push_back(words[i]);
    }
    request.currentDirectory = info.currentDirectory;
    return true;
}

} // namespace

Process::Process() : mHandles(std::make_unique<platform::ChildHandles>()) {}

Process::~Process() {
    // A running program outlives this object and only its handles are closed. In the other states
    // terminate runs, so a child still waiting for its release is killed.
    if (mState == Running) {
        cleanup();
    } else {
        terminate();
    }
}

// The object stays the owner, and cleanup resets what the pointer refers to; a monitor that needs
// a descriptor for longer has to duplicate it.
const platform::ChildHandles* Process::handles() const {
    return mHandles->pid > 0 || mHandles->pidfd >= 0 ? mHandles.get() : nullptr;
}

// Returns 0, 1 for a missing executable or 2 for a command line that is too long. Exactly 32768
// characters still pass, and the length is tested first, so 2 wins when both are wrong.
int Process::validateProcessInfo(const ProcessInfo& info) {
    if (info.commandLine.size() > kMaxCommandLine) {
        mState = Failed;
        VYX_LOG_ERROR("[%s]Command line arguments length cannot exceed %d characters", kTag,
                      static_cast<int>(kMaxCommandLine));
        return 2;
    }
    if (info.executable.empty()) {
        mState = Failed;
        VYX_LOG_ERROR("[%s]Executable parameter cannot be empty", kTag);
        return 1;
    }
    return 0;
}

int Process::createProcess(const ProcessInfo& info) {
    const int valid = validateProcessInfo(info);
    if (valid != 0) {
        return valid;
    }
    platform::SpawnRequest request;
    if (info.elevate && !info.userToken) {
        if (!elevatedRequest(info, request)) {
            mState = Failed;
            VYX_LOG_ERROR(
                "[%s] Error creating process: %s | Executable: %s | CmdLine: %s | Current Directory: %s | "
                "OS ErrorCode:  0x%lx",
                kTag, platform::errorText(EINVAL).c_str(), info.executable.c_str(), info.commandLine.c_str(),
                info.currentDirectory.c_str(), static_cast<unsigned long>(EINVAL));
            return 3;
        }
    } else {
        request.executable = info.executable;
        request.arguments = vyx::apps::splitCommandLine(info.commandLine);
        request.currentDirectory = info.currentDirectory;
        // With inheritEnvironment set, the given text is ignored on this path and the child gets
        // the creator's environment.
        if (!info.environment.empty() && !info.inheritEnvironment) {
            request.environment = environmentEntries(info.environment);
        }
        if (info.elevate && info.userToken) {
            request.credentials = *info.userToken;
        }
        request.executableFd = info.executableHandle;
    }
    int openError = 0;
    int ownFd = -1;
    // Only a descriptor opened here is closed here; one from the request remains the caller's.
    if (request.executableFd < 0) {
        ownFd = platform::openExecutable(request.executable, openError);
        request.executableFd = ownFd;
    }
    int error = openError;
    // When the open failed, nothing is created and its error is the one reported below.
    if (request.executableFd >= 0) {
        error = platform::createSuspended(request, *mHandles);
    }
    if (ownFd >= 0) {
        // Can be closed at once, as the forked child has its own copy for the exec.
        close(ownFd);
    }
    if (error != 0) {
        mState = Failed;
        VYX_LOG_ERROR(
            "[%s] Error creating process: %s | Executable: %s | CmdLine: %s | Current Directory: %s | "
            "OS ErrorCode:  0x%lx",
            kTag, platform::errorText(error).c_str(), info.executable.c_str(), info.commandLine.c_str(),
            info.currentDirectory.c_str(), static_cast<unsigned long>(error));
        return 3;
    }
    mState = Created;
    VYX_LOG_INFO("[%s]Executable: %s | CmdLine: %s | Current Directory: %s | PID: %lu", kTag,
                 info.executable.c_str(), info.commandLine.c_str(), info.currentDirectory.c_str(),
                 static_cast<unsigned long>(mHandles->pid));
    return 0;
}

int Process::run() {
    // Negative before creation and also after an earlier run, because resume closes it.
    if (mHandles->resumeFd < 0) {
        mState = Failed;
        VYX_LOG_ERROR("[%s]Error resuming process: previous suspend count %lu", kTag, 0UL);
        return 3;
    }
    // Also waits for the exec, so a program that cannot be executed is reported here and not by
    // createProcess. The handles stay open for terminate or the destructor.
    const int error = platform::resume(*mHandles);
    if (error != 0) {
        mState = Failed;
        VYX_LOG_ERROR("[%s]Error resuming process: %s | OS ErrorCode: 0x%lx", kTag,
                      platform::errorText(error).c_str(), static_cast<unsigned long>(error));
        return 3;
    }
    mState = Running;
    return 0;
}

int Process::terminate() {
    // Nothing was created or it is already cleaned up: this counts as success and leaves the state
    // as it is.
    if (mHandles->pidfd < 0 && mHandles->pid <= 0) {
        cleanup();
        return 0;
    }
    const int error = platform::terminateJob(*mHandles);
    int result = 0;
    if (error == 0) {
        mState = None;
    } else {
        mState = Failed;
        VYX_LOG_ERROR("[%s]Error terminating process: %s | OS ErrorCode: 0x%lx", kTag,
                      platform::errorText(error).c_str(), static_cast<unsigned long>(error));
        result = 3;
    }
    // Done after a failed kill too, so a second call finds no process and returns 0.
    cleanup();
    return result;
}

void Process::cleanup() {
    // Must come before the reset, which would otherwise lose the open descriptors. The reset also
    // drops this object's reference to the job's cgroup.
    platform::closeHandles(*mHandles);
    *mHandles = platform::ChildHandles();
}

} // namespace vyx::services::process
