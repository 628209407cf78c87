// Each crash kind runs in a child: the test binary started again with the kind in its environment.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/thread/Thread.h"
#include "base/thread/ThreadStartHooks.h"
#include "crash/callstack/Callstack.h"
#include "crash/handler/ExceptionHandler.h"
#include "crash/handler/ReportWriter.h"
#include "crash/platform/CrashPlatform.h"
#include "crash/system/CrashReporterData.h"
#include "crash/system/ExceptionSystem.h"
#include "foundation/core/AppComponentBase.h"
#include "foundation/core/Kernel.h"
#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"
#include "foundation/paths/AppTable.h"
#include "support/SanitizerOptions.h"

extern char** environ;

namespace {

using vyx::services::exception::CrashInfo;
using vyx::services::exception::crashReporterData;
using vyx::services::exception::ExceptionSystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string selfPath() {
    char buffer[4096];
    const ssize_t got = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

std::string baseName(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

// ----- the child side -----

void crashByNullWrite();

// A logger that faults inside its own lock when asked to log "fault-in-logger".
class LockingLogger : public vyx::ILogger {
public:
    void log(Severity, const char*, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (message == "fault-in-logger") {
            faultHere();
        }
    }
    void setLevel(int) override {}
    void setLocalTime(bool) override {}
    void flush() override {}
    void reopen() override {}

private:
    __attribute__((noinline)) static void faultHere() { crashByNullWrite(); }
    std::mutex mMutex;
};

__attribute__((noinline, no_sanitize("undefined", "address"))) void crashByNullWrite() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 42;
}

// Crashes with the stack and frame pointers pointing nowhere, as after a stack was overwritten.
__attribute__((noinline, no_sanitize("undefined", "address"))) void crashWithBadStack() {
    asm volatile("mov $0x10, %%rsp\n\t"
                 "mov $0x10, %%rbp\n\t"
                 "movl $1, 0x10\n\t" ::
                     : "memory");
}

volatile int gRecursionLimit = 1 << 30;

__attribute__((noinline, no_sanitize("address"))) int recurseForever(int depth) {
    volatile char block[512];
    block[0] = static_cast<char>(depth);
    if (depth >= gRecursionLimit) {
        return block[0];
    }
    return recurseForever(depth + 1) + block[0];
}

intptr_t overflowThread(void*) {
    return recurseForever(0);
}

// A kernel component whose tick overflows the kernel thread's stack.
class OverflowComponent : public vyx::foundation::core::AppComponentBase {
public:
    OverflowComponent() : AppComponentBase("overflow", 4, 4) {}
    void onTick() override { recurseForever(0); }
};

// Waits for a crash on another thread to end the process.
[[noreturn]] void waitForTheEnd() {
    for (int i = 0; i < 600; ++i) {
        usleep(100000);
    }
    std::_Exit(98);
}

// ----- per-thread signal stacks, checked in a child where the sanitizer sets up none -----

struct SignalStack {
    bool enabled = false;
    void* base = nullptr;
    size_t size = 0;
};

SignalStack currentSignalStack() {
    stack_t stack{};
    sigaltstack(nullptr, &stack);
    SignalStack seen;
    seen.enabled = (stack.ss_flags & SS_DISABLE) == 0;
    seen.base = stack.ss_sp;
    seen.size = stack.ss_size;
    return seen;
}

std::atomic<int> gStacksWhileRunning{-1};
SignalStack gSeenStack;

intptr_t noteSignalStack(void* endEarly) {
    gSeenStack = currentSignalStack();
    gStacksWhileRunning.store(Vey::Debug::Platform::ThreadSignalStackCount());
    if (endEarly != nullptr) {
        Vey::Thread::EndCurrentThread(5);
    }
    return 0;
}

bool runBegunThread(bool endEarly) {
    gSeenStack = SignalStack{};
    Vey::Thread::Thread thread;
    int marker = 0;
    return thread.Begin(noteSignalStack, endEarly ? &marker : nullptr) != Vey::Thread::kThreadIdInvalid &&
           thread.WaitForEnd(Vey::Thread::GetThreadTime() + 10000) == 2;
}

bool stacksDropTo(int count) {
    for (int i = 0; i < 1000 && Vey::Debug::Platform::ThreadSignalStackCount() != count; ++i) {
        usleep(10000);
    }
    return Vey::Debug::Platform::ThreadSignalStackCount() == count;
}

class IdleProcessor : public Vey::Debug::Platform::ICrashProcessor {
public:
    void ProcessCrash(const Vey::Debug::Platform::CrashRecord&) override {}
};

// Exits 0 when every check holds, else with the number of the first failed one.
[[noreturn]] void checkThreadSignalStacks() {
    int step = 0;
    auto check = [&step](bool holds, const char* what) {
        ++step;
        if (!holds) {
            std::fprintf(stderr, "check %d failed: %s\n", step, what);
            std::_Exit(10 + step);
        }
    };
    using Vey::Debug::Platform::ThreadSignalStackCount;
    check(runBegunThread(false) && !gSeenStack.enabled, "no signal stack before the handlers");
    IdleProcessor processor;
    check(Vey::Debug::Platform::InstallCrashHandlers(&processor), "install");
    check(runBegunThread(false), "begun thread ran");
    check(gSeenStack.enabled && gSeenStack.size >= 0x10000, "begun thread has a signal stack");
    check(gStacksWhileRunning.load() == 1, "one stack while it runs");
    check(currentSignalStack().base != gSeenStack.base, "its own, not the installer's");
    check(stacksDropTo(0), "freed when the thread ended");
    check(runBegunThread(true) && gSeenStack.enabled && stacksDropTo(0), "freed when the thread ends early");

    SignalStack seenByStdThread;
    std::thread([&seenByStdThread] {
        Vey::Thread::RunThreadStartHooks();
        seenByStdThread = currentSignalStack();
    }).join();
    check(seenByStdThread.enabled && ThreadSignalStackCount() == 0,
          "std::thread through the hooks, freed at join");

    // A thread that set up a signal stack of its own keeps it.
    SignalStack kept;
    std::thread([&kept] {
        static char own[0x10000];
        stack_t stack{};
        stack.ss_sp = own;
        stack.ss_size = sizeof(own);
        sigaltstack(&stack, nullptr);
        Vey::Thread::RunThreadStartHooks();
        kept = currentSignalStack();
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }).join();
    check(kept.enabled && kept.size == 0x10000 && ThreadSignalStackCount() == 0, "an existing stack is kept");

    Vey::Debug::Platform::UninstallCrashHandlers(&processor);
    check(runBegunThread(false) && !gSeenStack.enabled && ThreadSignalStackCount() == 0,
          "no signal stack after the handlers are gone");
    std::_Exit(0);
}

} // namespace

// The optimiser knows the dynamic type inside a constructor, and for classes of an anonymous
// namespace it knows every override: it would treat the call of the pure function as impossible
// and drop it (or call the derived class's empty one). These classes are visible outside the file,
// callIt is opaque to its callers' analysis, and it calls through an opaque copy of the pointer.
namespace crashtest {
#if defined(__clang__)
#define VEY_TEST_OPAQUE_FUNCTION __attribute__((noinline, optnone))
#else
#define VEY_TEST_OPAQUE_FUNCTION __attribute__((noinline, noipa))
#endif
struct PureBase {
    PureBase() { callIt(); }
    virtual ~PureBase() = default;
    VEY_TEST_OPAQUE_FUNCTION void callIt() {
        PureBase* self = this;
        asm volatile("" : "+r"(self));
        self->run();
        asm volatile("" ::: "memory");
    }
    virtual void run() = 0;
};
struct PureDerived : PureBase {
    void run() override { asm volatile("" ::: "memory"); }
};
} // namespace crashtest

namespace {

// A report writer that never finishes its system section.
class HangingWriter : public Vey::Debug::ReportWriter {
public:
    bool WriteSystemInfo() override {
        for (;;) {
            pause();
        }
    }
};

// A trapped call whose C++ exception is reported with the given action, then the handler is
// destroyed: no crash handling may be left pointing at it. Exits 0 when none is, 3 when it is.
[[noreturn]] void runTrapped(int action, const std::string& outDir) {
    auto handler = std::make_unique<Vey::Debug::ExceptionHandler>();
    handler->SetReportDirectory(outDir.c_str());
    handler->SetReportPath("trapped.txt");
    if (!handler->SetMode(Vey::Debug::kModeManual)) {
        std::_Exit(96);
    }
    handler->SetAction(static_cast<Vey::Debug::Action>(action), 7);
    bool rethrown = false;
    bool occurred = false;
    try {
        occurred = handler->RunTrapped([] { throw std::runtime_error("trapped failure"); });
    } catch (const std::exception&) {
        rethrown = true;
    }
    if (occurred == rethrown) {
        std::_Exit(95);
    }
    handler.reset();
    if (Vey::Debug::Platform::CrashHandlersInstalled()) {
        std::_Exit(3);
    }
    // With nothing installed the fault meets the system's default.
    crashByNullWrite();
    std::_Exit(99);
}

// A report writer whose call stack step faults half way into an entry, as an unwinder on a
// corrupted stack does.
class FaultingStackWriter : public Vey::Debug::ReportWriter {
public:
    bool WriteCallstack(const void*, int, bool, Vey::Callstack::IAddressRepLookupBase*) override {
        BeginSection("Callstack entry");
        WriteText("half an entry", true);
        crashByNullWrite();
        return true;
    }
};

// Writes the copy another user may be given once the crash is handled.
class ShareableCopyKeeper : public Vey::Debug::ExceptionHandlerClient {
public:
    ShareableCopyKeeper(const Vey::Debug::ReportWriter& writer, std::string path)
        : mWriter(writer), mPath(std::move(path)) {}
    void Notify(Vey::Debug::ExceptionHandler*, int eventId) override {
        if (eventId == Vey::Debug::kExceptionHandlingEnd) {
            std::ofstream(mPath, std::ios::binary) << mWriter.GetShareableText();
        }
    }

private:
    const Vey::Debug::ReportWriter& mWriter;
    std::string mPath;
};

// A real crash whose report's call stack step faults.
[[noreturn]] void crashWithFaultingStep(const std::string& outDir) {
    static FaultingStackWriter writer;
    static Vey::Debug::ExceptionHandler handler;
    static ShareableCopyKeeper keeper(writer, outDir + "/shareable.txt");
    handler.SetReportWriter(&writer);
    handler.SetReportDirectory(outDir.c_str());
    handler.SetReportPath("faulting.txt");
    handler.SetReportTypes(Vey::Debug::kReportTypeText);
    handler.SetReportOptions(0xFFFFFFFFu);
    handler.SetAction(Vey::Debug::kActionContinueSearch, -1);
    handler.AddClient(&keeper, true, 0);
    crashByNullWrite();
    std::_Exit(99);
}

// A report writer that tells when the copy for another user has begun (its thread list is written a
// second time there) and takes its time over it, as a big process does, and when it is closed.
class CopyWatchingWriter : public Vey::Debug::ReportWriter {
public:
    bool WriteThreadList() override {
        if (++mLists == 2) {
            copyBegun.store(true);
            usleep(300 * 1000);
        }
        return ReportWriter::WriteThreadList();
    }
    bool CloseReport() override {
        const bool ok = ReportWriter::CloseReport();
        closed.store(true);
        return ok;
    }

    std::atomic<bool> copyBegun{false};
    std::atomic<bool> closed{false};

private:
    int mLists = 0;
};

// Extra data that comes too late: the step overruns its time with every signal blocked (so that
// it is not parked yet) and goes on writing once the copy for another user has begun.
class LateExtraData : public Vey::Debug::ExceptionHandlerClient {
public:
    explicit LateExtraData(const CopyWatchingWriter& writer) : mWriter(writer) {}
    void Notify(Vey::Debug::ExceptionHandler* handler, int eventId) override {
        if (eventId != Vey::Debug::kReadyForExtraData) {
            return;
        }
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        handler->GetReportWriter()->WriteText("EXTRA-IN-TIME", true);
        for (int i = 0; i < 1000 && !mWriter.copyBegun.load(); ++i) {
            usleep(10 * 1000);
        }
        for (int i = 0; i < 200; ++i) {
            handler->GetReportWriter()->WriteText("LATE-STEP-WRITE", true);
            usleep(1000);
        }
        ended.store(true);
    }

    std::atomic<bool> ended{false};

private:
    const CopyWatchingWriter& mWriter;
};

// A simulated crash whose extra-data step overruns and writes on; the copy is kept in a file.
[[noreturn]] void crashWithLateStep(const std::string& outDir) {
    static CopyWatchingWriter writer;
    static Vey::Debug::ExceptionHandler handler;
    static LateExtraData late(writer);
    handler.SetReportWriter(&writer);
    handler.SetReportDirectory(outDir.c_str());
    handler.SetReportPath("late.txt");
    handler.SetReportTypes(Vey::Debug::kReportTypeText);
    handler.SetReportOptions(0xFFFFFFFFu);
    handler.SetSymbolBudgetMilliseconds(200);
    handler.AddClient(&late, true, 0);
    // A step gets a quarter of it.
    Vey::Debug::Platform::SetCrashWatchdogMilliseconds(4000);
    handler.SimulateException(5);
    for (int i = 0; i < 2000 && !(late.ended.load() && writer.closed.load()); ++i) {
        usleep(10 * 1000);
    }
    std::ofstream(outDir + "/late-copy.txt", std::ios::binary) << writer.GetShareableText();
    std::_Exit(late.ended.load() && writer.closed.load() ? 0 : 90);
}

thread_local bool tInExtraStep = false;

// The handler's lookup: every address is named, and a call from a client's step is counted.
class WatchedLookup : public Vey::Callstack::IAddressRepLookupBase {
public:
    int GetAddressRep(int types, uint64_t, Vey::Callstack::AddressRepText texts[4],
                      int integers[4]) override {
        if (tInExtraStep) {
            stepCalls.fetch_add(1);
        }
        if ((types & Vey::Callstack::AddressRepFunction) == 0) {
            return 0;
        }
        texts[1] = "watchedFunction";
        integers[1] = 0;
        return Vey::Callstack::AddressRepFunction;
    }

    std::atomic<int> stepCalls{0};
};

// Extra data that overruns inside the call-stack writer: with every signal blocked (so that it is
// not parked) it writes stacks without a lookup of its own, before its time is up and on while the
// copy for another user is written.
class LateStackData : public Vey::Debug::ExceptionHandlerClient {
public:
    explicit LateStackData(const CopyWatchingWriter& writer) : mWriter(writer) {}
    void Notify(Vey::Debug::ExceptionHandler* handler, int eventId) override {
        if (eventId != Vey::Debug::kReadyForExtraData) {
            return;
        }
        tInExtraStep = true;
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        Vey::Debug::ReportWriter* writer = handler->GetReportWriter();
        writer->WriteText("EXTRA-IN-TIME", true);
        void* frames[8];
        const size_t count = Vey::Callstack::GetCallstack(frames, 8, nullptr);
        for (int i = 0; i < 1000 && !mWriter.copyBegun.load(); ++i) {
            writer->BeginSection("Late stack");
            writer->WriteCallstackEntries(frames, count, 11, false, nullptr);
            writer->EndSection("Late stack");
            usleep(5 * 1000);
        }
        for (int i = 0; i < 50; ++i) {
            writer->WriteText("LATE-STEP-WRITE", true);
            writer->WriteCallstackEntries(frames, count, 11, true, nullptr);
            usleep(1000);
        }
        ended.store(true);
    }

    std::atomic<bool> ended{false};

private:
    const CopyWatchingWriter& mWriter;
};

// A simulated crash whose extra-data step overruns inside the call-stack writer; the copy, and how
// often the step reached the handler's lookup, are kept in files.
[[noreturn]] void crashWithLateStackStep(const std::string& outDir) {
    static CopyWatchingWriter writer;
    static WatchedLookup lookup;
    static Vey::Debug::ExceptionHandler handler;
    static LateStackData late(writer);
    handler.SetReportWriter(&writer);
    handler.SetAddressRepLookup(&lookup);
    handler.SetReportDirectory(outDir.c_str());
    handler.SetReportPath("late.txt");
    handler.SetReportTypes(Vey::Debug::kReportTypeText);
    handler.SetReportOptions(0xFFFFFFFFu);
    handler.AddClient(&late, true, 0);
    Vey::Debug::Platform::SetCrashWatchdogMilliseconds(4000);
    handler.SimulateException(5);
    for (int i = 0; i < 6000 && !(late.ended.load() && writer.closed.load()); ++i) {
        usleep(10 * 1000);
    }
    std::ofstream(outDir + "/late-copy.txt", std::ios::binary) << writer.GetShareableText();
    std::ofstream(outDir + "/step-lookups.txt") << lookup.stepCalls.load();
    std::_Exit(late.ended.load() && writer.closed.load() ? 0 : 90);
}

void writeListenerFile(const std::string& path, const CrashInfo& info) {
    std::ofstream out(path, std::ios::binary);
    out << info.appVersion << '\n'
        << info.categoryIdString << '\n'
        << info.crashingAppPath << '\n'
        << info.message << '\n'
        << info.crashDataFilePath << '\n';
}

TEST(CrashChild, Run) {
    const char* kindText = std::getenv("VEY_CRASH_CHILD");
    if (kindText == nullptr) {
        GTEST_SKIP() << "runs only as a crash child";
    }
    const std::string kind = kindText;
    const std::string outDir = std::getenv("VEY_CRASH_OUT");
    if (kind == "threadstacks") {
        checkThreadSignalStacks();
    }
    LockingLogger lockingLogger;
    if (kind == "locked") {
        vyx::gLogger = &lockingLogger;
    }
    if (kind.rfind("trapped", 0) == 0) {
        runTrapped(kind.back() - '0', outDir);
    }
    if (kind == "faultingstep") {
        crashWithFaultingStep(outDir);
    }
    if (kind == "latestep") {
        crashWithLateStep(outDir);
    }
    if (kind == "latestackstep") {
        crashWithLateStackStep(outDir);
    }
    if (kind == "nologfolder") {
        // No home and no passwd entry for the real user: there is no log folder. The effective user
        // stays root, so a report meant for the file system's root would get there.
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        if (setresuid(424242, 0, 0) != 0 || chdir(outDir.c_str()) != 0) {
            std::_Exit(97);
        }
    }
    if (kind == "reporter") {
        vyx::foundation::AppTable table;
        table.crashReporterExe = "Cindral.exe";
        vyx::foundation::setAppTable(table);
    }
    auto* system = ExceptionSystem::create(kind == "reporter" ? "/opt/lumora/cindral" : selfPath());
    // "locked" keeps the watchdog short enough to show that a held lock only delays the report; the
    // rest of the handling still has room on a loaded machine.
    Vey::Debug::Platform::SetCrashWatchdogMilliseconds(kind == "locked" ? 20000 : 30000);
    // The reports' names are checked here, not the time they take on a loaded machine.
    system->handler().SetSymbolBudgetMilliseconds(15000);
    system->setCrashingAppLogFilePath(outDir + "/app.log");
    system->addCrashListener([outDir](CrashInfo info) { writeListenerFile(outDir + "/listener1", info); });
    system->addCrashListener([outDir](CrashInfo info) { writeListenerFile(outDir + "/listener2", info); });
    HangingWriter hangingWriter;
    if (kind == "hang") {
        Vey::Debug::Platform::SetCrashWatchdogMilliseconds(1000);
        system->handler().SetReportWriter(&hangingWriter);
        crashByNullWrite();
    }
    if (kind == "listenerfault") {
        system->addCrashListener([](CrashInfo) { crashByNullWrite(); });
        crashByNullWrite();
    }
    if (kind == "manythreads") {
        // Busy programs crash with many threads; each one's stack is in the report.
        for (int i = 0; i < 32; ++i) {
            std::thread([] {
                for (;;) {
                    usleep(100000);
                }
            }).detach();
        }
        usleep(200000);
        crashByNullWrite();
    }
    if (kind == "null" || kind == "nologfolder") {
        crashByNullWrite();
    } else if (kind == "badstack") {
        crashWithBadStack();
    } else if (kind == "overflow") {
        recurseForever(0);
    } else if (kind == "threadoverflow") {
        Vey::Thread::Thread thread;
        thread.Begin(overflowThread);
        waitForTheEnd();
    } else if (kind == "kerneloverflow") {
        auto* kernel = new vyx::foundation::core::Kernel("overflow", 100.0);
        kernel->addComponent("overflow", std::make_shared<OverflowComponent>());
        kernel->launch();
        kernel->run();
        waitForTheEnd();
    } else if (kind == "killed") {
        // Another process sends the fault signal; it stays until this process is gone so that
        // the report can read its name.
        // It waits until this process is out of fork(): the C library holds its stream-list lock
        // across fork, and a report cannot be written while the crashed thread holds that lock.
        const pid_t self = getpid();
        int ready[2];
        if (pipe(ready) != 0) {
            std::_Exit(97);
        }
        if (fork() == 0) {
            close(ready[1]);
            char byte = 0;
            if (read(ready[0], &byte, 1) != 1) {
                std::_Exit(0);
            }
            prctl(PR_SET_NAME, "vyxsender");
            kill(self, SIGSEGV);
            for (int i = 0; i < 1000 && getppid() == self; ++i) {
                usleep(10000);
            }
            std::_Exit(0);
        }
        close(ready[0]);
        if (write(ready[1], "x", 1) != 1) {
            std::_Exit(96);
        }
        waitForTheEnd();
    } else if (kind == "pure") {
        crashtest::PureDerived derived;
    } else if (kind == "abort") {
        std::abort();
    } else if (kind == "exception") {
        std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
    } else if (kind == "locked") {
        VYX_LOG_INFO("fault-in-logger");
    } else if (kind == "simulated" || kind == "reporter") {
        system->handler().SimulateException(7);
        ExceptionSystem::destroy(system);
        std::_Exit(0);
    }
    std::_Exit(99); // not reached for a real crash
}

// ----- the parent side -----

struct ChildResult {
    bool finished = false;
    int status = 0;
};

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vey-crash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        // The log folder is found through the data folder of the environment.
        setenv("XDG_DATA_HOME", (mDir + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", (mDir + "/state").c_str(), 1);
        mLogFolder = vyx::foundation::getLogFolderPath("");
        ASSERT_FALSE(mLogFolder.empty());
        mExe = selfPath();
        mReport = mLogFolder + baseName(mExe) + ".txt";
        mDump = mLogFolder + baseName(mExe) + ".mdmp";
    }
    void TearDown() override {
        if (!mDir.empty()) {
            std::system(("rm -rf '" + mDir + "'").c_str());
        }
    }

    ChildResult runChild(const std::string& kind) {
        // The sanitizers leave the signals to the handlers under test.
        std::vector<std::string> env = vyx::test::childEnvironment(true);
        env.push_back("VEY_CRASH_CHILD=" + kind);
        env.push_back("VEY_CRASH_OUT=" + mDir);
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=CrashChild.Run";
        std::string exe = mExe;
        char* argv[] = {exe.data(), filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string childLog = mDir + "/child-output.txt";
        posix_spawn_file_actions_addopen(&actions, 1, childLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ChildResult result;
        if (spawned != 0) {
            return result;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t done = waitpid(pid, &result.status, WNOHANG);
            if (done == pid) {
                result.finished = true;
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &result.status, 0);
        return result;
    }

    std::vector<std::string> handOverFiles() const {
        std::vector<std::string> files;
        const std::string listing = mDir + "/listing";
        std::system(("ls '" + mLogFolder + "' > '" + listing + "'").c_str());
        std::istringstream names(readFile(listing));
        for (std::string name; std::getline(names, name);) {
            if (name.rfind("temp", 0) == 0 && name.size() > 8 && name.substr(name.size() - 4) == ".tmp") {
                files.push_back(mLogFolder + name);
            }
        }
        return files;
    }

    // Sections in the order the report must hold them.
    void expectSections(const std::string& report) {
        const char* const order[] = {"[Build info]",       "[This Report]",      "[System info]",
                                     "[Application info]", "[Exception info]",   "[Call stack]",
                                     "[Stack data]",       "[Instruction data]", "[Thread list]",
                                     "[Registers]",        "[Register memory]",  "[Modules]",
                                     "[Open files]",       "[Process list]",     "[Extra]"};
        size_t at = 0;
        for (const char* section : order) {
            const size_t found = report.find(std::string(section) + "\r\n", at);
            ASSERT_NE(found, std::string::npos) << section << " missing or out of order";
            at = found;
        }
    }

    void expectHandOverAndListeners(const std::string& kind) {
        const auto files = handOverFiles();
        ASSERT_EQ(files.size(), 1u) << kind;
        crashReporterData data;
        ASSERT_TRUE(data.readFromFile(files[0]));
        EXPECT_EQ(data.crashingAppPath, mExe);
        EXPECT_EQ(data.crashReportPath, mReport);
        EXPECT_EQ(data.configFilePath, "configFilePath_unknown");
        EXPECT_EQ(data.bootStrapLogFilePath, "bootStrapLogFilePath_unknown");
        EXPECT_EQ(data.crashingAppLogFilePath, mDir + "/app.log");
        EXPECT_EQ(data.sku, "vey.tolmen.quarro.Windows_on_x64");
        EXPECT_EQ(data.buildSignature, "12.0.28-4799-e75341f91");
        EXPECT_EQ(data.appVersion, data.buildSignature);
        ASSERT_EQ(data.categoryIdString.size(), 7u);
        EXPECT_EQ(data.categoryIdString[2], '-');
        EXPECT_EQ(data.kelvryMode, 0);
        EXPECT_FALSE(data.finalFlag);

        const std::string first = readFile(mDir + "/listener1");
        const std::string second = readFile(mDir + "/listener2");
        EXPECT_EQ(first, second);
        const std::string expected = data.appVersion + "\n" + data.categoryIdString + "\n" + mExe + "\n" +
                                     "Lumora crashed: AppPath: " + mExe +
                                     ", Category: " + data.categoryIdString +
                                     ", Signature: " + data.buildSignature +
                                     ", AppVersion: " + data.appVersion + "\n" + files[0] + "\n";
        EXPECT_EQ(first, expected);
    }

    std::string mDir;
    std::string mLogFolder;
    std::string mExe;
    std::string mReport;
    std::string mDump;
};

struct CrashCase {
    const char* kind;
    int signal;
    const char* typeText;  // expected in the report's "Type" line
    const char* stackText; // expected in the call stack section
};

class CrashKindTest : public CrashTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashKindTest, WritesReportDumpHandOverAndCallsListeners) {
    const CrashCase& c = GetParam();
    const ChildResult result = runChild(c.kind);
    ASSERT_TRUE(result.finished) << "child hung";
    ASSERT_TRUE(WIFSIGNALED(result.status)) << readFile(mDir + "/child-output.txt");
    EXPECT_EQ(WTERMSIG(result.status), c.signal);

    const std::string report = readFile(mReport);
    ASSERT_FALSE(report.empty()) << readFile(mDir + "/child-output.txt");
    expectSections(report);
    EXPECT_NE(report.find("Type: " + std::string(c.typeText)), std::string::npos) << report.substr(0, 3000);
    const size_t stack = report.find("[Call stack]");
    const size_t stackEnd = report.find("[Stack data]");
    const std::string callStack = report.substr(stack, stackEnd - stack);
    EXPECT_NE(callStack.find(c.stackText), std::string::npos) << callStack;
    EXPECT_NE(callStack.find("CrashChildTest.cpp: "), std::string::npos) << callStack;

    const std::string dump = readFile(mDump);
    ASSERT_GT(dump.size(), 32u);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    expectHandOverAndListeners(c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashKindTest,
    ::testing::Values(
        CrashCase{"null", SIGSEGV, "ACCESS_VIOLATION writing address 0x", "crashByNullWrite"},
        CrashCase{"overflow", SIGSEGV, "STACK_OVERFLOW", "recurseForever"},
        CrashCase{"threadoverflow", SIGSEGV, "STACK_OVERFLOW", "recurseForever"},
        CrashCase{"kerneloverflow", SIGSEGV, "STACK_OVERFLOW", "recurseForever"},
        CrashCase{"pure", SIGABRT, "Pure Virtual Function Call in function 0x", "PureBase::callIt"},
        CrashCase{"abort", SIGABRT, "Aborted at instruction 0x", "CrashChild_Run_Test::TestBody"},
        CrashCase{"exception", SIGABRT, "nobody catches this", "CrashChildTest.cpp"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.kind); });

// A fault signal sent with kill carries the sender's pid where a fault carries its address.
TEST_F(CrashTest, SignalSentByAnotherProcessNamesTheSender) {
    const ChildResult result = runChild("killed");
    ASSERT_TRUE(result.finished) << "child hung";
    ASSERT_TRUE(WIFSIGNALED(result.status)) << readFile(mDir + "/child-output.txt");
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
    const std::string report = readFile(mReport);
    ASSERT_FALSE(report.empty()) << readFile(mDir + "/child-output.txt");
    const size_t type = report.find("Type: ");
    ASSERT_NE(type, std::string::npos);
    const std::string line = report.substr(type, report.find('\n', type) - type);
    EXPECT_NE(line.find("Segmentation fault sent by process "), std::string::npos) << line;
    EXPECT_NE(line.find("(vyxsender) of user " + std::to_string(getuid())), std::string::npos) << line;
    EXPECT_EQ(line.find("ACCESS_VIOLATION"), std::string::npos) << line;
}

TEST_F(CrashTest, StartedThreadsGetAndFreeSignalStacksOfTheirOwn) {
    const ChildResult result = runChild("threadstacks");
    ASSERT_TRUE(result.finished) << "child hung";
    ASSERT_TRUE(WIFEXITED(result.status)) << readFile(mDir + "/child-output.txt");
    EXPECT_EQ(WEXITSTATUS(result.status), 0) << readFile(mDir + "/child-output.txt");
}

TEST_F(CrashTest, SimulatedCrashReportsWithoutEndingTheProcess) {
    const ChildResult result = runChild("simulated");
    ASSERT_TRUE(result.finished);
    ASSERT_TRUE(WIFEXITED(result.status)) << readFile(mDir + "/child-output.txt");
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    const std::string report = readFile(mReport);
    expectSections(report);
    EXPECT_NE(report.find("Type: Simulated exception 7."), std::string::npos);
    EXPECT_FALSE(exists(mDump)) << "a simulated crash writes no minidump";
    expectHandOverAndListeners("simulated");
}

TEST_F(CrashTest, CrashReporterWritesItsReportButNoHandOverFile) {
    const ChildResult result = runChild("reporter");
    ASSERT_TRUE(result.finished);
    ASSERT_TRUE(WIFEXITED(result.status)) << readFile(mDir + "/child-output.txt");
    expectSections(readFile(mLogFolder + "cindral.txt"));
    EXPECT_TRUE(handOverFiles().empty());
    EXPECT_FALSE(exists(mDir + "/listener1"));
}

TEST_F(CrashTest, FaultDuringCrashHandlingEndsTheProcess) {
    const auto started = std::chrono::steady_clock::now();
    const ChildResult result = runChild("listenerfault");
    ASSERT_TRUE(result.finished) << "child hung";
    ASSERT_TRUE(WIFSIGNALED(result.status));
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    expectSections(readFile(mReport));
    EXPECT_EQ(handOverFiles().size(), 1u);
    EXPECT_TRUE(exists(mDir + "/listener2")) << "listeners before the faulting one ran";
}

// A report step that faults part way leaves a note and its section closed: the sections after it
// are whole, and the copy another user may be given holds only what was written for it, none of
// the sections that show the process's memory, registers or files.
TEST_F(CrashTest, FaultingReportStepLeavesTheReportWellFormedAndTheCopyWithoutPrivateSections) {
    const ChildResult result = runChild("faultingstep");
    ASSERT_TRUE(result.finished) << "child hung";
    ASSERT_TRUE(WIFSIGNALED(result.status)) << readFile(mDir + "/child-output.txt");
    const std::string report = readFile(mDir + "/faulting.txt");
    ASSERT_FALSE(report.empty()) << readFile(mDir + "/child-output.txt");
    expectSections(report);
    const std::string note =
        "half an entry\r\n<An exception was encountered while writing this section.>\r\n";
    EXPECT_NE(report.find("[Call stack]\r\n" + note), std::string::npos) << report.substr(0, 4000);
    EXPECT_NE(report.find("\r\n[Registers]\r\nrax: "), std::string::npos) << report;

    const std::string copy = readFile(mDir + "/shareable.txt");
    for (const char* kept : {"[Build info]", "[Exception info]", "Type: ACCESS_VIOLATION", "[Call stack]",
                             "[Thread list]", "[Modules]"}) {
        EXPECT_NE(copy.find(kept), std::string::npos) << kept << "\n" << copy;
    }
    EXPECT_NE(copy.find(note), std::string::npos) << copy;
    for (const char* hidden : {"[Stack data]", "[Instruction data]", "[Registers]", "[Register memory]",
                               "[Open files]", "[Process list]", "[System info]", "[Application info]",
                               "[This Report]", "[Extra]", "rax: ", " | "}) {
        EXPECT_EQ(copy.find(hidden), std::string::npos) << hidden;
    }
}

// The late step's note, then that of the step after it (the same client's end of extra data),
// skipped at once.
const char kStepLateNote[] = "[Extra]\r\n<A client's step did not end in time: what it wrote is left out, "
                             "and later steps are skipped.>\r\n"
                             "<A client's step was skipped: an earlier one did not end in time.>\r\n\r\n";

// An extra-data step that overran its time and goes on writing: nothing it writes, in time or late,
// reaches the report or the copy another user may be given; the report says the step was late.
TEST_F(CrashTest, AStepThatOverranWritesNothingMoreIntoAnyReport) {
    const ChildResult result = runChild("latestep");
    ASSERT_TRUE(result.finished) << "child hung";
    ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0)
        << result.status << readFile(mDir + "/child-output.txt");
    const std::string report = readFile(mDir + "/late.txt");
    const std::string copy = readFile(mDir + "/late-copy.txt");
    EXPECT_NE(report.find(kStepLateNote), std::string::npos) << report;
    EXPECT_EQ(report.find("EXTRA-IN-TIME"), std::string::npos) << report;
    EXPECT_EQ(report.find("LATE-STEP-WRITE"), std::string::npos) << report;
    for (const char* kept : {"[Exception info]", "[Thread list]", "[Modules]"}) {
        EXPECT_NE(copy.find(kept), std::string::npos) << kept << "\n" << copy;
    }
    EXPECT_EQ(copy.find("LATE-STEP-WRITE"), std::string::npos) << copy;
}

// An extra-data step that overruns inside the call-stack writer never reaches the handler's lookup
// (which the report and the copy go on using) or its writer: the report and the copy are whole,
// named through that lookup, and hold nothing the step wrote.
TEST_F(CrashTest, AStepThatOverranInsideTheCallStackWriterReachesNothingTheHandlerUses) {
    const ChildResult result = runChild("latestackstep");
    ASSERT_TRUE(result.finished) << "child hung";
    ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0)
        << result.status << readFile(mDir + "/child-output.txt");
    EXPECT_EQ(readFile(mDir + "/step-lookups.txt"), "0") << "the step used the handler's lookup";
    const std::string report = readFile(mDir + "/late.txt");
    const std::string copy = readFile(mDir + "/late-copy.txt");
    EXPECT_NE(report.find(kStepLateNote), std::string::npos) << report;
    for (const char* kept : {"[Exception info]", "[Call stack]", "[Thread list]", "[Modules]", "[Open files]",
                             "[Process list]", " watchedFunction + "}) {
        EXPECT_NE(report.find(kept), std::string::npos) << kept;
    }
    for (const char* kept : {"[Build info]", "[Exception info]", "[Call stack]", "[Thread list]", "[Modules]",
                             " watchedFunction + "}) {
        EXPECT_NE(copy.find(kept), std::string::npos) << kept << "\n" << copy;
    }
    // The copy ends with its last section whole.
    ASSERT_GE(copy.size(), 4u);
    EXPECT_EQ(copy.substr(copy.size() - 4), "\r\n\r\n");
    for (const std::string& text : {report, copy}) {
        for (const char* late : {"EXTRA-IN-TIME", "LATE-STEP-WRITE"}) {
            EXPECT_EQ(text.find(late), std::string::npos) << late;
        }
    }
}

// The stack of a crash cannot be walked (it points nowhere): the report, the hand-over file and the
// listeners still come, and the call stack names at least the instruction that crashed.
TEST_F(CrashTest, CrashOnABrokenStackIsStillReported) {
    const ChildResult result = runChild("badstack");
    ASSERT_TRUE(result.finished) << "child hung";
    ASSERT_TRUE(WIFSIGNALED(result.status)) << readFile(mDir + "/child-output.txt");
    const std::string report = readFile(mReport);
    ASSERT_FALSE(report.empty()) << readFile(mDir + "/child-output.txt");
    expectSections(report);
    EXPECT_NE(report.find("\r\nType: "), std::string::npos) << report.substr(0, 3000);
    const size_t stack = report.find("[Call stack]");
    const std::string callStack = report.substr(stack, report.find("[Stack data]") - stack);
    EXPECT_NE(callStack.find("crashWithBadStack"), std::string::npos) << callStack;
    EXPECT_EQ(handOverFiles().size(), 1u);
    EXPECT_TRUE(exists(mDir + "/listener1"));
}

TEST_F(CrashTest, WatchdogEndsAProcessWhoseCrashHandlingHangs) {
    const auto started = std::chrono::steady_clock::now();
    const ChildResult result = runChild("hang");
    ASSERT_TRUE(result.finished) << "child hung";
    ASSERT_TRUE(WIFSIGNALED(result.status));
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_TRUE(handOverFiles().empty());
}

TEST_F(CrashTest, CrashWhileALockIsHeldStillWritesTheReport) {
    const auto started = std::chrono::steady_clock::now();
    const ChildResult result = runChild("locked");
    ASSERT_TRUE(result.finished) << "child hung";
    EXPECT_TRUE(WIFSIGNALED(result.status));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const std::string report = readFile(mReport);
    expectSections(report);
    EXPECT_NE(report.find("crashByNullWrite"), std::string::npos);
    EXPECT_EQ(readFile(mDump).substr(0, 4), "MDMP");
}

TEST_F(CrashTest, MinidumpOpensInLldb) {
    if (!exists("/usr/bin/lldb")) {
        GTEST_SKIP() << "lldb is not installed";
    }
    const ChildResult result = runChild("null");
    ASSERT_TRUE(result.finished);
    ASSERT_TRUE(exists(mDump));
    const std::string out = mDir + "/lldb.txt";
    const std::string command =
        "lldb --batch -c '" + mDump + "' -o 'thread list' -o 'image list' > '" + out + "' 2>&1";
    std::system(command.c_str());
    const std::string text = readFile(out);
    EXPECT_NE(text.find("thread #1"), std::string::npos) << text;
    EXPECT_NE(text.find("SIGSEGV"), std::string::npos) << text;
    EXPECT_NE(text.find(baseName(mExe)), std::string::npos) << text;
    EXPECT_NE(text.find("libc.so"), std::string::npos) << text;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(CrashTest, CrashFilesAreTheOwnersOnly) {
    const ChildResult result = runChild("null");
    ASSERT_TRUE(result.finished) << "child hung";
    const auto handOver = handOverFiles();
    ASSERT_EQ(handOver.size(), 1u) << readFile(mDir + "/child-output.txt");
    std::string folder = mLogFolder;
    folder.pop_back();
    const struct {
        std::string path;
        mode_t mode;
    } files[] = {{mReport, 0600}, {mDump, 0600}, {handOver[0], 0600}, {folder, 0700}};
    for (const auto& f : files) {
        EXPECT_EQ(modeOf(f.path), f.mode) << f.path;
    }
}

TEST_F(CrashTest, WithoutALogFolderNothingIsWritten) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to take a real user without a passwd entry";
    }
    const std::string name = baseName(mExe);
    for (const std::string& stray : {"/" + name + ".txt", "/" + name + ".mdmp"}) {
        ASSERT_FALSE(exists(stray)) << stray << " is there before the test";
    }
    const ChildResult result = runChild("nologfolder");
    ASSERT_TRUE(result.finished) << "child hung";
    EXPECT_TRUE(WIFSIGNALED(result.status)) << readFile(mDir + "/child-output.txt");
    for (const std::string& stray : {"/" + name + ".txt", "/" + name + ".mdmp"}) {
        EXPECT_FALSE(exists(stray)) << stray;
        ::unlink(stray.c_str());
    }
    EXPECT_FALSE(exists(mDir + "/" + name + ".txt"));
    EXPECT_FALSE(exists(mDir + "/" + name + ".mdmp"));
    EXPECT_FALSE(exists(mDir + "/listener1"));
}

TEST_F(CrashTest, TrappedCallLeavesNoHandlerBehindWithAnyAction) {
    const struct {
        const char* kind;
        bool exits;   // the terminate action ends the process with the exit value
        int expected; // exit value, or the signal that ends it
    } cases[] = {{"trapped1", true, 7}, {"trapped2", false, SIGSEGV}, {"trapped3", false, SIGSEGV}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ::unlink((mDir + "/trapped.txt").c_str());
        const ChildResult result = runChild(c.kind);
        ASSERT_TRUE(result.finished) << "child hung";
        const std::string output = readFile(mDir + "/child-output.txt");
        if (c.exits) {
            ASSERT_TRUE(WIFEXITED(result.status)) << output;
            EXPECT_EQ(WEXITSTATUS(result.status), c.expected) << output;
        } else {
            ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status << "\n" << output;
            EXPECT_EQ(WTERMSIG(result.status), c.expected) << output;
        }
        EXPECT_NE(readFile(mDir + "/trapped.txt").find("Type: trapped failure"), std::string::npos);
    }
}

// The pure call is reported at its caller: the handler's own frames are not in the stack, and the
// category names the caller's address and the modules of that stack.
TEST_F(CrashTest, PureCallNamesTheCallerAndItsCategory) {
    const ChildResult result = runChild("pure");
    ASSERT_TRUE(result.finished) << "child hung";
    const std::string report = readFile(mReport);
    const size_t type = report.find("Type: Pure Virtual Function Call in function ");
    ASSERT_NE(type, std::string::npos) << report.substr(0, 3000);
    const uint64_t address = std::strtoull(
        report.c_str() + type + std::strlen("Type: Pure Virtual Function Call in function "), nullptr, 16);
    const size_t stack = report.find("[Call stack]\r\n");
    const size_t stackEnd = report.find("[Stack data]");
    ASSERT_NE(stack, std::string::npos);
    std::istringstream lines(report.substr(stack + 14, stackEnd - stack - 14));
    std::vector<std::vector<std::string>> entries(1);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            if (!entries.back().empty()) {
                entries.emplace_back();
            }
        } else {
            entries.back().push_back(line);
        }
    }
    if (entries.back().empty()) {
        entries.pop_back();
    }
    ASSERT_FALSE(entries.empty());
    std::string first;
    for (const std::string& line : entries.front()) {
        first += line + "\n";
    }
    EXPECT_NE(first.find("PureBase::callIt"), std::string::npos) << first;
    EXPECT_EQ(report.substr(stack, stackEnd - stack).find("__cxa_pure_virtual"), std::string::npos);
    char addressText[32];
    std::snprintf(addressText, sizeof(addressText), "0x%016llx", static_cast<unsigned long long>(address));
    EXPECT_NE(first.find(addressText), std::string::npos) << first;
    std::string modules;
    for (const auto& entry : entries) {
        // An entry opens with its module's path when the address lies in one.
        if (!entry.empty() && entry[0].rfind("0x", 0) != 0) {
            modules += baseName(entry[0]);
        }
    }
    const auto files = handOverFiles();
    ASSERT_EQ(files.size(), 1u);
    crashReporterData data;
    ASSERT_TRUE(data.readFromFile(files[0]));
    EXPECT_EQ(data.categoryIdString, vyx::services::exception::categoryIdFor(modules, address)) << modules;
}

TEST_F(CrashTest, ThreadListHoldsTheStackOfEveryThread) {
    const auto started = std::chrono::steady_clock::now();
    const ChildResult result = runChild("manythreads");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.finished) << "child hung";
    const std::string report = readFile(mReport);
    const size_t list = report.find("[Thread list]");
    const size_t listEnd = report.find("[Registers]");
    ASSERT_NE(list, std::string::npos);
    const std::string threads = report.substr(list, listEnd - list);
    size_t stacks = 0;
    size_t sleeping = 0;
    for (size_t at = threads.find("Callstack:"); at != std::string::npos;
         at = threads.find("Callstack:", at + 1)) {
        ++stacks;
    }
    for (size_t at = threads.find("usleep"); at != std::string::npos; at = threads.find("usleep", at + 1)) {
        ++sleeping;
    }
    // A thread that is not scheduled within the snapshot's time-out on a loaded machine has no stack.
    EXPECT_GE(stacks, 28u) << threads.substr(0, 4000);
    EXPECT_GE(sleeping, 28u) << threads.substr(0, 4000);
    // For the record of where crash time goes; not a pass condition.
    std::printf("crash with 33 threads handled in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

} // namespace
