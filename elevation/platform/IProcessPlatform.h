#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vyx::services::process::platform {

// The identity a process is started as: what a primary user token stands for here.
struct Credentials {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
    std::string userName;
};

// A group of processes that is terminated and counted as one: a cgroup v2 child group when the
// cgroup tree is writable, else the child's process group.
// Copies share the group; a cgroup folder is removed once the last copy is gone and it is empty.
struct JobRef {
    std::shared_ptr<const std::string> cgroup; // null when the process group is used
    int pgid = -1;

    bool usesCgroup() const { return cgroup != nullptr; }
};

// Everything held for one created process. Descriptors are -1 when not held.
struct ChildHandles {
    int pid = -1;
    int pidfd = -1;
    int resumeFd = -1;     // writing one byte lets the waiting child exec
    int execStatusFd = -1; // EOF once exec succeeded, else the child's errno
    bool resumed = false;
    JobRef job;
};

struct SpawnRequest {
    int executableFd = -1; // executed as it is, so the file checked is the file that runs
    std::string executable;
    std::vector<std::string> arguments;
    std::optional<std::vector<std::string>> environment; // none: the creator's environment
    std::string currentDirectory;
    std::optional<Credentials> credentials;
};

// Forks a child that waits before exec until resume(). Returns 0 or an errno value.
int createSuspended(const SpawnRequest& request, ChildHandles& out);
// Lets the child exec and waits for the outcome. Returns 0 or an errno value.
int resume(ChildHandles& handles);
// Kills every process of the job. Returns 0 or an errno value.
int terminateJob(ChildHandles& handles);
// Closes the descriptors; reaps the child when it has already exited.
void closeHandles(ChildHandles& handles);

// Monitoring side: a second reference to the same job and child.
int duplicateDescriptor(int fd);
void closeDescriptor(int fd);
// 0 query failed, 1 some process of the job is alive, 2 none is.
int queryJob(const JobRef& job, int pidfd, std::string& error);

// Opens a program file for executing it later; -1 and errno on failure.
int openExecutable(const std::string& path, int& error);

// Test hook: refuse cgroups so the process-group path is taken.
void setCgroupsAllowed(bool allowed);

std::string errorText(int error);

} // namespace vyx::services::process::platform
