#pragma once

// The process's last line of defence: catches crashes, writes the text report and the minidump,
// and tells its clients through numbered events.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/thread/RWMutex.h"
#include "crash/callstack/AddressRep.h"
#include "crash/handler/ReportWriter.h"
#include "crash/platform/CrashPlatform.h"

namespace Vey::Debug {

class ExceptionHandler;

enum EventId : int {
    kExceptionHandlingBegin = 0,
    kExceptionHandlingEnd = 1,
    kExceptionHandlingEnabled = 2,
    kExceptionHandlingDisabled = 3,
    kReadyForExtraData = 4,
    kExtraDataDone = 5,
};

const char* EventIdName(int eventId);

// The steps of processing a crash, in their order.
enum class CrashPhase : int {
    kThreadSnapshot = 0, // every thread's registers and stack, taken at once
    kSymbols = 1,        // names and lines of every address in those stacks
    kReportText = 2,
    kMiniDump = 3,
};

const char* CrashPhaseName(CrashPhase phase);

struct CrashPhaseTiming {
    int64_t sinceCrashMs = 0; // from the moment the crash was caught to the end of the step
    int64_t stepMs = 0;
};

class ExceptionHandlerClient {
public:
    virtual ~ExceptionHandlerClient() = default;
    virtual void Notify(ExceptionHandler* handler, int eventId) = 0;
    // A step of processing a crash is done; detail says what it did. Called like Notify.
    virtual void OnCrashPhase(ExceptionHandler*, CrashPhase, const CrashPhaseTiming&, const char*) {}
};

// Time limits of the crash steps that wait on others.
inline constexpr int kCrashSnapshotBudgetMs = 1000; // threads that have not answered by then are left out
inline constexpr int kCrashSymbolBudgetMs = 1500;   // address-to-line tools still running then are stopped

struct ExceptionInfo {
    std::tm time{};
    void* callstack[24] = {};
    uint64_t callstackCount = 0;
    void* threadId = nullptr;
    uint32_t sysThreadId = 0;
    char threadName[24] = {};
    uint64_t exceptionAddress = 0;
};

enum ReportType : uint32_t { kReportTypeText = 0x1, kReportTypeMiniDump = 0x2 };

enum ReportOption : uint32_t {
    kReportOptionInfo = 0x01,
    kReportOptionCallstack = 0x02,
    kReportOptionRegisters = 0x04,
    kReportOptionModules = 0x08,
    kReportOptionExtra = 0x10,
    kReportOptionRegisterMemory = 0x20,
    kReportOptionOpenFiles = 0x40,
    kReportOptionProcessList = 0x80,
};

enum Mode : int { kModeManual = 1, kModeUnhandledFilter = 2, kModeVectored = 3 };
enum Action : int { kActionTerminate = 1, kActionContinueSearch = 2, kActionHandled = 3 };

inline constexpr uint32_t kPureCallCode = 0x8000DEAD;

class ExceptionHandler : private Platform::ICrashProcessor {
public:
    explicit ExceptionHandler(bool createPlatformPart = true);
    ExceptionHandler(const ExceptionHandler&) = delete;
    ExceptionHandler& operator=(const ExceptionHandler&) = delete;
    virtual ~ExceptionHandler();

    virtual bool HasPlatformPart() const { return mPlatformPart; }
    virtual Vey::Allocator::ICoreAllocator* GetAllocator() const { return mAllocator; }
    virtual void SetAllocator(Vey::Allocator::ICoreAllocator* allocator);
    [[nodiscard]] virtual bool SetMode(int mode);
    [[nodiscard]] virtual bool Enable(bool enable);
    virtual bool IsEnabled() const;
    virtual void SetAppName(const char* name);
    virtual const char* GetAppName() const { return mAppName.c_str(); }
    virtual void SetAction(Action action, int exitValue);
    [[nodiscard]] virtual Action GetAction(int* exitValue) const;
    virtual void SetTerminateOnException(bool terminate);
    virtual bool GetTerminateOnException() const;
    virtual void SetReportPath(const char* path);
    virtual bool SetReportDirectory(const char* directory);
    virtual const char* GetReportDirectory() const { return mReportDirectory; }
    virtual size_t GetReportPath(char* buffer, size_t capacity, int type);
    virtual size_t GenerateReportPath(char* buffer, size_t capacity, int type);
    [[nodiscard]] virtual bool DeleteReportFiles(uint32_t types);
    virtual ReportWriter* GetReportWriter() const { return mReportWriter; }
    virtual void SetReportWriter(ReportWriter* writer);
    virtual Vey::Callstack::IAddressRepLookupBase* GetAddressRepLookup() const { return mAddressRepLookup; }
    virtual void SetAddressRepLookup(Vey::Callstack::IAddressRepLookupBase* lookup);
    // A crash inside fn is reported; in manual mode a C++ exception from fn is reported and
    // swallowed. True when an exception occurred.
    [[nodiscard]] virtual bool RunTrapped(const std::function<void()>& fn);
    virtual const ExceptionInfo* GetExceptionInfo() const;
    virtual void SetReportTypes(uint32_t types);
    virtual uint32_t GetReportTypes() const { return mReportTypes; }
    virtual void SetReportOptions(uint32_t options) { mReportOptions = options; }
    virtual uint32_t GetReportOptions() const { return mReportOptions; }
    virtual int GetCallstackFlags() const { return mCallstackFlags; }
    virtual void SetCallstackFlags(int flags) { mCallstackFlags = flags; }
    virtual uint32_t GetMiniDumpType() const { return mMiniDumpType; }
    virtual void SetMiniDumpType(uint32_t type) { mMiniDumpType = type; }
    [[nodiscard]] virtual bool OpenDumpForRead();
    virtual int64_t ReadDump(void* buffer, size_t size);
    virtual void CloseDump();
    virtual void SimulateException(int code);
    virtual void WriteReport();
    // priorities: begin priority in the low 32 bits, end priority in the high 32 bits.
    virtual void AddClient(ExceptionHandlerClient* client, bool add, uint64_t priorities);
    virtual void NotifyClients(int eventId);

    // The description of the last processed crash.
    const char* GetDescription() const { return mDescription; }

    // Used by the report of a C++ exception caught by RunTrapped.
    void ReportCppException(const std::exception& error);

    // How long the address-to-line tools of a crash may run (kCrashSymbolBudgetMs unless set).
    void SetSymbolBudgetMilliseconds(int milliseconds) {
        mSymbolBudgetMs = milliseconds > 0 ? milliseconds : 0;
    }
    int GetSymbolBudgetMilliseconds() const { return mSymbolBudgetMs; }

    // Milliseconds since the crash being processed was caught; 0 outside a crash.
    int64_t GetMillisecondsSinceCrash() const;

private:
    void ProcessCrash(const Platform::CrashRecord& record) override;
    void takeThreadSnapshots();
    void resolveSymbols();
    void releaseThreadSnapshots();
    void notifyPhase(CrashPhase phase, const char* detail);
    // Runs a client's step on the helper thread (see RunBounded) with a writer of the step's own,
    // whose address the step finds at *stepWriter in its copy of `call`.
    void runClientStep(void (*run)(void*), void* call, size_t size, ReportWriter** stepWriter);
    void fillThreadFields(uint32_t sysThreadId, void* threadId);
    void shutdownPlatform();

    struct Client {
        ExceptionHandlerClient* client;
        int32_t priority;
    };

    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    bool mPlatformPart = false;
    ReportWriter mBuiltInWriter;
    ReportWriter* mReportWriter = &mBuiltInWriter;
    uint32_t mReportTypes = 0xFFFFFFFF;
    uint32_t mReportOptions = 0xFFFFFFFF;
    Vey::Callstack::AddressRepCache mBuiltInLookup;
    Vey::Callstack::IAddressRepLookupBase* mAddressRepLookup = &mBuiltInLookup;
    int mCallstackFlags = 11;
    uint32_t mMiniDumpType = 0;
    bool mInTrappedCall = false;
    std::vector<Client> mBeginClients;
    std::vector<Client> mEndClients;
    std::string mAppName;
    char mReportPath[256] = {};
    char mReportDirectory[256] = {};
    char mAppPrefix[64] = "xcpt";
    char mCurrentReportPath[260] = {};
    FILE* mDumpReadFile = nullptr;
    mutable Vey::Thread::RWMutex mClientLock;

    int mMode = kModeUnhandledFilter;
    bool mInstalled = false;
    ExceptionInfo mExceptionInfo;
    Platform::CrashRecord mRecord; // the crash being processed
    char mDescription[256] = {};
    int mSymbolBudgetMs = kCrashSymbolBudgetMs;
    int64_t mCrashCaughtAt = 0; // microseconds, monotonic; 0 outside a crash
    int64_t mPhaseStart = 0;
    // Every thread of the crashed process, taken once for the report and the minidump; a mapping of
    // its own, not the heap a crashed thread may have damaged.
    Platform::ThreadSnapshot* mSnapshots = nullptr;
    size_t mSnapshotCount = 0;
};

} // namespace Vey::Debug
