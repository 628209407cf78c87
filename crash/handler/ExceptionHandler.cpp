/*
 * Turns a crash into a text report and a minidump while telling registered clients about each
 * stage. ProcessCrash drives it: it copies the record, fills mExceptionInfo, takes thread
 * snapshots, sends the begin event, resolves symbols, writes the report and the dump, then sends
 * the end event. SimulateException and ReportCppException build a record of their own and hand it
 * to the platform part. Report sections run guarded, so a fault costs one section. On the crash
 * handler thread, client code runs as a bounded step that writes to its own buffer.
 */
#include "crash/handler/ExceptionHandler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>

#include "base/io/File.h"
#include "base/io/Path.h"
#include "base/stdc/StdCPrintf.h"
#include "base/stdc/StdCString.h"
#include "base/thread/Thread.h"
#include "crash/callstack/Callstack.h"
#include "crash/callstack/SymbolBatch.h"
#include "crash/platform/MiniDump.h"

namespace Vey::Debug {

namespace {

const char kSectionFailed[] = "<An exception was encountered while writing this section.>";
const char kStepLate[] =
    "<A client's step did not end in time: what it wrote is left out, and later steps are skipped.>";
const char kStepSkipped[] = "<A client's step was skipped: an earlier one did not end in time.>";
const char kStepNotRun[] = "<A client's step was not run: crash handling has no thread for it.>";
const char kStepCut[] =
    "<The rest of what a client's step wrote is left out: a step writes at most 256 KiB.>";

// A step's writer, its output and its copy of the shareable text fit in the step's memory.
static_assert(Platform::kBoundedStepAreaBytes >=
              4096 + StepWriter::kOutputLimit + ReportWriter::kShareableLimit);
static_assert(StepWriter::kOutputLimit == 256u << 10, "kStepCut names the limit");

// The only handler whose platform part is installed.
ExceptionHandler* gCurrentHandler = nullptr;

// RunGuarded takes a plain function and one pointer, so the callable goes by address through a
// captureless lambda, with no copy and no allocation. The result is false when fn faulted and was
// given up part way, so callers must treat what it wrote as incomplete.
template <typename Fn>
bool guarded(Fn&& fn) {
    using Callable = std::remove_reference_t<Fn>;
    return Platform::RunGuarded([](void* argument) { (*static_cast<Callable*>(argument))(); }, &fn);
}

bool isRelative(const char* path) {
    return Vey::IO::Path::IsRelative(path);
}

} // namespace

const char* EventIdName(int eventId) {
    switch (eventId) {
    case kExceptionHandlingBegin:
        return "kExceptionHandlingBegin";
    case kExceptionHandlingEnd:
        return "kExceptionHandlingEnd";
    case kExceptionHandlingEnabled:
        return "kExceptionHandlingEnabled";
    case kExceptionHandlingDisabled:
        return "kExceptionHandlingDisabled";
    case kReadyForExtraData:
        return "kReadyForExtraData";
    case kExtraDataDone:
        return "kExtraDataDone";
    default:
        return "unknown";
    }
}

const char* CrashPhaseName(CrashPhase phase) {
    switch (phase) {
    case CrashPhase::kThreadSnapshot:
        return "thread snapshot";
    case CrashPhase::kSymbols:
        return "symbols";
    case CrashPhase::kReportText:
        return "report text";
    case CrashPhase::kMiniDump:
        return "minidump";
    }
    // Reached by a value cast from outside the enumerators. With no default in the switch, a
    // compiler can warn when a new phase has no name.
    return "unknown";
}

// Without the platform part the object installs nothing: Enable, SetMode and SimulateException
// then have no effect, and GetExceptionInfo gives null. The report folder defaults to the one the
// process runs from.
ExceptionHandler::ExceptionHandler(bool createPlatformPart)
    : mAllocator(VeyCallstack::GetAllocator()), mBuiltInLookup(mAllocator) {
    mBuiltInWriter.SetAllocator(mAllocator);
    if (createPlatformPart) {
        if (mReportDirectory[0] == '\0') {
            Vey::StdC::GetCurrentProcessDirectory(mReportDirectory, sizeof(mReportDirectory));
            Vey::IO::Path::EnsureTrailingSeparator(mReportDirectory, sizeof(mReportDirectory));
        }
        mPlatformPart = true;
        Platform::SetCrashAction(Platform::CrashAction::Handled, -1);
        gCurrentHandler = this;
        mInstalled = Platform::InstallCrashHandlers(this);
        NotifyClients(kExceptionHandlingEnabled);
    }
}

ExceptionHandler::~ExceptionHandler() {
    if (!mInTrappedCall) {
        shutdownPlatform();
    }
    CloseDump();
}

// Clearing mPlatformPart at the end makes a second call do nothing. Handlers are removed only if
// mInstalled, since Enable(false) may have taken them out already.
void ExceptionHandler::shutdownPlatform() {
    if (!mPlatformPart) {
        return;
    }
    NotifyClients(kExceptionHandlingDisabled);
    if (mInstalled) {
        Platform::UninstallCrashHandlers(this);
        mInstalled = false;
    }
    if (gCurrentHandler == this) {
        gCurrentHandler = nullptr;
    }
    mPlatformPart = false;
}

void ExceptionHandler::SetAllocator(Vey::Allocator::ICoreAllocator* allocator) {
    mAllocator = allocator;
    mBuiltInWriter.SetAllocator(allocator);
    if (mReportWriter != nullptr) {
        mReportWriter->SetAllocator(allocator);
    }
    mBuiltInLookup.SetAllocator(allocator);
}

bool ExceptionHandler::SetMode(int mode) {
    if (!mPlatformPart) {
        return false;
    }
    // Every mode catches through the same system handlers here; only trapped calls differ.
    mMode = mode == 4 ? kModeVectored : mode;
    return true;
}

// Success means the installed state now matches the request; clients are told even when it already
// did. If the handlers cannot be installed, mInstalled stays false, no client is told and the
// result is false.
bool ExceptionHandler::Enable(bool enable) {
    if (!mPlatformPart) {
        return false;
    }
    if (enable && !mInstalled) {
        mInstalled = Platform::InstallCrashHandlers(this);
    } else if (!enable && mInstalled) {
        Platform::UninstallCrashHandlers(this);
        mInstalled = false;
    }
    const bool ok = mInstalled == enable;
    if (ok) {
        NotifyClients(enable ? kExceptionHandlingEnabled : kExceptionHandlingDisabled);
    }
    return ok;
}

bool ExceptionHandler::IsEnabled() const {
    return mPlatformPart && mInstalled;
}

void ExceptionHandler::SetAppName(const char* name) {
    mAppName = name != nullptr ? name : "";
}

// The cast works only while Action and Platform::CrashAction number their values alike; GetAction
// casts the other way.
void ExceptionHandler::SetAction(Action action, int exitValue) {
    if (mPlatformPart) {
        Platform::SetCrashAction(static_cast<Platform::CrashAction>(action), exitValue);
    }
}

Action ExceptionHandler::GetAction(int* exitValue) const {
    if (!mPlatformPart) {
        if (exitValue != nullptr) {
            *exitValue = -1;
        }
        return kActionHandled;
    }
    return static_cast<Action>(Platform::GetCrashAction(exitValue));
}

void ExceptionHandler::SetTerminateOnException(bool terminate) {
    SetAction(terminate ? kActionTerminate : kActionHandled, -1);
}

bool ExceptionHandler::GetTerminateOnException() const {
    return GetAction(nullptr) == kActionTerminate;
}

void ExceptionHandler::SetReportPath(const char* path) {
    Vey::StdC::Strlcpy(mReportPath, path != nullptr ? path : "", sizeof(mReportPath));
}

bool ExceptionHandler::SetReportDirectory(const char* directory) {
    Vey::StdC::Strlcpy(mReportDirectory, directory != nullptr ? directory : "", sizeof(mReportDirectory));
    if (mReportDirectory[0] == '\0') {
        return false; // no folder is not the file system's root
    }
    // GenerateReportPath joins folder and file name with nothing between them, so the separator
    // has to be here.
    return Vey::IO::Path::EnsureTrailingSeparator(mReportDirectory, sizeof(mReportDirectory));
}

// The path is generated on first need and kept until WriteReport makes a new one. The minidump
// takes its name from the text report, so the two files pair up: /r/crash.txt gives /r/crash.mdmp.
size_t ExceptionHandler::GetReportPath(char* buffer, size_t capacity, int type) {
    if (type != kReportTypeText && type != kReportTypeMiniDump) {
        return 0;
    }
    if (mCurrentReportPath[0] == '\0') {
        GenerateReportPath(mCurrentReportPath, sizeof(mCurrentReportPath), kReportTypeText);
    }
    if (type == kReportTypeText) {
        return Vey::StdC::Strlcpy(buffer, mCurrentReportPath, capacity);
    }
    std::string path = mCurrentReportPath;
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos) {
        path.erase(dot);
    }
    path += ".mdmp";
    return Vey::StdC::Strlcpy(buffer, path.c_str(), capacity);
}

// A path set by SetReportPath wins, placed under the report folder when relative. Otherwise the
// name is prefix, machine, date and time, separated by spaces, plus the extension.
size_t ExceptionHandler::GenerateReportPath(char* buffer, size_t capacity, int type) {
    const std::string directory = mReportDirectory;
    std::string result;
    if (mReportPath[0] != '\0') {
        std::string path = mReportPath;
        if (type == kReportTypeMiniDump) {
            const size_t dot = path.rfind('.');
            if (dot != std::string::npos) {
                path.erase(dot);
            }
            path += ".mdmp";
        }
        result = isRelative(path.c_str()) ? directory + path : path;
    } else {
        char extension[16];
        if (type == kReportTypeMiniDump) {
            Vey::StdC::Strlcpy(extension, ".mdmp", sizeof(extension));
        } else {
            mReportWriter->GetFileNameExtension(extension, sizeof(extension));
        }
        // Keeps the file name within 64 characters. With .mdmp the parts share 59; a machine name
        // of 6 takes 7 with its space and leaves 52. A part that does not fit is left out whole,
        // while later, shorter ones may still go in.
        int budget = 64 - static_cast<int>(std::strlen(extension));
        std::string name;
        auto add = [&](const std::string& part, bool front) {
            if (part.empty() || static_cast<int>(part.size()) >= budget) {
                return;
            }
            name = front ? part + " " + name : name + part + " ";
            budget -= static_cast<int>(part.size()) + 1;
        };
        char machine[64] = {};
        if (mReportWriter->GetMachineName(machine, sizeof(machine)) <= 31) {
            add(machine, false);
        }
        add(std::string(mAppPrefix).substr(0, 15), true);
        char date[32] = {};
        char time[32] = {};
        mReportWriter->GetDateString(date, sizeof(date), &mExceptionInfo.time, false);
        mReportWriter->GetTimeString(time, sizeof(time), &mExceptionInfo.time);
        add(date, false);
        add(time, false);
        if (!name.empty() && name.back() == ' ') {
            name.pop_back();
        }
        result = directory + name + extension;
    }
    return Vey::StdC::Strlcpy(buffer, result.c_str(), capacity);
}

// Remove stands left of &&, so the second file is tried even when the first could not be removed.
bool ExceptionHandler::DeleteReportFiles(uint32_t types) {
    bool ok = true;
    char path[260];
    if ((types & kReportTypeText) != 0) {
        GetReportPath(path, sizeof(path), kReportTypeText);
        ok = Vey::IO::File::Remove(path) && ok;
    }
    if ((types & kReportTypeMiniDump) != 0) {
        GetReportPath(path, sizeof(path), kReportTypeMiniDump);
        ok = Vey::IO::File::Remove(path) && ok;
    }
    return ok;
}

void ExceptionHandler::SetReportWriter(ReportWriter* writer) {
    mReportWriter = writer != nullptr ? writer : &mBuiltInWriter;
}

void ExceptionHandler::SetAddressRepLookup(Vey::Callstack::IAddressRepLookupBase* lookup) {
    mAddressRepLookup = lookup != nullptr ? lookup : &mBuiltInLookup;
}

// Only manual mode with the handlers installed catches here; otherwise exceptions from fn pass to
// the caller. True means one was caught and reported, but kActionTerminate ends the process and
// kActionContinueSearch throws again, so neither returns.
bool ExceptionHandler::RunTrapped(const std::function<void()>& fn) {
    if (!IsEnabled() || mMode != kModeManual) {
        fn();
        return false;
    }
    // Reset on every way out, a rethrown exception too: the destructor skips the shutdown while
    // the flag is set and would leave the signal handlers pointing at a freed handler.
    struct TrappedScope {
        bool& flag;
        explicit TrappedScope(bool& f) : flag(f) { flag = true; }
        ~TrappedScope() { flag = false; }
    } scope(mInTrappedCall);
    bool occurred = false;
    try {
        fn();
    } catch (const std::exception& error) {
        occurred = true;
        ReportCppException(error);
    } catch (...) {
        occurred = true;
        ReportCppException(std::runtime_error("generic"));
    }
    return occurred;
}

// When RunTrapped calls this, the stack has already been unwound to its catch, so the recorded
// call stack shows the catch and not the throw. The kind is Simulated, so ProcessCrash writes no
// minidump for it.
void ExceptionHandler::ReportCppException(const std::exception& error) {
    Platform::CrashRecord record;
    record.kind = Platform::CrashKind::Simulated;
    record.sysThreadId = Platform::CurrentSysThreadId();
    record.threadId = Vey::Thread::GetThreadId();
    record.callstackCount =
        Vey::Callstack::GetCallstack(record.callstack, Platform::kCrashCallstackCapacity, nullptr);
    std::snprintf(record.description, sizeof(record.description), "%s", error.what());
    // No registers are known for a language-level exception.
    Platform::ProcessRecordNow(record);
    int exitValue = -1;
    const int action = GetAction(&exitValue);
    if (action == kActionTerminate) {
        std::exit(exitValue);
    }
    if (action == kActionContinueSearch) {
        // Throws a new std::runtime_error with the same text, so a caller cannot catch it by the
        // original type.
        throw std::runtime_error(error.what());
    }
}

const ExceptionInfo* ExceptionHandler::GetExceptionInfo() const {
    return mPlatformPart ? &mExceptionInfo : nullptr;
}

void ExceptionHandler::SetReportTypes(uint32_t types) {
    mReportTypes = types;
    if ((types & kReportTypeText) != 0 && mReportDirectory[0] == '\0') {
        Vey::StdC::GetCurrentProcessDirectory(mReportDirectory, sizeof(mReportDirectory));
        Vey::IO::Path::EnsureTrailingSeparator(mReportDirectory, sizeof(mReportDirectory));
    }
}

bool ExceptionHandler::OpenDumpForRead() {
    if (mDumpReadFile != nullptr) {
        return false;
    }
    char path[260];
    GetReportPath(path, sizeof(path), kReportTypeMiniDump);
    mDumpReadFile = std::fopen(path, "rb");
    return mDumpReadFile != nullptr;
}

// All or nothing: with 100 bytes left, asking for 256 puts 100 into the buffer but returns -1, so
// callers have to ask for exact sizes.
int64_t ExceptionHandler::ReadDump(void* buffer, size_t size) {
    if (mDumpReadFile == nullptr) {
        return -1;
    }
    const size_t got = std::fread(buffer, 1, size, mDumpReadFile);
    return got == size ? static_cast<int64_t>(got) : -1;
}

void ExceptionHandler::CloseDump() {
    if (mDumpReadFile != nullptr) {
        std::fclose(mDumpReadFile);
        mDumpReadFile = nullptr;
    }
}

// Registers and call stack are taken here, so the report shows the caller's place. Unlike
// ReportCppException, it simply returns under kActionContinueSearch, as there is no exception to
// pass on.
void ExceptionHandler::SimulateException(int code) {
    if (!mPlatformPart) {
        return;
    }
    Platform::CrashRecord record;
    record.kind = Platform::CrashKind::Simulated;
    record.code = code;
    record.sysThreadId = Platform::CurrentSysThreadId();
    record.threadId = Vey::Thread::GetThreadId();
    Platform::CaptureCurrentContext(record.context);
    record.callstackCount =
        Vey::Callstack::GetCallstack(record.callstack, Platform::kCrashCallstackCapacity, nullptr);
    Platform::ProcessRecordNow(record);
    int exitValue = -1;
    if (GetAction(&exitValue) == kActionTerminate) {
        std::exit(exitValue);
    }
}

// The kernel's comm file ends the name with a newline, which is cut off. Where it cannot be read
// the name stays empty and the report says (unavailable). Plain open and read need no heap, which
// the crashed thread may have left locked.
void ExceptionHandler::fillThreadFields(uint32_t sysThreadId, void* threadId) {
    mExceptionInfo.sysThreadId = sysThreadId;
    mExceptionInfo.threadId = threadId;
    mExceptionInfo.threadName[0] = '\0';
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%u/comm", sysThreadId);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t got = read(fd, mExceptionInfo.threadName, sizeof(mExceptionInfo.threadName) - 1);
        close(fd);
        if (got > 0) {
            mExceptionInfo.threadName[got] = '\0';
            mExceptionInfo.threadName[std::strcspn(mExceptionInfo.threadName, "\n")] = '\0';
        }
    }
}

void ExceptionHandler::ProcessCrash(const Platform::CrashRecord& record) {
    mRecord = record;
    // In this array, index 16 is used as the instruction address and index 6 as the stack address;
    // WriteReport relies on the same places.
    uint64_t registers[17];
    Platform::ContextRegisters(mRecord.context, registers);
    switch (record.kind) {
    case Platform::CrashKind::PureCall:
        mExceptionInfo.exceptionAddress = record.faultAddress;
        break;
    case Platform::CrashKind::CppException:
        mExceptionInfo.exceptionAddress = 0;
        break;
    default:
        mExceptionInfo.exceptionAddress = registers[16];
        break;
    }
    fillThreadFields(record.sysThreadId, record.threadId);
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &mExceptionInfo.time);
    // A stack that came with the record is preferred to a new walk. Of 40 recorded entries the
    // first 24 are kept, the same limit the unwinder gets below.
    if (record.callstackCount > 0) {
        mExceptionInfo.callstackCount = std::min<uint64_t>(record.callstackCount, 24);
        std::copy(record.callstack, record.callstack + mExceptionInfo.callstackCount,
                  mExceptionInfo.callstack);
    } else {
        // The unwinder may fault on a corrupted stack: then the crash goes on with the instruction
        // that crashed alone.
        mExceptionInfo.callstack[0] = nullptr;
        size_t count = 0;
        const bool walked = guarded([&] {
            count = Vey::Callstack::GetCallstackFromMachineContext(mExceptionInfo.callstack, 24,
                                                                   mRecord.context.bytes);
        });
        // count is set only when the unwinder returns. After a fault the first slot, nulled
        // beforehand, tells whether the crashing instruction had been stored: one entry if so,
        // none if not.
        mExceptionInfo.callstackCount = walked ? count : (mExceptionInfo.callstack[0] != nullptr ? 1 : 0);
    }
    Platform::DescribeCrash(mRecord, mDescription, sizeof(mDescription));
    // A record without a catch time starts the clock now. The times given to clients count from
    // this moment.
    mCrashCaughtAt =
        record.caughtAtMicroseconds != 0 ? record.caughtAtMicroseconds : Platform::MonotonicMicroseconds();
    mPhaseStart = mCrashCaughtAt;

    const bool realCrash = record.kind != Platform::CrashKind::Simulated;
    const bool text = (mReportTypes & kReportTypeText) != 0;
    const bool dump = (mReportTypes & kReportTypeMiniDump) != 0 && realCrash;
    // The threads first, as close to the crash as can be; the text report and the minidump both
    // use these rather than asking every thread twice.
    if (text || dump) {
        takeThreadSnapshots();
    }
    NotifyClients(kExceptionHandlingBegin);
    if (text) {
        // Must precede WriteReport, which then finds its names already in the built-in lookup.
        resolveSymbols();
        WriteReport();
        char detail[300];
        std::snprintf(detail, sizeof(detail), "%s", mCurrentReportPath);
        notifyPhase(CrashPhase::kReportText, detail);
    }
    if (dump) {
        char path[260];
        GetReportPath(path, sizeof(path), kReportTypeMiniDump);
        // Nothing more can be done in a crash when the dump cannot be written; the text report stands.
        bool written = false;
        // written is set only if WriteMiniDump returns; a fault inside leaves it false, and the
        // detail then begins with "not written".
        guarded([&] { written = Platform::WriteMiniDump(path, mRecord, true, mSnapshots, mSnapshotCount); });
        char detail[300];
        std::snprintf(detail, sizeof(detail), "%s%s", written ? "" : "not written: ", path);
        notifyPhase(CrashPhase::kMiniDump, detail);
    }
    // The writer must let go of the snapshots before they are unmapped, or it would keep a pointer
    // into freed memory.
    mReportWriter->SetThreadSnapshots(nullptr, 0);
    releaseThreadSnapshots();
    NotifyClients(kExceptionHandlingEnd);
    // resolveSymbols turned lookups off for the report; a handler that lives on, as after a
    // simulated crash, needs them back.
    mBuiltInLookup.SetLookupsAllowed(true);
    mCrashCaughtAt = 0;
}

// Gives 0 when no crash is being handled: ProcessCrash sets the start time and clears it at its
// end.
int64_t ExceptionHandler::GetMillisecondsSinceCrash() const {
    return mCrashCaughtAt != 0 ? (Platform::MonotonicMicroseconds() - mCrashCaughtAt) / 1000 : 0;
}

void ExceptionHandler::takeThreadSnapshots() {
    releaseThreadSnapshots();
    // A mapping rather than the heap: the crashed thread may have left the allocator locked.
    const size_t bytes = Platform::kMaxSnapshotThreads * sizeof(Platform::ThreadSnapshot);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        notifyPhase(CrashPhase::kThreadSnapshot, "no memory: each thread is asked as it is written");
        return;
    }
    mSnapshots = static_cast<Platform::ThreadSnapshot*>(memory);
    uint32_t ids[Platform::kMaxSnapshotThreads];
    const size_t count = Platform::ListThreads(ids, Platform::kMaxSnapshotThreads);
    // The crashed thread waits in its handler; its registers are in the record.
    size_t crashed = count;
    // crashed equal to count means not found. The crashed thread's id is 0 during the call so that
    // it is not asked, and is put back afterwards so its entry still names it. A simulated crash
    // leaves no thread out.
    for (size_t i = 0; i < count; ++i) {
        new (&mSnapshots[i]) Platform::ThreadSnapshot();
        if (ids[i] == mRecord.sysThreadId && mRecord.kind != Platform::CrashKind::Simulated) {
            crashed = i;
            ids[i] = 0;
        }
    }
    const size_t answered = Platform::SnapshotThreads(ids, count, mSnapshots, kCrashSnapshotBudgetMs);
    if (crashed < count) {
        mSnapshots[crashed].sysThreadId = mRecord.sysThreadId;
    }
    mSnapshotCount = count;
    mReportWriter->SetThreadSnapshots(mSnapshots, mSnapshotCount);
    char detail[128];
    std::snprintf(detail, sizeof(detail), "%zu of %zu other threads answered", answered,
                  count - (crashed < count ? 1 : 0));
    notifyPhase(CrashPhase::kThreadSnapshot, detail);
}

// Unmaps the same fixed size that was mapped, however many entries are in use; clearing the
// pointer makes a second call do nothing.
void ExceptionHandler::releaseThreadSnapshots() {
    if (mSnapshots != nullptr) {
        munmap(mSnapshots, Platform::kMaxSnapshotThreads * sizeof(Platform::ThreadSnapshot));
        mSnapshots = nullptr;
        mSnapshotCount = 0;
    }
}

// Asks for the report's addresses in one batch under mSymbolBudgetMs and puts the answers into the
// built-in lookup, so the writer later finds them there.
void ExceptionHandler::resolveSymbols() {
    if (mAddressRepLookup != &mBuiltInLookup || (mReportOptions & kReportOptionCallstack) == 0) {
        return; // a lookup of the program's own, or no stacks in the report
    }
    // Every address the report will name, asked as the writer asks: past the first entry of a
    // stack an address is a return address, and the call is just before it.
    Vey::Callstack::SymbolBatch batch;
    auto addStack = [&batch](void* const* addresses, size_t count) {
        // Entry 0 at 0x5000 is asked as 0x5000, but entry 1 at 0x6005 as 0x6004. The key has to
        // match the writer's, or the stored answer would not be found. A null entry stays 0
        // instead of wrapping round.
        for (size_t i = 0; i < count; ++i) {
            const uint64_t address = reinterpret_cast<uint64_t>(addresses[i]);
            (void)batch.Add(i > 0 && address > 0 ? address - 1 : address);
        }
    };
    addStack(mExceptionInfo.callstack, static_cast<size_t>(mExceptionInfo.callstackCount));
    for (size_t i = 0; i < mSnapshotCount; ++i) {
        if (mSnapshots[i].valid) {
            addStack(mSnapshots[i].callstack, mSnapshots[i].callstackCount);
        }
    }
    batch.Resolve(mSymbolBudgetMs);
    // Addresses without a name are stored too, with found false. Slot 0 carries file and line,
    // slot 1 the function.
    for (size_t i = 0; i < batch.GetCount(); ++i) {
        const Vey::Callstack::SymbolBatch::Answer answer = batch.Get(i);
        Vey::Callstack::AddressRepText texts[4];
        int integers[4] = {answer.line, 0, 0, 0};
        texts[0] = answer.file;
        texts[1] = answer.function;
        mBuiltInLookup.StoreAddressRep(
            answer.address, Vey::Callstack::AddressRepFileLine | Vey::Callstack::AddressRepFunction, texts,
            integers, answer.found);
    }
    // What the batch did not name stays unnamed: reading symbol files in this process could wait on
    // a lock of the crashed thread or take memory without bound.
    mBuiltInLookup.SetLookupsAllowed(false);
    const Vey::Callstack::SymbolBatch::Stats& stats = batch.GetStats();
    char detail[160];
    std::snprintf(detail, sizeof(detail),
                  "%zu of %zu addresses named, %zu modules, %zu tool runs, %zu stopped", stats.resolved,
                  stats.addresses, stats.modules, stats.toolRuns, stats.toolsStopped);
    notifyPhase(CrashPhase::kSymbols, detail);
}

// Runs one client call on the bounded runner and puts its text into the report only if it ended in
// time. The client writes to a StepWriter in the step area, not to the report itself, so a step
// that hangs cannot leave the report half written. stepWriter points into the call block and must
// be set before RunBounded gets that block. An earlier overrun, a missing step area or a late end
// leaves a note instead.
void ExceptionHandler::runClientStep(void (*run)(void*), void* call, size_t size, ReportWriter** stepWriter) {
    // Notes go into the report where the step's text would have gone, written by this thread.
    auto note = [this](const char* text) {
        if (mReportWriter->IsOpen()) {
            mReportWriter->WriteText(text, true);
        }
    };
    if (Platform::BoundedRunnerStuck()) {
        note(kStepSkipped);
        return;
    }
    StepWriter* const step =
        StepWriter::MakeIn(Platform::BoundedStepArea(), Platform::kBoundedStepAreaBytes, *mReportWriter);
    if (step == nullptr) {
        note(kStepNotRun);
        return;
    }
    *stepWriter = step;
    // The step gets a quarter of the watchdog's time: a watchdog of 20000 ms allows 5000 ms.
    if (!Platform::RunBounded(run, call, size, Platform::GetCrashWatchdogMilliseconds() / 4)) {
        // The step may still run: its writer and all it reaches are its own for good, never read here.
        note(kStepLate);
        return;
    }
    const std::string_view output = step->Output();
    if (mReportWriter->IsOpen() && !output.empty()) {
        mReportWriter->Write(output.data(), static_cast<int64_t>(output.size()));
        if (step->Cut()) {
            mReportWriter->WriteText(kStepCut, true);
        }
    }
    // The writer was built in place in the step area, so it is destroyed by hand. The late path
    // skips this because the step may still be using it.
    step->~StepWriter();
}

// sinceCrashMs counts from the catch, stepMs from the previous phase: with phases ending 40 and
// 240 ms after the crash, the second reports 240 and 200. mPhaseStart moves before the clients
// run, so the time they take counts towards the next phase.
void ExceptionHandler::notifyPhase(CrashPhase phase, const char* detail) {
    const int64_t now = Platform::MonotonicMicroseconds();
    CrashPhaseTiming timing;
    timing.sinceCrashMs = (now - mCrashCaughtAt) / 1000;
    timing.stepMs = (now - mPhaseStart) / 1000;
    mPhaseStart = now;
    mClientLock.Lock(Vey::Thread::RWMutex::kLockTypeRead);
    // Clients are called from a copy, after the unlock, so one of them may add or remove clients
    // without waiting on this lock. A change made meanwhile takes effect from the next notice.
    const std::vector<Client> clients = mBeginClients;
    mClientLock.Unlock();
    for (const Client& entry : clients) {
        // Values only: a step that overruns may still read this block after this frame has ended.
        struct Call {
            ExceptionHandler* handler;
            ExceptionHandlerClient* client;
            CrashPhase phase;
            CrashPhaseTiming timing;
            char detail[256];
            ReportWriter* stepWriter;
        } call{this, entry.client, phase, timing, {}, nullptr};
        if (detail != nullptr) {
            std::snprintf(call.detail, sizeof(call.detail), "%s", detail);
        }
        auto run = [](void* argument) {
            auto* c = static_cast<Call*>(argument);
            const ReportWriter::StepScope scope(c->stepWriter);
            c->client->OnCrashPhase(c->handler, c->phase, c->timing, c->detail);
        };
        if (Platform::OnCrashHandlerThread()) {
            // A client may wait for a lock the crashed thread holds; the crash goes on without it.
            runClientStep(run, &call, sizeof(call), &call.stepWriter);
        } else {
            // Away from the crash handler thread the client runs directly, without a time limit,
            // and stepWriter stays null.
            run(&call);
        }
    }
}

void ExceptionHandler::WriteReport() {
    if ((mReportTypes & kReportTypeText) == 0) {
        return;
    }
    ReportWriter* writer = mReportWriter;
    GenerateReportPath(mCurrentReportPath, sizeof(mCurrentReportPath), kReportTypeText);
    writer->SetExceptionThread(mExceptionInfo.threadId, mExceptionInfo.sysThreadId);
    writer->SetExceptionCallstack(mExceptionInfo.callstack,
                                  static_cast<size_t>(mExceptionInfo.callstackCount));
    if (!writer->OpenReport(mCurrentReportPath)) {
        return;
    }
    // One set of loaded symbol files for the crashed thread and every other thread's stack.
    writer->SetReportLookup(mAddressRepLookup);
    writer->BeginReport("Crash report");
    uint64_t registers[17];
    Platform::ContextRegisters(mRecord.context, registers);
    // Both zero means no registers were captured, as for a C++ exception; the stack section then
    // writes a line of text instead.
    const bool hasContext = registers[16] != 0 || registers[6] != 0;

    // One guarded step per section. A step that faults leaves a note and its section closed, so
    // the next section starts at the top and the report stays well-formed.
    auto section = [&](uint32_t bit, const char* name, auto&& body) {
        if ((mReportOptions & bit) == 0) {
            return;
        }
        writer->BeginSection(name);
        if (guarded(body)) {
            writer->EndSection(name);
        } else {
            writer->WriteText(kSectionFailed, true);
            // The body may have stopped inside an inner section, so all open ones are closed, not
            // just this one.
            writer->EndOpenSections();
        }
    };
    auto buildInfo = [&] {
        if (!mAppName.empty()) {
            writer->WriteText(mAppName.c_str(), true);
        }
    };
    auto exceptionInfo = [&] {
        char text[64];
        writer->GetDateString(text, sizeof(text), &mExceptionInfo.time, true);
        writer->WriteKeyValue("Date", text);
        writer->GetTimeString(text, sizeof(text), &mExceptionInfo.time);
        writer->WriteKeyValue("Time", text);
        // Only the low 32 bits of the thread id are printed, as a signed number: 0x7F0012345678
        // becomes 0x12345678, shown as 305419896.
        writer->WriteKeyValueFormatted(
            "Thread", "id: %d, sys id: %u, name: %s",
            static_cast<int32_t>(reinterpret_cast<uintptr_t>(mExceptionInfo.threadId) & 0xFFFFFFFFu),
            mExceptionInfo.sysThreadId,
            mExceptionInfo.threadName[0] != '\0' ? mExceptionInfo.threadName : "(unavailable)");
        writer->WriteKeyValue("Type", mDescription);
        char address[600];
        writer->GetAddressText(mExceptionInfo.exceptionAddress, address, sizeof(address));
        writer->WriteKeyValue("Instruction address", address);
    };
    auto callStack = [&] {
        writer->WriteCallstack(mRecord.context.bytes, mCallstackFlags, false, mAddressRepLookup);
    };
    auto threadList = [&] { writer->WriteThreadList(); };
    auto moduleList = [&] { writer->WriteModuleList(); };

    section(kReportOptionInfo, "Build info", buildInfo);
    section(kReportOptionInfo, "This Report", [&] {
        writer->WriteKeyValue("Report Path", mCurrentReportPath);
        writer->WriteKeyValue("VeyCallstack version", "2.01.03");
        writer->WriteKeyValue("ExceptionHandler version", "1.19.16");
    });
    section(kReportOptionInfo, "System info", [&] { writer->WriteSystemInfo(); });
    section(kReportOptionInfo, "Application info", [&] { writer->WriteAppInfo(); });
    section(kReportOptionInfo, "Exception info", exceptionInfo);
    section(kReportOptionCallstack, "Call stack", callStack);
    section(kReportOptionCallstack, "Stack data", [&] {
        if (hasContext) {
            writer->WriteStackData(registers[6], 512);
        } else {
            writer->WriteText("Callstack not available", true);
        }
    });
    // The window is 256 bytes with the instruction in the middle: for 0x401080 it runs from
    // 0x401000 up to 0x401100.
    section(kReportOptionCallstack, "Instruction data",
            [&] { writer->WriteMemoryView(registers[16] - 128, 256, registers[16]); });
    section(kReportOptionCallstack, "Thread list", threadList);
    section(kReportOptionRegisters, "Registers", [&] { writer->WriteRegisters(registers); });
    section(kReportOptionRegisterMemory, "Register memory",
            [&] { writer->WriteRegisterMemory(mPlatformPart ? registers : nullptr); });
    section(kReportOptionModules, "Modules", moduleList);
    section(kReportOptionOpenFiles, "Open files", [&] { writer->WriteOpenFiles(); });
    section(kReportOptionProcessList, "Process list", [&] { writer->WriteProcessList(); });
    section(kReportOptionExtra, "Extra", [&] {
        // The position tells whether a client wrote anything during the two events; if it did not
        // move, the section says (none).
        const int64_t before = writer->GetPosition();
        NotifyClients(kReadyForExtraData);
        NotifyClients(kExtraDataDone);
        if (writer->GetPosition() == before) {
            writer->WriteText("(none)", true);
        }
    });
    // The copy another user may be given: written again from what the crash itself produced,
    // never filtered from the report, so a step that faults can only leave something out.
    writer->BeginShareableCopy();
    // Sections with the report path, system and application details, raw memory, registers, open
    // files, processes or client text are not repeated here. A new section of that sort belongs
    // above BeginShareableCopy.
    section(kReportOptionInfo, "Build info", buildInfo);
    section(kReportOptionInfo, "Exception info", exceptionInfo);
    section(kReportOptionCallstack, "Call stack", callStack);
    section(kReportOptionCallstack, "Thread list", threadList);
    section(kReportOptionModules, "Modules", moduleList);
    writer->EndShareableCopy();
    writer->EndReport();
    writer->CloseReport();
    writer->SetReportLookup(nullptr);
}

// The low 32 bits are the priority for the begin event and all others but the end event, which
// takes the high 32 bits: 0x0000000500000001 gives 1 and 5. Adding a client twice or removing an
// absent one changes nothing and sends no event.
void ExceptionHandler::AddClient(ExceptionHandlerClient* client, bool add, uint64_t priorities) {
    const int32_t beginPriority = static_cast<int32_t>(priorities & 0xFFFFFFFFu);
    const int32_t endPriority = static_cast<int32_t>(priorities >> 32);
    // Looking in one list is enough, since both are changed together. It may be called only while
    // mClientLock is held.
    auto present = [&] {
        return std::any_of(mBeginClients.begin(), mBeginClients.end(),
                           [&](const Client& entry) { return entry.client == client; });
    };
    bool notify = false;
    mClientLock.Lock(Vey::Thread::RWMutex::kLockTypeWrite);
    if (add && !present()) {
        auto insert = [&](std::vector<Client>& list, int32_t priority) {
            // Smaller numbers come first and equal ones keep the order of adding: 5 put into 1, 5,
            // 9 lands after the 5 and before the 9.
            auto at = std::find_if(list.begin(), list.end(),
                                   [&](const Client& entry) { return entry.priority > priority; });
            list.insert(at, Client{client, priority});
        };
        insert(mBeginClients, beginPriority);
        insert(mEndClients, endPriority);
        notify = true;
    } else if (!add && present()) {
        auto drop = [&](std::vector<Client>& list) {
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const Client& entry) { return entry.client == client; }),
                       list.end());
        };
        drop(mBeginClients);
        drop(mEndClients);
    }
    mClientLock.Unlock();
    // Sent after the unlock, so a client may call AddClient from Notify without waiting on a lock
    // its own thread holds.
    if (notify) {
        client->Notify(this, IsEnabled() ? kExceptionHandlingEnabled : kExceptionHandlingDisabled);
    }
}

// The end event follows mEndClients, so a client can be first at the start and last at the end;
// other events use mBeginClients.
void ExceptionHandler::NotifyClients(int eventId) {
    mClientLock.Lock(Vey::Thread::RWMutex::kLockTypeRead);
    const std::vector<Client> clients = eventId == kExceptionHandlingEnd ? mEndClients : mBeginClients;
    mClientLock.Unlock();
    for (const Client& entry : clients) {
        if (Platform::OnCrashHandlerThread()) {
            // A client may wait for a lock the crashed thread holds; the crash goes on without it.
            struct Call {
                ExceptionHandler* handler;
                ExceptionHandlerClient* client;
                int eventId;
                ReportWriter* stepWriter;
            } call{this, entry.client, eventId, nullptr};
            runClientStep(
                [](void* argument) {
                    auto* c = static_cast<Call*>(argument);
                    const ReportWriter::StepScope scope(c->stepWriter);
                    c->client->Notify(c->handler, c->eventId);
                },
                &call, sizeof(call), &call.stepWriter);
        } else {
            entry.client->Notify(this, eventId);
        }
    }
}

} // namespace Vey::Debug
