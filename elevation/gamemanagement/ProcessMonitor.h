/*
 * Lets a launcher ask whether a job still has an active process. ProcessMonitor is the move-only
 * owner; it hands its handle to an IMonitorJobObject, which must be initialized before its answer
 * means anything, and forwards query() to it.
 */
#pragma once

#include <memory>

#include "elevation/platform/IProcessPlatform.h"

namespace vyx::services::gameManagement {

// What a process is watched through: its pidfd and its group.
struct ProcessHandle {
    // A plain number: copying the struct does not duplicate the descriptor.
    int pidfd = -1;
    process::platform::JobRef job;
};

class IMonitorJobObject {
public:
    virtual ~IMonitorJobObject() = default;
    virtual bool init(const ProcessHandle& process) = 0;
    // 0 the query failed, 1 a process of the job is active, 2 none is.
    virtual int queryJobObject() = 0;
};

class MonitorJobObject : public IMonitorJobObject {
public:
    MonitorJobObject() = default;
    ~MonitorJobObject() override;
    bool init(const ProcessHandle& process) override;
    int queryJobObject() override;

private:
    bool mHasJob = false;
    ProcessHandle mJob;
};

class ProcessMonitor {
public:
    ProcessMonitor() = default;
    ProcessMonitor(std::unique_ptr<IMonitorJobObject> monitor, const ProcessHandle& process);
    ~ProcessMonitor();
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;
    // The members take their defaults first, so the swap in the assignment leaves the source with
    // pidfd -1.
    ProcessMonitor(ProcessMonitor&& other) noexcept { *this = std::move(other); }
    ProcessMonitor& operator=(ProcessMonitor&& other) noexcept;

    int query();
    bool initialized() const { return mInitialized; }

private:
    std::unique_ptr<IMonitorJobObject> mMonitor;
    bool mInitialized = false;
    ProcessHandle mProcess;
};

} // namespace vyx::services::gameManagement
