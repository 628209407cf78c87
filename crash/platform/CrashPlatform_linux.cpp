#include "crash/platform/CrashPlatform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>

#include "base/stdc/StdCPrintf.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadStartHooks.h"
#include "crash/callstack/Callstack.h"

namespace Vey::Debug::Platform {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);
// Roomy enough for a sanitizer build; allocated once, before any crash.
constexpr size_t kAltStackSize = 0x40000 * 4;

// The helper thread that runs bounded steps, with everything it touches. Each installation makes
// its own. One whose step overran is never resumed, freed or closed: its descriptors and memory
// stay its own for the process's life, so that a step that goes on late reaches nothing a later
// runner, or anything else, uses (a reused descriptor number, a later helper's pipe).
struct Notifier {
    pthread_t thread{};
    int wakeFd = -1;
    int donePipe[2] = {-1, -1};
    void (*fn)(void*) = nullptr;
    // The step's arguments are copied here: a step that overran may still read them after its
    // caller's frame is gone, and no later step is run once one has overran.
    alignas(std::max_align_t) unsigned char block[kBoundedArgumentBytes] = {};
    // What a step produces, in a mapping of its own (pages are taken only as they are written).
    void* area = nullptr;
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> stuck{false};
    std::atomic<bool> stopping{false};
};

struct State {
    ICrashProcessor* processor = nullptr;
    std::atomic<bool> installed{false};
    std::atomic<int> action{3};
    std::atomic<int> exitValue{-1};
    std::atomic<int> watchdogMs{30000};
    struct sigaction previous[kSignalCount] = {};
    std::terminate_handler previousTerminate = nullptr;
    void* altStack = nullptr;
    int wakeFd = -1; // eventfd: a record is ready, or the thread is asked to stop
    int donePipe[2] = {-1, -1};
    pthread_t thread{};
    std::atomic<uint32_t> handlerTid{0};
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> owner{0}; // system id of the thread whose crash is being processed
    CrashRecord record;
    // Helper thread for calls that may block on locks of the crashed thread; see Notifier.
    Notifier* notifier = nullptr;
    bool parkHandlerInstalled = false;
    std::atomic<pid_t> installedPid{0};
    // Section guard of the handler thread.
    sigjmp_buf guardJump;
    std::atomic<bool> guardActive{false};
};

State gState;

// Set on a notifier thread for its life: a fault there is a client's during crash handling, and
// the park signal parks only such a thread.
thread_local bool tOnNotifier = false;

// Every other thread started while the handlers are installed gets a signal stack of its own, or a
// stack overflow there could not run the handler. Below it lies one inaccessible page, so that an
// overrun of the signal stack faults instead of writing over its neighbour.
pthread_once_t gThreadStackKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t gThreadStackKey;
bool gThreadStackKeyMade = false;
std::atomic<int> gThreadStackCount{0};

size_t pageSize() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// Runs when a thread that got a signal stack ends.
void releaseThreadStack(void* mapping) {
    const size_t guard = pageSize();
    char* const usable = static_cast<char*>(mapping) + guard;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == usable &&
        (current.ss_flags & SS_DISABLE) == 0) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) != 0) {
            return; // still in use: keep the memory rather than leave the system pointing at freed pages
        }
    }
    munmap(mapping, guard + kAltStackSize);
    gThreadStackCount.fetch_sub(1, std::memory_order_relaxed);
}

void makeThreadStackKey() {
    gThreadStackKeyMade = pthread_key_create(&gThreadStackKey, releaseThreadStack) == 0;
}

// Thread start hook. A thread that already has a signal stack (the sanitizer's, say) keeps it.
void giveThreadSignalStack() {
    pthread_once(&gThreadStackKeyOnce, makeThreadStackKey);
    stack_t current{};
    if (!gThreadStackKeyMade || sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    const size_t guard = pageSize();
    void* mapping =
        mmap(nullptr, guard + kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + guard;
    stack.ss_size = kAltStackSize;
    if (mprotect(mapping, guard, PROT_NONE) != 0 || sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, guard + kAltStackSize);
        return;
    }
    if (pthread_setspecific(gThreadStackKey, mapping) != 0) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(mapping, guard + kAltStackSize);
        return;
    }
    gThreadStackCount.fetch_add(1, std::memory_order_relaxed);
}

uint32_t selfTid() {
    return CurrentSysThreadId();
}

int signalIndex(int signal) {
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (kCrashSignals[i] == signal) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

[[noreturn]] void endBySignal(int signal) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void restorePrevious(int signal) {
    const int index = signalIndex(signal);
    if (index >= 0) {
        sigaction(signal, &gState.previous[index], nullptr);
    }
}

// Waits for the next wake-up of a crash-path thread; false once it is told to stop.
bool awaitWake(int fd) {
    for (;;) {
        uint64_t value = 0;
        const ssize_t got = read(fd, &value, sizeof(value));
        if (got == sizeof(value)) {
            return !gState.stopping.load(std::memory_order_acquire);
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void reportDone(int fd) {
    const char done = 1;
    while (write(fd, &done, 1) < 0 && errno == EINTR) {
    }
}

void* handlerThreadMain(void*) {
    gState.handlerTid.store(selfTid(), std::memory_order_release);
    // Bind this thread's allocator caches now, not in the middle of a crash.
    void* warm = std::malloc(64);
    std::free(warm);
    while (awaitWake(gState.wakeFd)) {
        if (gState.processor != nullptr) {
            gState.processor->ProcessCrash(gState.record);
        }
        reportDone(gState.donePipe[1]);
    }
    return nullptr;
}

// A step that overran its time is never resumed, so that it does none of the crash's work late.
// The helper thread stays in this handler until the process ends.
int parkSignal() {
    return SIGRTMIN + 7;
}

void onParkSignal(int) {
    if (!tOnNotifier) {
        return;
    }
    sigset_t all;
    sigfillset(&all);
    for (;;) {
        sigsuspend(&all);
    }
}

void* notifierThreadMain(void* argument) {
    Notifier* const self = static_cast<Notifier*>(argument);
    tOnNotifier = true;
    self->tid.store(selfTid(), std::memory_order_release);
    sigset_t park;
    sigemptyset(&park);
    sigaddset(&park, parkSignal());
    pthread_sigmask(SIG_UNBLOCK, &park, nullptr);
    for (;;) {
        uint64_t value = 0;
        const ssize_t got = read(self->wakeFd, &value, sizeof(value));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != sizeof(value) || self->stopping.load(std::memory_order_acquire)) {
            break;
        }
        if (self->fn != nullptr) {
            self->fn(self->block);
        }
        reportDone(self->donePipe[1]);
    }
    return nullptr;
}

Notifier* startNotifier() {
    void* memory =
        mmap(nullptr, sizeof(Notifier), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    Notifier* notifier = new (memory) Notifier();
    void* area = mmap(nullptr, kBoundedStepAreaBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    notifier->area = area == MAP_FAILED ? nullptr : area;
    notifier->wakeFd = eventfd(0, EFD_CLOEXEC);
    if (notifier->area != nullptr && notifier->wakeFd >= 0 &&
        pipe2(notifier->donePipe, O_CLOEXEC | O_NONBLOCK) == 0 &&
        pthread_create(&notifier->thread, nullptr, notifierThreadMain, notifier) == 0) {
        pthread_setname_np(notifier->thread, "CrashNotify");
        while (notifier->tid.load(std::memory_order_acquire) == 0) {
            usleep(100);
        }
        return notifier;
    }
    for (int fd : {notifier->wakeFd, notifier->donePipe[0], notifier->donePipe[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (notifier->area != nullptr) {
        munmap(notifier->area, kBoundedStepAreaBytes);
    }
    notifier->~Notifier();
    munmap(memory, sizeof(Notifier));
    return nullptr;
}

// Ends a notifier that never overran; one that did is let go as it is.
void endNotifier(Notifier* notifier) {
    if (notifier == nullptr) {
        return;
    }
    if (notifier->stuck.load()) {
        pthread_detach(notifier->thread);
        return;
    }
    notifier->stopping.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (write(notifier->wakeFd, &one, sizeof(one)) != sizeof(one)) {
        pthread_detach(notifier->thread);
        return;
    }
    pthread_join(notifier->thread, nullptr);
    close(notifier->wakeFd);
    close(notifier->donePipe[0]);
    close(notifier->donePipe[1]);
    munmap(notifier->area, kBoundedStepAreaBytes);
    notifier->~Notifier();
    munmap(notifier, sizeof(Notifier));
}

bool waitForByte(int fd, int timeoutMs) {
    pollfd waiter{fd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&waiter, 1, timeoutMs);
        if (ready > 0) {
            char done = 0;
            return read(fd, &done, 1) == 1;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Hands the filled record to the handler thread and waits, bounded by the watchdog.
bool runOnHandlerThread() {
    // Drop a stale completion byte from a processing that timed out before.
    char stale[16];
    while (read(gState.donePipe[0], stale, sizeof(stale)) > 0) {
    }
    const uint64_t one = 1;
    if (write(gState.wakeFd, &one, sizeof(one)) != sizeof(one)) {
        return false;
    }
    return waitForByte(gState.donePipe[0], gState.watchdogMs.load());
}

// Takes the crash slot for this thread. A nested crash on the same thread, or one on the
// handler thread outside a guarded section, ends the process; another thread waits for the end.
void takeSlot(int signal) {
    const uint32_t tid = selfTid();
    uint32_t expected = 0;
    if (gState.owner.compare_exchange_strong(expected, tid)) {
        return;
    }
    if (expected == tid) {
        endBySignal(signal);
    }
    // Another crash is being processed; its end ends this process too.
    for (int waited = 0; waited < gState.watchdogMs.load() / 100 + 50; ++waited) {
        usleep(100000);
        expected = 0;
        if (gState.owner.compare_exchange_strong(expected, tid)) {
            return;
        }
    }
    endBySignal(signal);
}

void onCrashSignal(int signal, siginfo_t* info, void* systemContext) {
    const int savedErrno = errno;
    const uint32_t tid = selfTid();
    if (tid == gState.handlerTid.load(std::memory_order_acquire)) {
        if (gState.guardActive.load(std::memory_order_acquire)) {
            siglongjmp(gState.guardJump, 1);
        }
        endBySignal(signal);
    }
    // A fault in a client during crash handling, or in a forked child that has no handler
    // thread of its own, is not processed.
    if (tOnNotifier || gState.installedPid.load(std::memory_order_acquire) != getpid()) {
        endBySignal(signal);
    }
    const int64_t caughtAt = MonotonicMicroseconds();
    takeSlot(signal);
    CrashRecord& record = gState.record;
    record = CrashRecord{};
    record.caughtAtMicroseconds = caughtAt;
    record.kind = CrashKind::Fault;
    record.signal = signal;
    record.signalCode = info != nullptr ? info->si_code : 0;
    if (info != nullptr && info->si_code <= 0) {
        // Sent by kill, tgkill or sigqueue: the address field holds the sender, not a fault.
        record.sentByProcess = info->si_pid != getpid();
        record.senderPid = info->si_pid;
        record.senderUid = info->si_uid;
    } else {
        record.faultAddress = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    }
    record.sysThreadId = tid;
    record.threadId = reinterpret_cast<void*>(static_cast<uintptr_t>(tid));
    if (systemContext != nullptr) {
        CopyMachineContext(record.context, systemContext);
        const auto* uc = static_cast<const ucontext_t*>(systemContext);
        // Page-fault error code: bit 1 set for a write.
        record.faultIsWrite = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
    }
    if (!runOnHandlerThread()) {
        endBySignal(signal);
    }
    const bool userSent = info == nullptr || info->si_code <= 0 || signal == SIGABRT;
    int exitValue = -1;
    const CrashAction action = GetCrashAction(&exitValue);
    if (action == CrashAction::ContinueSearch) {
        restorePrevious(signal);
        if (userSent) {
            raise(signal); // stays pending until this handler returns
        }
        errno = savedErrno;
        return; // a fault runs again and meets the previous handler
    }
    _exit(exitValue);
}

// Processes a record raised outside a signal handler on the handler thread.
bool processFromNormalContext(CrashRecord& prepared) {
    const int signal = prepared.signal != 0 ? prepared.signal : SIGABRT;
    if (OnCrashHandlerThread() || tOnNotifier ||
        gState.installedPid.load(std::memory_order_acquire) != getpid()) {
        endBySignal(signal);
    }
    if (prepared.caughtAtMicroseconds == 0) {
        prepared.caughtAtMicroseconds = MonotonicMicroseconds();
    }
    takeSlot(signal);
    gState.record = prepared;
    return runOnHandlerThread();
}

void describeUncaught(char* buffer, size_t capacity) {
    std::exception_ptr current = std::current_exception();
    if (!current) {
        std::snprintf(buffer, capacity, "std::terminate called without an active exception");
        return;
    }
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& error) {
        std::snprintf(buffer, capacity, "%s", error.what());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        std::snprintf(buffer, capacity, "Unhandled C++ exception of type %s",
                      type != nullptr ? type->name() : "?");
    }
}

[[noreturn]] void onTerminate() {
    if (gState.installed.load()) {
        CrashRecord record;
        record.kind = CrashKind::CppException;
        record.signal = SIGABRT;
        record.sysThreadId = selfTid();
        record.threadId = Vey::Thread::GetThreadId();
        CaptureCurrentContext(record.context);
        record.callstackCount =
            Vey::Callstack::GetCallstack(record.callstack, kCrashCallstackCapacity, nullptr);
        describeUncaught(record.description, sizeof(record.description));
        processFromNormalContext(record);
        int exitValue = -1;
        if (GetCrashAction(&exitValue) != CrashAction::ContinueSearch) {
            _exit(exitValue);
        }
        // Processed: the abort that follows must not be processed again.
        restorePrevious(SIGABRT);
    }
    if (gState.previousTerminate != nullptr && gState.previousTerminate != onTerminate) {
        gState.previousTerminate();
    }
    std::abort();
}

} // namespace

int64_t MonotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void SetCrashAction(CrashAction action, int exitValue) {
    const bool known = action == CrashAction::Terminate || action == CrashAction::ContinueSearch ||
                       action == CrashAction::Handled;
    gState.action.store(static_cast<int>(known ? action : CrashAction::Handled));
    gState.exitValue.store(exitValue);
}

CrashAction GetCrashAction(int* exitValue) {
    if (exitValue != nullptr) {
        *exitValue = gState.exitValue.load();
    }
    return static_cast<CrashAction>(gState.action.load());
}

void SetCrashWatchdogMilliseconds(int milliseconds) {
    gState.watchdogMs.store(milliseconds > 0 ? milliseconds : 1);
}

int GetCrashWatchdogMilliseconds() {
    return gState.watchdogMs.load();
}

bool OnCrashHandlerThread() {
    return gState.handlerTid.load(std::memory_order_acquire) == selfTid();
}

int ThreadSignalStackCount() {
    return gThreadStackCount.load(std::memory_order_relaxed);
}

bool CrashHandlersInstalled() {
    return gState.installed.load();
}

bool InstallCrashHandlers(ICrashProcessor* processor) {
    if (gState.installed.load()) {
        gState.processor = processor;
        return true;
    }
    gState.processor = processor;
    if (gState.wakeFd < 0) {
        gState.wakeFd = eventfd(0, EFD_CLOEXEC);
        if (pipe2(gState.donePipe, O_CLOEXEC | O_NONBLOCK) != 0 || gState.wakeFd < 0) {
            return false;
        }
        gState.stopping.store(false);
        if (pthread_create(&gState.thread, nullptr, handlerThreadMain, nullptr) != 0) {
            return false;
        }
        pthread_setname_np(gState.thread, "CrashHandler");
        if (!gState.parkHandlerInstalled) {
            struct sigaction park {};
            park.sa_handler = onParkSignal;
            // Not restarted: a sanitizer that defers signals to the end of the interrupted call
            // then still runs the handler.
            park.sa_flags = SA_ONSTACK;
            sigfillset(&park.sa_mask);
            gState.parkHandlerInstalled = sigaction(parkSignal(), &park, nullptr) == 0;
        }
        // Without one, bounded steps are not run at all.
        gState.notifier = gState.parkHandlerInstalled ? startNotifier() : nullptr;
        while (gState.handlerTid.load(std::memory_order_acquire) == 0) {
            usleep(100);
        }
    }
    PrepareThreadSnapshots();
    if (gState.altStack == nullptr) {
        void* memory =
            mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            gState.altStack = memory;
            stack_t stack{};
            stack.ss_sp = memory;
            stack.ss_size = kAltStackSize;
            sigaltstack(&stack, nullptr);
        }
    }
    Vey::Thread::AddThreadStartHook(giveThreadSignalStack);
    struct sigaction action {};
    action.sa_sigaction = onCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) {
        sigaction(kCrashSignals[i], &action, &gState.previous[i]);
    }
    gState.previousTerminate = std::set_terminate(onTerminate);
    gState.installedPid.store(getpid());
    gState.installed.store(true);
    return true;
}

void UninstallCrashHandlers(ICrashProcessor* processor) {
    if (!gState.installed.load() || gState.processor != processor) {
        return;
    }
    for (size_t i = 0; i < kSignalCount; ++i) {
        sigaction(kCrashSignals[i], &gState.previous[i], nullptr);
    }
    std::set_terminate(gState.previousTerminate);
    // Threads that got a signal stack keep it until they end.
    Vey::Thread::RemoveThreadStartHook(giveThreadSignalStack);
    gState.installed.store(false);
    gState.stopping.store(true);
    const uint64_t one = 1;
    if (write(gState.wakeFd, &one, sizeof(one)) == sizeof(one)) {
        pthread_join(gState.thread, nullptr);
    }
    endNotifier(gState.notifier);
    gState.notifier = nullptr;
    close(gState.wakeFd);
    close(gState.donePipe[0]);
    close(gState.donePipe[1]);
    gState.wakeFd = -1;
    gState.donePipe[0] = gState.donePipe[1] = -1;
    gState.handlerTid.store(0);
    gState.processor = nullptr;
    // The alternate stack stays: a signal may still be running on it in another thread.
}

void ProcessRecordNow(CrashRecord& record) {
    if (!gState.installed.load()) {
        return;
    }
    if (processFromNormalContext(record)) {
        gState.owner.store(0);
    }
}

bool RunBounded(void (*fn)(void*), const void* argument, size_t argumentSize, int timeoutMs) {
    Notifier* const notifier = gState.notifier;
    if (notifier == nullptr || notifier->stuck.load() || argumentSize > sizeof(notifier->block)) {
        return false;
    }
    notifier->fn = fn;
    std::memcpy(notifier->block, argument, argumentSize);
    const uint64_t one = 1;
    if (write(notifier->wakeFd, &one, sizeof(one)) != sizeof(one)) {
        notifier->stuck.store(true);
        return false;
    }
    if (waitForByte(notifier->donePipe[0], timeoutMs)) {
        return true;
    }
    notifier->stuck.store(true);
    // The step works on the notifier's own copy, which nothing rewrites from now on; it is parked
    // for good where it can take the signal, so that it does no more of the crash's work late.
    // Until then it may still run, inside its own area, which from now on nobody reads or frees.
    (void)syscall(SYS_tgkill, getpid(), static_cast<pid_t>(notifier->tid.load()), parkSignal());
    return false;
}

void* BoundedStepArea() {
    Notifier* const notifier = gState.notifier;
    return notifier == nullptr || notifier->stuck.load() ? nullptr : notifier->area;
}

bool BoundedRunnerStuck() {
    Notifier* const notifier = gState.notifier;
    return notifier != nullptr && notifier->stuck.load();
}

bool OnBoundedStepThread() {
    return tOnNotifier;
}

bool RunGuarded(void (*fn)(void*), void* argument) {
    if (!OnCrashHandlerThread() || gState.guardActive.load()) {
        fn(argument);
        return true;
    }
    if (sigsetjmp(gState.guardJump, 1) != 0) {
        gState.guardActive.store(false);
        return false;
    }
    gState.guardActive.store(true);
    fn(argument);
    gState.guardActive.store(false);
    return true;
}

void DescribeCrash(const CrashRecord& record, char* buffer, size_t capacity) {
    if (record.description[0] != '\0') {
        std::snprintf(buffer, capacity, "%s", record.description);
        return;
    }
    uint64_t registers[17];
    ContextRegisters(record.context, registers);
    const uint64_t ip = registers[16];
    const uint64_t sp = registers[6];
    const void* instruction = reinterpret_cast<const void*>(ip);
    switch (record.kind) {
    case CrashKind::Simulated:
        Vey::StdC::Snprintf(buffer, capacity, "Simulated exception %d.", record.code);
        return;
    case CrashKind::PureCall:
        Vey::StdC::Snprintf(buffer, capacity, "Pure Virtual Function Call in function %#p",
                            reinterpret_cast<const void*>(record.faultAddress));
        return;
    default:
        break;
    }
    if (record.sentByProcess) {
        // Nothing faulted: name the sender instead of presenting its pid as an address.
        char comm[64] = "unknown";
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/%d/comm", record.senderPid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t n = ::read(fd, comm, sizeof(comm) - 1);
            ::close(fd);
            if (n > 0) {
                comm[n] = '\0';
                for (char* c = comm; *c != '\0'; ++c) {
                    if (*c == '\n') {
                        *c = '\0';
                        break;
                    }
                }
            }
        }
        const char* text = strsignal(record.signal);
        Vey::StdC::Snprintf(buffer, capacity, "%s sent by process %d (%s) of user %u",
                            text != nullptr ? text : "Signal", record.senderPid, comm,
                            static_cast<unsigned>(record.senderUid));
        return;
    }
    const char* name = nullptr;
    switch (record.signal) {
    case SIGSEGV:
    case SIGBUS: {
        const uint64_t distance =
            record.faultAddress > sp ? record.faultAddress - sp : sp - record.faultAddress;
        if (record.signal == SIGSEGV && record.faultAddress != 0 && distance < 0x10000) {
            name = "STACK_OVERFLOW";
            break;
        }
        if (record.signal == SIGBUS && record.signalCode == BUS_ADRALN) {
            name = "DATATYPE_MISALIGNMENT";
            break;
        }
        Vey::StdC::Snprintf(buffer, capacity, "ACCESS_VIOLATION %s address %#p",
                            record.faultIsWrite ? "writing" : "reading",
                            reinterpret_cast<const void*>(record.faultAddress));
        return;
    }
    case SIGILL:
        name = record.signalCode == ILL_PRVOPC ? "PRIV_INSTRUCTION" : "ILLEGAL_INSTRUCTION";
        break;
    case SIGFPE:
        switch (record.signalCode) {
        case FPE_INTDIV:
            name = "INT_DIVIDE_BY_ZERO";
            break;
        case FPE_INTOVF:
            name = "INT_OVERFLOW";
            break;
        case FPE_FLTDIV:
            name = "FLT_DIVIDE_BY_ZERO";
            break;
        case FPE_FLTOVF:
            name = "FLT_OVERFLOW";
            break;
        case FPE_FLTUND:
            name = "FLT_UNDERFLOW";
            break;
        case FPE_FLTRES:
            name = "FLT_INEXACT_RESULT";
            break;
        case FPE_FLTINV:
            name = "FLT_INVALID_OPERATION";
            break;
        case FPE_FLTSUB:
            name = "ARRAY_BOUNDS_EXCEEDED";
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    if (name != nullptr) {
        Vey::StdC::Snprintf(buffer, capacity, "%s", name);
        return;
    }
    const char* text = strsignal(record.signal);
    if (text != nullptr) {
        Vey::StdC::Snprintf(buffer, capacity, "%s at instruction %#p", text, instruction);
    } else {
        Vey::StdC::Snprintf(buffer, capacity, "Unknown exception 0x%08x at instruction %#p",
                            static_cast<unsigned>(record.signal), instruction);
    }
}

} // namespace Vey::Debug::Platform

// A pure call is processed like a crash, then the process ends as the run-time library would.
extern "C" void __cxa_pure_virtual() {
    using namespace Vey::Debug::Platform;
    if (gState.installed.load()) {
        CrashRecord record;
        record.kind = CrashKind::PureCall;
        record.signal = SIGABRT;
        record.sysThreadId = selfTid();
        record.threadId = Vey::Thread::GetThreadId();
        CaptureCurrentContext(record.context);
        // The first frame is this handler; the report names the caller of the pure call.
        void* frames[kCrashCallstackCapacity + 1] = {};
        const size_t count = Vey::Callstack::GetCallstack(frames, kCrashCallstackCapacity + 1, nullptr);
        record.callstackCount = count > 1 ? count - 1 : 0;
        std::copy(frames + 1, frames + 1 + record.callstackCount, record.callstack);
        record.faultAddress = record.callstackCount > 0 ? reinterpret_cast<uint64_t>(record.callstack[0]) : 0;
        processFromNormalContext(record);
        int exitValue = -1;
        if (GetCrashAction(&exitValue) != CrashAction::ContinueSearch) {
            _exit(exitValue);
        }
        restorePrevious(SIGABRT);
    } else {
        static const char message[] = "pure virtual method called\n";
        (void)!write(2, message, sizeof(message) - 1);
    }
    std::abort();
}
