#include "elevation/process/Process.h"

#include <unistd.h>

#include "foundation/logging/Log.h"
#include "shell/launch/StartExecutable.h"

namespace vyx::services::process {

namespace {

constexpr const char* kTag = "PROCESS";

// Splits "a=1\0b=2\0\0" into its entries.
std::vector<std::string> environmentEntries(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\0', start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start) {
            out.emplace_back(text, start, stop - start);
        }
        start = stop + 1;
    }
    return out;
}

} // namespace

Process::Process() : mHandles(std::make_unique<platform::ChildHandles>()) {}

Process::~Process() {
    if (mState == Running) {
        cleanup();
    } else {
        terminate();
    }
}

const platform::ChildHandles* Process::handles() const {
    return mHandles->pid > 0 || mHandles->pidfd >= 0 ? mHandles.get() : nullptr;
}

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
    if (info.elevate && !info.userToken) {
        // Elevating through a generated script has no counterpart here; without a user to start
        // the program as, nothing is started.
        mState = Failed;
        VYX_LOG_ERROR(
            "[%s] Error creating process: %s | Executable: %s | CmdLine: %s | Current Directory: %s | "
            "OS ErrorCode:  0x%lx",
            kTag, "no user to start the process as", info.executable.c_str(), info.commandLine.c_str(),
            info.currentDirectory.c_str(), 1UL);
        return 3;
    }
    platform::SpawnRequest request;
    request.executable = info.executable;
    request.arguments = vyx::apps::splitCommandLine(info.commandLine);
    request.currentDirectory = info.currentDirectory;
    if (!info.environment.empty() && !info.inheritEnvironment) {
        request.environment = environmentEntries(info.environment);
    }
    if (info.elevate && info.userToken) {
        request.credentials = *info.userToken;
    }
    int openError = 0;
    int ownFd = -1;
    request.executableFd = info.executableHandle;
    if (request.executableFd < 0) {
        ownFd = platform::openExecutable(info.executable, openError);
        request.executableFd = ownFd;
    }
    int error = openError;
    if (request.executableFd >= 0) {
        error = platform::createSuspended(request, *mHandles);
    }
    if (ownFd >= 0) {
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
    if (mHandles->resumeFd < 0) {
        mState = Failed;
        VYX_LOG_ERROR("[%s]Error resuming process: previous suspend count %lu", kTag, 0UL);
        return 3;
    }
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
    cleanup();
    return result;
}

void Process::cleanup() {
    platform::closeHandles(*mHandles);
    *mHandles = platform::ChildHandles();
}

} // namespace vyx::services::process
