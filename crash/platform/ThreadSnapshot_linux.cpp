/*
 * Collects registers and call stacks from running threads by signalling them and letting each fill
 * a static slot from its own signal handler. SnapshotThreads drives a batch: it records the caller
 * directly, installs the handler if needed, takes the batch flag, posts slots and signals, polls
 * for answers, then copies them out and frees the slots. The atomic word in each slot carries the
 * handshake, so asker and handler share no mutex.
 */
#include "crash/platform/ThreadSnapshot.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "crash/callstack/Callstack.h"

namespace Vey::Debug::Platform {

// CopyMachineContext writes a whole ucontext_t into the byte array, so a larger system type has to
// stop the build.
static_assert(sizeof(ucontext_t) <= kMachineContextSize, "machine context buffer too small");

namespace {

// A request for one thread's registers. The word holds the thread's id in its high half and the
// state in its low half, so that a thread takes only a slot meant for it and only while it waits.
enum SlotState : uint64_t { kSlotIdle = 0, kSlotPending = 1, kSlotWriting = 2, kSlotDone = 3 };

// The asker moves the word from idle to pending, the thread to writing and then done, and the
// asker back to idle. The state decides who may touch the data: the thread while writing, the
// asker once done.
struct Slot {
    std::atomic<uint64_t> word{kSlotIdle};
    ThreadSnapshot data; // written by the asked thread only while the slot is kSlotWriting
};

// Static: an answer that comes after its asker gave up lands here, never in freed memory.
Slot gSlots[kMaxSnapshotThreads];
std::atomic<bool> gBatchTaken{false}; // one batch at a time
std::once_flag gInstallOnce;

// Thread 1234 (0x4D2) in state pending gives 0x000004D200000001, so one atomic compare checks both
// owner and state. An idle slot is plain 0, without an id.
uint64_t slotWord(uint32_t tid, uint64_t state) {
    return (static_cast<uint64_t>(tid) << 32) | state;
}

uint64_t slotState(uint64_t word) {
    return word & 0xFFFFFFFFu;
}

int snapshotSignal() {
    return SIGRTMIN + 6;
}

int64_t nowMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Runs on the asked thread, whose interrupted stack stays still while it is walked. The search
// goes through all slots, so one delivery can answer an id listed twice; a late signal finds no
// match and changes nothing.
void onSnapshotSignal(int, siginfo_t*, void* systemContext) {
    // The interrupted code may be about to read errno, and the calls below can change it.
    const int savedErrno = errno;
    const uint32_t self = CurrentSysThreadId();
    for (Slot& slot : gSlots) {
        uint64_t expected = slotWord(self, kSlotPending);
        if (slot.word.load(std::memory_order_relaxed) != expected ||
            !slot.word.compare_exchange_strong(expected, slotWord(self, kSlotWriting),
                                               std::memory_order_acq_rel)) {
            continue;
        }
        ThreadSnapshot& out = slot.data;
        out.sysThreadId = self;
        CopyMachineContext(out.context, systemContext);
        out.callstackCount = Vey::Callstack::GetCallstackFromMachineContext(out.callstack, kSnapshotAddresses,
                                                                            out.context.bytes);
        out.valid = true;
        // Release order publishes the data before the done state, pairing with the acquire loads
        // in SnapshotThreads.
        slot.word.store(slotWord(self, kSlotDone), std::memory_order_release);
    }
    errno = savedErrno;
}

void installSnapshotHandler() {
    struct sigaction action {};
    action.sa_sigaction = onSnapshotSignal;
    // SA_SIGINFO delivers the context argument, SA_RESTART resumes interrupted system calls that
    // support it, and SA_ONSTACK uses the thread's alternate stack if it has one.
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(snapshotSignal(), &action, nullptr);
}

// A thread that blocks the signal cannot answer: the system's status of the thread says so.
bool blocksSnapshotSignal(uint32_t tid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%u/status", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true; // gone
    }
    char text[4096];
    size_t length = 0;
    for (;;) {
        const ssize_t got = read(fd, text + length, sizeof(text) - 1 - length);
        // Ends at end of file, on an error, or with 4095 bytes read, which leaves room for the
        // terminator.
        if (got <= 0 || (length += static_cast<size_t>(got)) == sizeof(text) - 1) {
            break;
        }
    }
    close(fd);
    text[length] = '\0';
    const char* field = std::strstr(text, "\nSigBlk:");
    if (field == nullptr) {
        return false;
    }
    // The field is a hexadecimal mask in which signal n has bit n - 1: with SIGRTMIN at 34 the
    // signal is 40 and the bit 39. The 8 skips the newline and "SigBlk:".
    const unsigned long long blocked = std::strtoull(field + 8, nullptr, 16);
    const int bit = snapshotSignal() - 1;
    return bit < 64 && ((blocked >> bit) & 1u) != 0;
}

void pauseBriefly() {
    const timespec pause{0, 200000};
    nanosleep(&pause, nullptr);
}

} // namespace

uint32_t CurrentSysThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

void CopyMachineContext(MachineContext& out, const void* systemContext) {
    std::memset(out.bytes, 0, sizeof(out.bytes));
    auto* copy = reinterpret_cast<ucontext_t*>(out.bytes);
    const auto* source = static_cast<const ucontext_t*>(systemContext);
    std::memcpy(copy, source, sizeof(ucontext_t));
    // The float state pointer points into the original; keep it pointing into the copy.
    if (source->uc_mcontext.fpregs != nullptr) {
        // In a signal frame the float state can lie outside the ucontext_t, so copying the struct
        // alone would miss it.
        std::memcpy(&copy->__fpregs_mem, source->uc_mcontext.fpregs, sizeof(copy->__fpregs_mem));
    }
    copy->uc_mcontext.fpregs = &copy->__fpregs_mem;
}

void CaptureCurrentContext(MachineContext& out) {
    ucontext_t context;
    getcontext(&context);
    CopyMachineContext(out, &context);
}

void PrepareThreadSnapshots() {
    std::call_once(gInstallOnce, installSnapshotHandler);
}

// A batch of one, so the default silence limit applies too: with timeoutMs at 1000, an asked
// thread that stays silent is given up after about 250 ms.
bool SnapshotThread(uint32_t sysThreadId, ThreadSnapshot& out, int timeoutMs) {
    return SnapshotThreads(&sysThreadId, 1, &out, timeoutMs) == 1 && out.valid;
}

size_t SnapshotThreads(const uint32_t* ids, size_t count, ThreadSnapshot* out, int timeoutMs, int silenceMs) {
    count = count < kMaxSnapshotThreads ? count : kMaxSnapshotThreads;
    // One deadline covers both the wait for the batch flag and the wait for answers; a negative
    // time-out counts as zero.
    const int64_t deadline = nowMicroseconds() + static_cast<int64_t>(timeoutMs > 0 ? timeoutMs : 0) * 1000;
    const uint32_t self = CurrentSysThreadId();
    size_t answered = 0;
    for (size_t i = 0; i < count; ++i) {
        out[i].sysThreadId = ids[i];
        out[i].valid = false;
        out[i].callstackCount = 0;
        // Done before the batch flag is needed, so the caller's own entry is filled even if
        // another batch holds the flag until the deadline.
        if (ids[i] == self) {
            CaptureCurrentContext(out[i].context);
            out[i].callstackCount =
                Vey::Callstack::GetCallstack(out[i].callstack, kSnapshotAddresses, nullptr);
            out[i].valid = true;
            ++answered;
        }
    }
    // Must come before the first signal is sent: the default action of a real-time signal ends the
    // process.
    PrepareThreadSnapshots();
    // A spinning flag rather than a mutex: a crashed thread may have been in here.
    bool expected = false;
    while (!gBatchTaken.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
        // A failed exchange stores the value it found in expected; left at true, the next try
        // could succeed on a flag that someone else holds.
        expected = false;
        if (nowMicroseconds() >= deadline) {
            return answered;
        }
        pauseBriefly();
    }
    // Answers nobody collected belong to batches that gave up; a slot still being written stays.
    for (Slot& slot : gSlots) {
        if (slotState(slot.word.load(std::memory_order_acquire)) == kSlotDone) {
            slot.word.store(kSlotIdle, std::memory_order_release);
        }
    }
    constexpr uint16_t kNoSlot = 0xFFFF;
    uint16_t slotOf[kMaxSnapshotThreads];
    size_t nextSlot = 0;
    size_t pending = 0;
    for (size_t i = 0; i < count; ++i) {
        slotOf[i] = kNoSlot;
        if (ids[i] == self || ids[i] == 0 || blocksSnapshotSignal(ids[i])) {
            continue;
        }
        while (nextSlot < kMaxSnapshotThreads &&
               gSlots[nextSlot].word.load(std::memory_order_acquire) != kSlotIdle) {
            ++nextSlot;
        }
        if (nextSlot == kMaxSnapshotThreads) {
            break;
        }
        // The slot has to be pending before the signal goes out, or the handler could run, find no
        // request and leave it unanswered.
        gSlots[nextSlot].word.store(slotWord(ids[i], kSlotPending), std::memory_order_release);
        slotOf[i] = static_cast<uint16_t>(nextSlot++);
        // Naming the process as well keeps a reused id from reaching a thread elsewhere. If
        // sending fails, the request is withdrawn and not counted as pending.
        if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(ids[i]), snapshotSignal()) != 0) {
            uint64_t waiting = slotWord(ids[i], kSlotPending);
            gSlots[slotOf[i]].word.compare_exchange_strong(waiting, kSlotIdle, std::memory_order_acq_rel);
            slotOf[i] = kNoSlot;
            continue;
        }
        ++pending;
    }
    // Answers come within moments of each other; once none came for a while the rest are not coming.
    int64_t lastProgress = nowMicroseconds();
    size_t lastDone = 0;
    // With a 1000 ms time-out and 250 ms of allowed silence, if the last answer is seen at 5 ms
    // and two threads stay silent, the loop ends near 255 ms. With nothing pending it ends on the
    // first pass.
    for (;;) {
        size_t done = 0;
        for (size_t i = 0; i < count; ++i) {
            if (slotOf[i] != kNoSlot &&
                slotState(gSlots[slotOf[i]].word.load(std::memory_order_acquire)) == kSlotDone) {
                ++done;
            }
        }
        const int64_t now = nowMicroseconds();
        if (done != lastDone) {
            lastDone = done;
            lastProgress = now;
        }
        if (done == pending || now >= deadline ||
            now - lastProgress >= static_cast<int64_t>(silenceMs) * 1000) {
            break;
        }
        pauseBriefly();
    }
    for (size_t i = 0; i < count; ++i) {
        if (slotOf[i] == kNoSlot) {
            continue;
        }
        Slot& slot = gSlots[slotOf[i]];
        uint64_t waiting = slotWord(ids[i], kSlotPending);
        // Withdraws the request only if the thread has not taken it. On failure the exchange loads
        // the current word into waiting, which the next test relies on, so an answer finished
        // after the last poll is still collected.
        if (slot.word.compare_exchange_strong(waiting, kSlotIdle, std::memory_order_acq_rel)) {
            continue; // never answered; a late signal now finds nothing to fill
        }
        if (slotState(waiting) == kSlotDone) {
            std::memcpy(&out[i].context, &slot.data.context, sizeof(out[i].context));
            // The copy's float-state pointer must point into the copy.
            auto* copy = reinterpret_cast<ucontext_t*>(out[i].context.bytes);
            copy->uc_mcontext.fpregs = &copy->__fpregs_mem;
            std::memcpy(out[i].callstack, slot.data.callstack, sizeof(out[i].callstack));
            out[i].callstackCount = slot.data.callstackCount;
            out[i].valid = true;
            ++answered;
            slot.word.store(kSlotIdle, std::memory_order_release);
        }
        // Still writing: the thread stopped inside its answer; the slot stays out of use.
    }
    gBatchTaken.store(false, std::memory_order_release);
    return answered;
}

// Reads the directory through the raw system call into a stack buffer, which avoids the heap
// allocation of opendir. With null ids it returns the full count; otherwise at most capacity, so
// 20 threads and room for 16 give 16.
size_t ListThreads(uint32_t* ids, size_t capacity) {
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        for (long offset = 0; offset < got;) {
            // Follows the kernel's directory record, whose name has variable length; reclen, not
            // sizeof, leads to the next one.
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(buffer + offset);
            offset += entry->reclen;
            if (entry->name[0] < '0' || entry->name[0] > '9') {
                continue;
            }
            uint32_t id = 0;
            for (const char* p = entry->name; *p >= '0' && *p <= '9'; ++p) {
                id = id * 10 + static_cast<uint32_t>(*p - '0');
            }
            if (ids != nullptr && count < capacity) {
                ids[count] = id;
            }
            ++count;
        }
    }
    close(fd);
    return ids != nullptr && count > capacity ? capacity : count;
}

// The system's register array has its own order, so each position is looked up: registers[6] is
// rsp and registers[16] is rip.
void ContextRegisters(const MachineContext& context, uint64_t registers[17]) {
    const auto* uc = reinterpret_cast<const ucontext_t*>(context.bytes);
    const greg_t* g = uc->uc_mcontext.gregs;
    const int order[17] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RSP, REG_RBP, REG_R8,
                           REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (int i = 0; i < 17; ++i) {
        registers[i] = static_cast<uint64_t>(g[order[i]]);
    }
}

// The kernel does the copying, so a bad address comes back as an error instead of a fault. Callers
// must go by the returned count, which can be below size.
size_t SafeRead(const void* address, void* buffer, size_t size) {
    if (size == 0) {
        return 0;
    }
    iovec local{buffer, size};
    iovec remote{const_cast<void*>(address), size};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

} // namespace Vey::Debug::Platform
