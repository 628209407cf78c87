#pragma once

// Runs a command-line tool as a child process: collects what it writes to its standard output and
// error, stops it when it stays silent or runs too long, or when the caller cancels. The program
// is started directly with an argument vector, never through a shell.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vey::Callstack {

enum class RunState : int32_t {
    kNotRun = 0,
    kRunning = 1,
    kException = 2, // the child died of a fault (a signal here)
    kTimedOut = 3,
    kCancelled = 4,
};

class Win32Runner {
public:
    using CancelCheck = bool (*)(Win32Runner& runner, void* userValue);

    static constexpr int64_t kNoTimeout = INT64_MAX;
    static constexpr int32_t kNotStartedExitCode = -1;
    static constexpr int32_t kTerminatedExitCode = 0xFFFF;
    static constexpr size_t kDefaultOutputLimit = 8000000;
    static constexpr size_t kDefaultOutputDrop = 1000000;
    static constexpr int kPollMilliseconds = 200;

    Win32Runner();
    virtual ~Win32Runner();
    Win32Runner(const Win32Runner&) = delete;
    Win32Runner& operator=(const Win32Runner&) = delete;

    // Starts the program and returns its exit code once it ended, timed out or was cancelled;
    // kNotStartedExitCode when it could not be started.
    [[nodiscard]] int32_t Run();

    // Called when the child died of a fault; terminates it.
    virtual void OnException(int signalNumber);
    // Called when a deadline passed; terminates the child.
    virtual void OnTimeout();
    // Called when the cancel check said so; terminates the child.
    virtual void Cancel();
    virtual void OnFinished(int32_t exitCode);
    // Every piece of output read; any output moves the response deadline, "keepalive" the
    // unilateral one.
    virtual void OnOutput(const char* text);

    // Full path of the program; its folder becomes the child's working folder.
    void SetProgram(std::string program) { mProgram = std::move(program); }
    const std::string& GetProgram() const { return mProgram; }
    // The arguments after the program name.
    void SetArguments(std::vector<std::string> arguments) { mArguments = std::move(arguments); }
    // Longest silence, in seconds (kNoTimeout: none).
    void SetResponseTimeout(int64_t seconds) { mResponseTimeout = seconds; }
    // Longest run without "keepalive", in seconds; never below the response time-out.
    void SetUnilateralTimeout(int64_t seconds) { mUnilateralTimeout = seconds; }
    int64_t GetUnilateralTimeout() const { return mUnilateralTimeout; }
    void SetNewConsole(bool newConsole) { mNewConsole = newConsole; }
    // In debug mode a child killed by a signal ends the run through OnException (state 2).
    void SetDebugMode(bool debugMode) { mDebugMode = debugMode; }
    void SetCancelCheck(CancelCheck check, void* userValue) {
        mCancelCheck = check;
        mCancelUserValue = userValue;
    }
    // When the output holds more than `limit` characters its oldest `drop` are removed.
    void SetOutputLimit(size_t limit, size_t drop);

    const std::string& GetOutput() const { return mOutput; }
    std::string TakeOutput();
    // True when output was dropped to stay within the limit.
    bool OutputWasCut() const { return mOutputCut; }
    int32_t GetExitCode() const { return mExitCode; }
    RunState GetRunState() const { return mRunState; }
    bool IsRunning() const { return mRunning; }
    int64_t GetStartTime() const { return mStartTime; }

    // Before the next Run: closes what is left of the pipes and resets the process and the state.
    void Reset();

protected:
    // Stops the child at once and reaps it.
    void terminateChild();

private:
    [[nodiscard]] bool drainOutput();
    void closePipes();

    bool mInitialised = false;
    bool mNewConsole = false;
    int32_t mExitCode = 1;
    RunState mRunState = RunState::kNotRun;
    int64_t mResponseTimeout = 60;
    int64_t mResponseDeadline = INT64_MAX; // milliseconds on the monotonic clock
    int64_t mUnilateralTimeout = 3600;
    int64_t mUnilateralDeadline = INT64_MAX;
    CancelCheck mCancelCheck = nullptr;
    void* mCancelUserValue = nullptr;
    bool mRunning = false;
    std::string mProgram;
    std::vector<std::string> mArguments;
    int64_t mStartTime = 0;
    bool mDebugMode = true;
    int64_t mProcessId = 0; // 0: no child
    bool mReaped = true;
    std::string mOutput;
    bool mOutputCut = false;
    size_t mOutputLimit = kDefaultOutputLimit;
    size_t mOutputDrop = kDefaultOutputDrop;
    int mInputRead = -1;
    int mInputWrite = -1;
    int mOutputRead = -1;
    int mOutputWrite = -1;
};

// The folder of the tools and of images extracted for them: "VeyCallstack/" in the temporary
// folder, created for the user alone; false when it cannot be made or belongs to someone else.
[[nodiscard]] bool GetToolsFolder(std::string& folder);

// Copies everything from `offset` to the end of `source` into `destination`, created or replaced;
// a link at the destination is refused.
[[nodiscard]] bool CopyFileTail(const char* source, uint64_t offset, const char* destination);

} // namespace Vey::Callstack
