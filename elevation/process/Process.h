#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "elevation/platform/IProcessPlatform.h"

namespace vyx::services::process {

struct ProcessInfo {
    std::string executable;
    std::string commandLine;
    std::string currentDirectory;
    std::string environment; // "name=value\0...\0\0"; empty: the creator's environment
    bool elevate = false;
    bool breakaway = false;
    bool inheritEnvironment = false;
    std::shared_ptr<const platform::Credentials> userToken;
    // The already opened program file (for example the one whose signature was checked); -1 opens
    // `executable` at creation. Not owned.
    int executableHandle = -1;
};

class Process {
public:
    enum State : int32_t { None = 0, Created = 1, Running = 2, Failed = 3 };

    static constexpr size_t kMaxCommandLine = 32768;

    Process();
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int createProcess(const ProcessInfo& info);
    int validateProcessInfo(const ProcessInfo& info);
    int run();
    int terminate();
    void cleanup();

    State state() const { return mState; }
    // What a monitor needs to watch the process; null before creation.
    const platform::ChildHandles* handles() const;

private:
    State mState = None;
    std::unique_ptr<platform::ChildHandles> mHandles;
};

} // namespace vyx::services::process
