#pragma once

// The text crash report: named sections of key-value lines, memory views and call stacks,
// written with C stdio and flushed after every write so a dying process leaves complete lines.

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace Vey::Allocator {
class ICoreAllocator;
}
namespace Vey::Callstack {
class IAddressRepLookupBase;
class AddressRepCache;
} // namespace Vey::Callstack

namespace Vey::Debug {

namespace Platform {
struct ThreadSnapshot;
}

class ReportWriter {
public:
    static constexpr size_t kMaxCallstack = 48;
    enum Option { kOptionUnused0 = 0, kOptionReportUserAndProcesses = 1, kOptionReportComputerName = 2 };

    ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;
    virtual ~ReportWriter();

    virtual Vey::Allocator::ICoreAllocator* GetAllocator() const { return mAllocator; }
    virtual void SetAllocator(Vey::Allocator::ICoreAllocator* allocator) { mAllocator = allocator; }
    virtual int GetOption(int index) const;
    virtual void SetOption(int index, int value);
    virtual void SetExceptionThread(void* threadId, uint32_t sysThreadId);
    virtual void SetExceptionCallstack(void* const* addresses, size_t count);
    // The lookup that stands in for "none" while a report is open: the handler's, whose symbol
    // files are loaded already. Without one the writer keeps a cache of its own for the report.
    void SetReportLookup(Vey::Callstack::IAddressRepLookupBase* lookup);
    // Threads taken already, all at once (observed, not owned): the thread list shows these instead
    // of asking each thread again. Null: each thread is asked while the list is written.
    void SetThreadSnapshots(const Platform::ThreadSnapshot* snapshots, size_t count);
    virtual size_t GetFileNameExtension(char* buffer, size_t capacity) const;
    [[nodiscard]] virtual bool OpenReport(const char* path);
    virtual bool CloseReport();
    virtual bool BeginReport(const char* title);
    virtual bool EndReport();
    virtual bool BeginSection(const char* name);
    virtual bool EndSection(const char* name);
    virtual bool WriteText(const char* text, bool lineEnd);
    virtual bool WriteFormatted(const char* format, ...);
    virtual bool WriteKeyValue(const char* key, const char* value);
    virtual bool WriteKeyValueFormatted(const char* key, const char* format, ...);
    virtual bool WriteLineEnd();
    virtual bool Flush();
    virtual bool Write(const void* data, int64_t length);
    virtual int64_t GetPosition() const;
    virtual bool SetPosition(int64_t offset);
    [[nodiscard]] virtual bool OpenForRead();
    virtual int64_t Read(void* buffer, size_t size);
    virtual bool CloseRead();
    virtual size_t GetTimeString(char* buffer, size_t capacity, const std::tm* time) const;
    virtual size_t GetDateString(char* buffer, size_t capacity, const std::tm* time,
                                 bool fourDigitYear) const;
    virtual size_t GetMachineName(char* buffer, size_t capacity) const;
    virtual size_t GetModuleOfAddress(uint64_t address, char* path, size_t capacity, uint32_t* section,
                                      uint64_t* offset) const;
    virtual void GetAddressText(uint64_t address, char* buffer, size_t capacity) const;
    virtual size_t GetExtraText(char* buffer) const;
    virtual bool WriteSystemInfo();
    virtual bool WriteAppInfo();
    virtual bool WriteOpenFiles();
    virtual bool WriteThreadList();
    virtual bool WriteProcessList();
    virtual bool WriteMemoryView(uint64_t address, size_t size, uint64_t highlight);
    virtual bool WriteMemoryView(uint64_t address, size_t size, uint64_t highlight, const char* label);
    virtual bool WriteStackData(uint64_t stackPointer, size_t size);
    virtual bool WriteModuleList();
    // context: registers by position (rax rbx rcx rdx rsi rdi rsp rbp r8..r15 rip), or null.
    virtual bool WriteRegisters(const uint64_t* registers);
    virtual bool WriteRegisterMemory(const uint64_t* registers);
    virtual bool WriteThreadCallstack(uint32_t sysThreadId, bool isCurrentThread,
                                      Vey::Callstack::IAddressRepLookupBase* lookup);
    // machineContext: the system context to walk from when no preset call stack exists.
    virtual bool WriteCallstack(const void* machineContext, int flags, bool compact,
                                Vey::Callstack::IAddressRepLookupBase* lookup);
    virtual bool WriteCallstackFromContext(const void* machineContext, int flags, bool compact,
                                           Vey::Callstack::IAddressRepLookupBase* lookup);
    virtual bool WriteCallstackEntries(void* const* addresses, size_t count, int flags, bool compact,
                                       Vey::Callstack::IAddressRepLookupBase* lookup);

    // The copy that may be given to another user than the one who crashed is written on purpose,
    // never filtered from the report: between these two calls every write goes to the copy alone
    // (at most kShareableLimit bytes, kept in memory) and none to the file. Only what the caller
    // writes while copying is in it; a step that fails part way leaves its content out.
    static constexpr size_t kShareableLimit = 4u << 20;
    void BeginShareableCopy();
    void EndShareableCopy();
    // Ends every section still open, as after a step that failed part way.
    void EndOpenSections();
    // Read on a bounded step's thread, the step's own copy of it.
    std::string_view GetShareableText() const;

    const char* GetFileName() const { return mFileName; }
    bool IsOpen() const { return mFile != nullptr; }

    // While it lasts, whatever the calling thread (a bounded step of crash handling) does through
    // any writer goes to `step`, a writer of the step's own, and touches nothing of the others.
    class StepScope {
    public:
        explicit StepScope(ReportWriter* step);
        ~StepScope();
        StepScope(const StepScope&) = delete;
        StepScope& operator=(const StepScope&) = delete;
    };

protected:
    friend class StepWriter;

    // The writer a call of this thread works on: this one; a bounded step's own writer, for a call
    // made inside that step; or none (null: the call is dropped) for a step without one, and while
    // a report is open for every thread but the one that opened it.
    ReportWriter* writerForThisThread() const;
    virtual std::string_view shareableText() const { return mShareable; }

    bool vwriteFormatted(const char* format, va_list arguments);

    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    int mOptions[4] = {0, 0, 0, 0};
    FILE* mFile = nullptr;
    char mFileName[260] = {};
    int mSectionDepth = 0;
    void* mExceptionThread = nullptr;
    uint32_t mExceptionSysThreadId = 0;
    void* mCallstack[kMaxCallstack] = {};
    size_t mCallstackCount = 0;
    // Formatted text is made in the writing thread's own buffer of this size.
    static constexpr size_t kFormatBufferSize = 1024;
    // Stands in for "no lookup" during one report, so the symbols of a module are read once for
    // all threads rather than once per thread.
    std::unique_ptr<Vey::Callstack::AddressRepCache> mReportLookup;
    Vey::Callstack::IAddressRepLookupBase* mSharedLookup = nullptr;
    const Platform::ThreadSnapshot* mSnapshots = nullptr;
    size_t mSnapshotCount = 0;
    std::string mShareable;
    bool mWritingCopy = false;
    // The thread that opened the report, while it is open (0: none).
    std::atomic<uint32_t> mOwner{0};
    // Whether a cache of the writer's own may read symbol files (in a crash only the handler's names).
    bool mSymbolFilesAllowed = true;
};

// What one bounded step of crash handling writes: laid out in memory the step is given for itself,
// never the handler's. It starts where the handler's writer stands (its open sections, the crashed
// thread and its stack) and holds a copy of the shareable text made so far; it keeps no file, no
// thread snapshots and no lookup of the handler's, so a step that overruns reaches nothing the
// handler uses. What it wrote is taken into the report only when the step ended in time.
class StepWriter final : public ReportWriter {
public:
    // The most a step writes.
    static constexpr size_t kOutputLimit = 256u << 10;
    // Made at the start of `area` (`size` bytes, aligned for any object); null when it does not fit.
    static StepWriter* MakeIn(void* area, size_t size, const ReportWriter& from);

    bool Write(const void* data, int64_t length) override;
    bool Flush() override { return true; }
    int64_t GetPosition() const override;
    bool SetPosition(int64_t) override { return false; }

    std::string_view Output() const { return std::string_view(mOutput, mUsed); }
    // More was written than kOutputLimit.
    bool Cut() const { return mCut; }

protected:
    std::string_view shareableText() const override { return std::string_view(mCopy, mCopyLength); }

private:
    StepWriter(const ReportWriter& from, char* output, const char* copy, size_t copyLength);

    char* mOutput;
    size_t mUsed = 0;
    bool mCut = false;
    const char* mCopy;
    size_t mCopyLength;
};

} // namespace Vey::Debug
