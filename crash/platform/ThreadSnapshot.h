#pragma once

// Register state of any thread of this process, asked for through a signal that the thread
// answers from its handler. The context is kept as opaque bytes so no system type shows here.

#include <cstddef>
#include <cstdint>

namespace Vey::Debug::Platform {

inline constexpr size_t kMachineContextSize = 1024;
inline constexpr size_t kSnapshotAddresses = 48;

struct alignas(16) MachineContext {
    unsigned char bytes[kMachineContextSize];
};

struct ThreadSnapshot {
    uint32_t sysThreadId = 0;
    bool valid = false;
    MachineContext context{};
    void* callstack[kSnapshotAddresses] = {};
    size_t callstackCount = 0;
};

uint32_t CurrentSysThreadId();

// Copies a context handed to a signal handler (its float state is copied along).
void CopyMachineContext(MachineContext& out, const void* systemContext);
// The calling thread's own context.
void CaptureCurrentContext(MachineContext& out);

// Asks the thread for its context and walks its stack inside its own handler. False when the
// thread did not answer within the time-out (it may block signals or be gone).
[[nodiscard]] bool SnapshotThread(uint32_t sysThreadId, ThreadSnapshot& out, int timeoutMs);

// At most this many threads are asked at once.
inline constexpr size_t kMaxSnapshotThreads = 512;
// Waiting for answers ends once none came for this long.
inline constexpr int kSnapshotSilenceMs = 250;

// Asks every listed thread at once and waits for the answers until one deadline, or until none
// came for `silenceMs`, so that threads that never answer cost that time once, not once each. A
// thread that blocks the signal is not asked. out[i] belongs to ids[i]; the calling thread is
// taken directly. Takes no lock another thread may hold; the number that answered.
size_t SnapshotThreads(const uint32_t* ids, size_t count, ThreadSnapshot* out, int timeoutMs,
                       int silenceMs = kSnapshotSilenceMs);

// Installs the answering side ahead of time, so that a crash does not have to.
void PrepareThreadSnapshots();

// System ids of this process's threads, in the order the system lists them.
size_t ListThreads(uint32_t* ids, size_t capacity);

// Register values of a context, by position: rax rbx rcx rdx rsi rdi rsp rbp r8..r15, then rip.
void ContextRegisters(const MachineContext& context, uint64_t registers[17]);

// Copies readable bytes of this process without faulting; the number copied (0 when unreadable).
size_t SafeRead(const void* address, void* buffer, size_t size);

} // namespace Vey::Debug::Platform
