#include "crash/platform/ThreadSnapshot.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "crash/callstack/Callstack.h"

namespace Vey::Debug::Platform {

static_assert(sizeof(ucontext_t) <= kMachineContextSize, "machine context buffer too small");

namespace {

struct Request {
    std::atomic<uint32_t> targetTid{0};
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> answered{0};
    ThreadSnapshot* out = nullptr;
};

Request gRequest;
std::mutex gRequestMutex; // one snapshot at a time
std::once_flag gInstallOnce;

int snapshotSignal() {
    return SIGRTMIN + 6;
}

void onSnapshotSignal(int, siginfo_t*, void* systemContext) {
    const int savedErrno = errno;
    const uint32_t sequence = gRequest.sequence.load(std::memory_order_acquire);
    if (gRequest.targetTid.load(std::memory_order_acquire) == CurrentSysThreadId() &&
        gRequest.out != nullptr) {
        ThreadSnapshot* out = gRequest.out;
        CopyMachineContext(out->context, systemContext);
        out->callstackCount = Vey::Callstack::GetCallstackFromMachineContext(
            out->callstack, kSnapshotAddresses, out->context.bytes);
        out->valid = true;
        gRequest.answered.store(sequence, std::memory_order_release);
    }
    errno = savedErrno;
}

void installSnapshotHandler() {
    struct sigaction action {};
    action.sa_sigaction = onSnapshotSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(snapshotSignal(), &action, nullptr);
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
        std::memcpy(&copy->__fpregs_mem, source->uc_mcontext.fpregs, sizeof(copy->__fpregs_mem));
    }
    copy->uc_mcontext.fpregs = &copy->__fpregs_mem;
}

void CaptureCurrentContext(MachineContext& out) {
    ucontext_t context;
    getcontext(&context);
    CopyMachineContext(out, &context);
}

bool SnapshotThread(uint32_t sysThreadId, ThreadSnapshot& out, int timeoutMs) {
    out = ThreadSnapshot{};
    out.sysThreadId = sysThreadId;
    if (sysThreadId == CurrentSysThreadId()) {
        CaptureCurrentContext(out.context);
        out.callstackCount = Vey::Callstack::GetCallstack(out.callstack, kSnapshotAddresses, nullptr);
        out.valid = true;
        return true;
    }
    std::call_once(gInstallOnce, installSnapshotHandler);
    std::lock_guard<std::mutex> lock(gRequestMutex);
    const uint32_t sequence = gRequest.sequence.load() + 1;
    gRequest.out = &out;
    gRequest.sequence.store(sequence, std::memory_order_release);
    gRequest.targetTid.store(sysThreadId, std::memory_order_release);
    bool answered = false;
    if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(sysThreadId), snapshotSignal()) == 0) {
        for (int waited = 0; waited <= timeoutMs * 10; ++waited) {
            if (gRequest.answered.load(std::memory_order_acquire) == sequence) {
                answered = true;
                break;
            }
            const timespec pause{0, 100000};
            nanosleep(&pause, nullptr);
        }
    }
    gRequest.targetTid.store(0, std::memory_order_release);
    if (!answered) {
        // A late answer may still be on its way; give it a moment before the slot goes away.
        const timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
        out.valid = false;
        out.callstackCount = 0;
    }
    gRequest.out = nullptr;
    return answered;
}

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

void ContextRegisters(const MachineContext& context, uint64_t registers[17]) {
    const auto* uc = reinterpret_cast<const ucontext_t*>(context.bytes);
    const greg_t* g = uc->uc_mcontext.gregs;
    const int order[17] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RSP, REG_RBP, REG_R8,
                           REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (int i = 0; i < 17; ++i) {
        registers[i] = static_cast<uint64_t>(g[order[i]]);
    }
}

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
