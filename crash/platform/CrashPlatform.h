#pragma once

// The system side of crash capture: catching fatal faults, pure calls and uncaught C++
// exceptions, and handing each to a processor that runs on a thread started in advance.

#include <cstddef>
#include <cstdint>

#include "crash/platform/ThreadSnapshot.h"

namespace Vey::Debug::Platform {

enum class CrashKind : int {
    Fault = 0,        // a fatal signal
    PureCall = 1,     // a pure virtual function was called
    CppException = 2, // no handler caught a C++ exception
    Simulated = 3,    // a test of the report
};

inline constexpr size_t kCrashCallstackCapacity = 24;

struct CrashRecord {
    CrashKind kind = CrashKind::Fault;
    int signal = 0;
    int signalCode = 0;
    uint64_t faultAddress = 0; // 0 for a signal sent by a process
    bool faultIsWrite = false;
    // A signal sent with kill or tgkill by another process: who sent it.
    bool sentByProcess = false;
    int senderPid = 0;
    uint32_t senderUid = 0;
    uint32_t sysThreadId = 0;
    void* threadId = nullptr;
    MachineContext context{};
    // Filled when the stack was taken where the crash was raised rather than from the context.
    void* callstack[kCrashCallstackCapacity] = {};
    size_t callstackCount = 0;
    char description[256] = {};
    int code = 0;                     // a number to describe, for simulated crashes
    int64_t caughtAtMicroseconds = 0; // monotonic clock, when the crash was caught
};

class ICrashProcessor {
public:
    virtual ~ICrashProcessor() = default;
    virtual void ProcessCrash(const CrashRecord& record) = 0;
};

// What happens after a crash was processed.
enum class CrashAction : int {
    Terminate = 1,      // end with the exit value
    ContinueSearch = 2, // let the system's default (or the previous handler) end the process
    Handled = 3,        // handled: the process ends quietly too, as a fault cannot be resumed
};
// A value outside the three (4 is an old spelling of "handled") reads as Handled.
void SetCrashAction(CrashAction action, int exitValue);
[[nodiscard]] CrashAction GetCrashAction(int* exitValue);

// Installs the signal handlers, the terminate handler, the alternate signal stack of the calling
// thread and starts the handler thread. The processor is called on that thread. Threads started
// through the thread library while the handlers are installed get a signal stack of their own,
// freed when the thread ends.
[[nodiscard]] bool InstallCrashHandlers(ICrashProcessor* processor);
void UninstallCrashHandlers(ICrashProcessor* processor);
bool CrashHandlersInstalled();
// The signal stacks given to started threads that have not ended yet.
int ThreadSignalStackCount();

// Gives up on a crash whose processing takes longer than this; the process ends then.
void SetCrashWatchdogMilliseconds(int milliseconds);
int GetCrashWatchdogMilliseconds();

// Processes a record made outside a signal handler (simulated crash) and returns afterwards.
void ProcessRecordNow(CrashRecord& record);

// True on the thread that processes crashes.
bool OnCrashHandlerThread();

// Runs fn; a fault inside it on the crash handler thread ends fn instead of the process.
// False when fn was ended by a fault.
[[nodiscard]] bool RunGuarded(void (*fn)(void*), void* argument);

// The largest argument block RunBounded takes.
constexpr size_t kBoundedArgumentBytes = 512;

// Runs fn on a helper thread started with the handlers and waits at most timeoutMs. fn gets a copy
// of the argumentSize bytes at `argument`, held by the runner, so a step that overruns never reads
// its caller's frame once that has ended; what the step needs must be values in that block, not
// pointers into the caller's frame. False on a time-out (the helper is then taken as stuck, parked,
// and later calls give false at once) and for a block over kBoundedArgumentBytes.
[[nodiscard]] bool RunBounded(void (*fn)(void*), const void* argument, size_t argumentSize, int timeoutMs);

// The size of the memory a step is given for what it produces.
constexpr size_t kBoundedStepAreaBytes = 5u << 20;
// The helper's own memory for the next step: the caller fills it before RunBounded and reads it
// afterwards only when the step ended in time. Null without a helper and once a step overran: the
// area is then the stuck step's for the process's life, never freed, reused or read by anyone else.
[[nodiscard]] void* BoundedStepArea();
// True once a step overran: later steps are not run.
[[nodiscard]] bool BoundedRunnerStuck();
// True on the helper thread, inside a step.
[[nodiscard]] bool OnBoundedStepThread();

// The monotonic clock in microseconds, as the records' times are taken.
int64_t MonotonicMicroseconds();

// Describes the record in one line (the system-specific texts).
void DescribeCrash(const CrashRecord& record, char* buffer, size_t capacity);

} // namespace Vey::Debug::Platform
