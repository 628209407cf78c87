/*
 * Watches a game's job through duplicated descriptors, so the watching does not depend on the
 * launcher keeping its own open. ProcessMonitor duplicates the pidfd it is given and passes that
 * copy to its monitor; MonitorJobObject duplicates it once more, and query() asks it for the job's
 * state.
 */
#include "elevation/gamemanagement/ProcessMonitor.h"

#include <cerrno>
#include <utility>

#include "foundation/logging/Log.h"

namespace vyx::services::gameManagement {

namespace platform = vyx::services::process::platform;

namespace {
constexpr const char* kTag = "GAME_MANAGEMENT";
}

MonitorJobObject::~MonitorJobObject() {
    if (mHasJob) {
        platform::closeDescriptor(mJob.pidfd);
    }
}

bool MonitorJobObject::init(const ProcessHandle& process) {
    // A job can be followed by its cgroup or by a process group id above 0; with neither, or
    // without a pidfd, nothing is stored.
    if (process.pidfd < 0 || (!process.job.usesCgroup() && process.job.pgid <= 0)) {
        VYX_LOG_ERROR("[%s] Failed to assign a process to a job object: %s, error code 0x%lx", kTag,
                      platform::errorText(EBADF).c_str(), static_cast<unsigned long>(EBADF));
        return false;
    }
    const int fd = platform::duplicateDescriptor(process.pidfd);
    if (fd < 0) {
        // Saved at once, as the calls below may change errno.
        const int error = errno;
        VYX_LOG_ERROR("[%s] Failed to create a job object: %s, error code 0x%lx", kTag,
                      platform::errorText(error).c_str(), static_cast<unsigned long>(error));
        return false;
    }
    mJob.pidfd = fd;
    mJob.job = process.job;
    // Set last: the destructor closes and the query reads mJob only under this flag.
    mHasJob = true;
    VYX_LOG_DEBUG("[%s] Monitoring job object successfully created", kTag);
    return true;
}

int MonitorJobObject::queryJobObject() {
    std::string error;
    // Before a successful init() the answer is 0, the same as for a failed query.
    const int result = mHasJob ? platform::queryJob(mJob.job, mJob.pidfd, error) : 0;
    if (result == 0) {
        if (error.empty()) {
            error = platform::errorText(EBADF);
        }
        VYX_LOG_ERROR("[%s] Failed to query job object status: %s, error code 0x%lx", kTag, error.c_str(),
                      static_cast<unsigned long>(EBADF));
        return 0;
    }
    if (result == 2) {
        VYX_LOG_INFO("[%s] Game process was terminated", kTag);
    }
    return result;
}

ProcessMonitor::ProcessMonitor(std::unique_ptr<IMonitorJobObject> monitor, const ProcessHandle& process)
    : mMonitor(std::move(monitor)) {
    const int fd = platform::duplicateDescriptor(process.pidfd);
    if (fd < 0) {
        const int error = errno;
        VYX_LOG_ERROR("[%s] Process monitor failed to duplicate a process handle: %s, error code 0x%lx", kTag,
                      platform::errorText(error).c_str(), static_cast<unsigned long>(error));
        return;
    }
    mProcess.pidfd = fd;
    mProcess.job = process.job;
    if (mMonitor) {
        mInitialized = mMonitor->init(mProcess);
    }
}

ProcessMonitor::~ProcessMonitor() {
    platform::closeDescriptor(mProcess.pidfd);
    mMonitor.reset();
}

ProcessMonitor& ProcessMonitor::operator=(ProcessMonitor&& other) noexcept {
    if (this != &other) {
        mMonitor = std::move(other.mMonitor);
        mInitialized = other.mInitialized;
        // The old descriptor goes to `other` and is closed with it: assigning an empty temporary
        // over a monitor holding pidfd 7 closes 7 when the temporary dies.
        std::swap(mProcess, other.mProcess);
    }
    return *this;
}

int ProcessMonitor::query() {
    return mMonitor ? mMonitor->queryJobObject() : 0;
}

} // namespace vyx::services::gameManagement
