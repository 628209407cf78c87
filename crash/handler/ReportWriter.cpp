/*
 * Turns crash data into report text and makes sure it comes from the right thread. The text
 * methods build on Write, which sends the bytes either to the open file or, between
 * BeginShareableCopy and EndShareableCopy, to a size-limited string. Methods that touch report
 * state first ask writerForThisThread, and then do the work, pass the call to the writer of a
 * running step, or refuse it. A successful OpenReport ties the report to the calling thread until
 * CloseReport. StepWriter is a second writer that lives in a memory block supplied by its creator,
 * with a Write that fills a fixed buffer there instead of a file.
 */
#include "crash/handler/ReportWriter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

#include "base/stdc/StdCPrintf.h"
#include "base/stdc/StdCString.h"
#include "base/stdc/StdCTime.h"
#include "crash/callstack/AddressRep.h"
#include "crash/callstack/Callstack.h"
#include "crash/platform/CrashFiles.h"
#include "crash/platform/CrashPlatform.h"
#include "crash/platform/ThreadSnapshot.h"

namespace Vey::Debug {

namespace {
// The writer of the bounded step running on this thread.
thread_local ReportWriter* tStepWriter = nullptr;

// Formats into `buffer`; false when the text did not fit.
bool formatInto(char* buffer, size_t capacity, const char* format, va_list arguments) {
    // The length must leave room for the terminator: with a capacity of 8, a text of 7 characters
    // passes and one of 8 fails. An empty result or a negative return counts as failure too.
    const int32_t length = Vey::StdC::Vsnprintf(buffer, capacity, format, arguments);
    return length >= 1 && length <= static_cast<int32_t>(capacity) - 1;
}

// The index is the position in the register array given to WriteRegisters and WriteRegisterMemory,
// so that array must be filled in this order. Names are padded to three characters to keep the
// columns aligned.
const char* const kRegisterKeys[16] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rsp", "rbp",
                                       "r8 ", "r9 ", "r10", "r11", "r12", "r13", "r14", "r15"};
// Same order as kRegisterKeys. The trailing space separates the label from the address, since
// WriteMemoryView puts nothing between them.
const char* const kRegisterLabels[16] = {"rax ", "rbx ", "rcx ", "rdx ", "rsi ", "rdi ", "rsp ", "rbp ",
                                         "r8  ", "r9  ", "r10 ", "r11 ", "r12 ", "r13 ", "r14 ", "r15 "};
} // namespace

ReportWriter::ReportWriter() : mAllocator(VeyCallstack::GetAllocator()) {}

ReportWriter::~ReportWriter() {
    CloseReport();
}

// Valid indexes are 0 to 3; any other reads as 0 here and is ignored by SetOption.
int ReportWriter::GetOption(int index) const {
    return index >= 0 && index <= 3 ? mOptions[index] : 0;
}

void ReportWriter::SetOption(int index, int value) {
    if (index >= 0 && index <= 3) {
        mOptions[index] = value;
    }
}

// While the scope lives, calls this thread makes on a ReportWriter are routed to the step's
// writer, so client code can keep using the pointer it already has.
ReportWriter::StepScope::StepScope(ReportWriter* step) {
    tStepWriter = step;
}

// Resets to null instead of restoring an earlier writer, so two scopes must not be nested on one
// thread.
ReportWriter::StepScope::~StepScope() {
    tStepWriter = nullptr;
}

// Picks who serves a call from the current thread: the step's writer if one is set, this writer if
// the thread may use it, or null, which callers treat as a refusal.
ReportWriter* ReportWriter::writerForThisThread() const {
    if (tStepWriter != nullptr) {
        return tStepWriter;
    }
    // A bounded step thread without a writer of its own gets nothing, even when no report is open,
    // so it can't reach the state of the shared writer.
    if (Platform::OnBoundedStepThread()) {
        return nullptr;
    }
    // Owner 0 means no report is open for writing, so this writer accepts the call; that is how
    // the first OpenReport gets through. With owner 41, a call from thread 42 gets null and its
    // Write returns false.
    const uint32_t owner = mOwner.load(std::memory_order_relaxed);
    return owner == 0 || owner == Platform::CurrentSysThreadId() ? const_cast<ReportWriter*>(this) : nullptr;
}

// The pointer is kept, not owned, so the lookup must outlive its use here. WriteCallstackEntries
// falls back to it while a file is open and the caller passes no lookup.
void ReportWriter::SetReportLookup(Vey::Callstack::IAddressRepLookupBase* lookup) {
    if (writerForThisThread() == this) {
        mSharedLookup = lookup;
    }
}

// The array is borrowed, not copied: pass null before it is released. Null also forces the count
// to 0, so the search in WriteThreadCallstack never touches it.
void ReportWriter::SetThreadSnapshots(const Platform::ThreadSnapshot* snapshots, size_t count) {
    if (writerForThisThread() == this) {
        mSnapshots = snapshots;
        mSnapshotCount = snapshots != nullptr ? count : 0;
    }
}

// The view doesn't own its characters. A refused thread gets an empty view, which looks the same
// as a copy that has no text.
std::string_view ReportWriter::GetShareableText() const {
    const ReportWriter* to = writerForThisThread();
    return to != nullptr ? to->shareableText() : std::string_view();
}

void ReportWriter::SetExceptionThread(void* threadId, uint32_t sysThreadId) {
    if (writerForThisThread() != this) {
        return;
    }
    mExceptionThread = threadId;
    mExceptionSysThreadId = sysThreadId;
}

// Copies the addresses, so the caller's array may go away afterwards. Entries past kMaxCallstack
// are dropped, and a count of 0 clears the preset stack, which makes WriteCallstack walk the
// machine context again.
void ReportWriter::SetExceptionCallstack(void* const* addresses, size_t count) {
    if (writerForThisThread() != this) {
        return;
    }
    mCallstackCount = count < kMaxCallstack ? count : kMaxCallstack;
    for (size_t i = 0; i < mCallstackCount; ++i) {
        mCallstack[i] = addresses[i];
    }
}

size_t ReportWriter::GetFileNameExtension(char* buffer, size_t capacity) const {
    return Vey::StdC::Strlcpy(buffer, ".txt", capacity);
}

// Fails if a file is already open, for writing or for reading. A null path opens the name kept
// from the previous call again.
bool ReportWriter::OpenReport(const char* path) {
    if (writerForThisThread() != this || mFile != nullptr) {
        return false;
    }
    if (path != nullptr) {
        // A cut path would name another file than the one the caller hands on.
        if (std::strlen(path) >= sizeof(mFileName)) {
            return false;
        }
        Vey::StdC::Strlcpy(mFileName, path, sizeof(mFileName));
    }
    mFile = Platform::OpenPrivateStream(mFileName);
    mSectionDepth = 0;
    mShareable.clear();
    mWritingCopy = false;
    // Ownership is taken only once the file is open; after a failed open the writer stays
    // available to other threads.
    if (mFile != nullptr) {
        mOwner.store(Platform::CurrentSysThreadId(), std::memory_order_relaxed);
    }
    return mFile != nullptr;
}

bool ReportWriter::CloseReport() {
    if (writerForThisThread() != this) {
        return false;
    }
    // Dropped before the check for an open file, so the cached symbols go even when there is
    // nothing to close.
    mReportLookup.reset();
    if (mFile == nullptr) {
        return false;
    }
    // fclose also writes out what is still buffered, so its result can reveal a late write error.
    // The stream is gone whatever it returns, hence mFile is cleared in both cases.
    const bool ok = std::fclose(mFile) == 0;
    mFile = nullptr;
    mOwner.store(0, std::memory_order_relaxed);
    return ok;
}

bool ReportWriter::BeginReport(const char*) {
    return true;
}

bool ReportWriter::EndReport() {
    return true;
}

// From here Write appends to the shareable text instead of the file. The depth restarts at 0 so
// that the first section of the copy gets its heading.
void ReportWriter::BeginShareableCopy() {
    if (writerForThisThread() != this) {
        return;
    }
    mSectionDepth = 0;
    mWritingCopy = true;
}

void ReportWriter::EndShareableCopy() {
    if (writerForThisThread() != this) {
        return;
    }
    // Has to run before the flag is cleared: the line ends that close the sections belong to the
    // copy, not to the file.
    EndOpenSections();
    mWritingCopy = false;
}

void ReportWriter::EndOpenSections() {
    ReportWriter* const to = writerForThisThread();
    if (to != this) {
        if (to != nullptr) {
            to->EndOpenSections();
        }
        return;
    }
    // EndSection lowers the depth by one each time, which ends the loop. It makes no use of the
    // name, so null will do.
    while (mSectionDepth > 0) {
        EndSection(nullptr);
    }
}

// Only the outermost section prints a heading; nested ones just add to the depth. Beginning A,
// then B, and ending both gives "[A]" on its own line followed by two line ends.
bool ReportWriter::BeginSection(const char* name) {
    ReportWriter* const to = writerForThisThread();
    if (to != this) {
        return to != nullptr && to->BeginSection(name);
    }
    bool ok = true;
    if (mSectionDepth == 0) {
        ok = WriteFormatted("[%s]\r\n", name != nullptr ? name : "");
    }
    ++mSectionDepth;
    return ok;
}

bool ReportWriter::EndSection(const char* name) {
    ReportWriter* const to = writerForThisThread();
    if (to != this) {
        return to != nullptr && to->EndSection(name);
    }
    // An end without a begin leaves the depth at 0 but still writes its line end.
    if (mSectionDepth > 0) {
        --mSectionDepth;
    }
    return WriteLineEnd();
}

bool ReportWriter::WriteText(const char* text, bool lineEnd) {
    bool ok = Write(text, -1);
    if (lineEnd) {
        // WriteLineEnd stands first in the expression so that the line is ended even when the text
        // failed. The same order is used wherever a result is collected in ok.
        ok = WriteLineEnd() && ok;
    }
    return ok;
}

// A text that doesn't fit in kFormatBufferSize is replaced as a whole by the marker, not cut, and
// the result is false.
bool ReportWriter::vwriteFormatted(const char* format, va_list arguments) {
    char text[kFormatBufferSize];
    if (!formatInto(text, sizeof(text), format, arguments)) {
        Write("<buffer too small>", -1);
        return false;
    }
    return Write(text, -1);
}

bool ReportWriter::WriteFormatted(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool ok = vwriteFormatted(format, arguments);
    va_end(arguments);
    return ok;
}

bool ReportWriter::WriteKeyValue(const char* key, const char* value) {
    bool ok = Write(key, -1);
    ok = Write(": ", -1) && ok;
    ok = Write(value, -1) && ok;
    return WriteLineEnd() && ok;
}

bool ReportWriter::WriteKeyValueFormatted(const char* key, const char* format, ...) {
    char text[kFormatBufferSize];
    va_list arguments;
    va_start(arguments, format);
    const bool formatted = formatInto(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (!formatted) {
        // The key is still written, so the report shows which value is missing.
        WriteKeyValue(key, "<buffer too small>");
        return false;
    }
    return WriteKeyValue(key, text);
}

bool ReportWriter::WriteLineEnd() {
    return Write("\r\n", 2);
}

bool ReportWriter::Flush() {
    ReportWriter* const to = writerForThisThread();
    if (to != this) {
        return to != nullptr && to->Flush();
    }
    return mFile != nullptr && std::fflush(mFile) == 0;
}

// A negative length means that data is a terminated string to be measured. Null data is refused.
bool ReportWriter::Write(const void* data, int64_t length) {
    ReportWriter* const to = writerForThisThread();
    if (to != this) {
        return to != nullptr && to->Write(data, length);
    }
    if (data == nullptr) {
        return false;
    }
    const size_t count =
        length < 0 ? std::strlen(static_cast<const char*>(data)) : static_cast<size_t>(length);
    // Text beyond kShareableLimit is dropped and the call still returns true: with 10 bytes left,
    // a write of 25 adds 10. As the string never grows past the limit, the subtraction can't wrap.
    if (mWritingCopy) {
        mShareable.append(static_cast<const char*>(data),
                          std::min(count, kShareableLimit - mShareable.size()));
        return true;
    }
    if (mFile == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data, 1, count, mFile) == count;
    // Flushing after each write hands the text to the system at once, so what has been written so
    // far remains if the process dies in the middle of the report.
    std::fflush(mFile);
    return ok;
}

int64_t ReportWriter::GetPosition() const {
    const ReportWriter* const to = writerForThisThread();
    if (to != this) {
        return to != nullptr ? to->GetPosition() : 0;
    }
    return mFile != nullptr ? std::ftell(mFile) : 0;
}

bool ReportWriter::SetPosition(int64_t offset) {
    ReportWriter* const to = writerForThisThread();
    if (to != this) {
        return to != nullptr && to->SetPosition(offset);
    }
    return mFile != nullptr && std::fseek(mFile, static_cast<long>(offset), SEEK_SET) == 0;
}

// Uses the name kept by OpenReport and the same mFile, so a report must be closed before it can be
// read. No owner is recorded, so reading isn't tied to the thread that opened the file.
bool ReportWriter::OpenForRead() {
    if (writerForThisThread() != this || mFile != nullptr) {
        return false;
    }
    mFile = std::fopen(mFileName, "rb");
    return mFile != nullptr;
}

// Returns 0 at the end of the file and -1 on an error, a missing file or a refused thread. A count
// below size is normal near the end.
int64_t ReportWriter::Read(void* buffer, size_t size) {
    if (writerForThisThread() != this || mFile == nullptr) {
        return -1;
    }
    const size_t got = std::fread(buffer, 1, size, mFile);
    return std::ferror(mFile) ? -1 : static_cast<int64_t>(got);
}

bool ReportWriter::CloseRead() {
    return CloseReport();
}

// A null time means the current local time. Five past two and nine seconds in the afternoon
// becomes "14.05.09".
size_t ReportWriter::GetTimeString(char* buffer, size_t capacity, const std::tm* time) const {
    std::tm now{};
    if (time == nullptr) {
        const std::time_t seconds = std::time(nullptr);
        localtime_r(&seconds, &now);
        time = &now;
    }
    return Vey::StdC::Strftime(buffer, capacity, "%H.%M.%S", time);
}

size_t ReportWriter::GetDateString(char* buffer, size_t capacity, const std::tm* time,
                                   bool fourDigitYear) const {
    std::tm now{};
    if (time == nullptr) {
        const std::time_t seconds = std::time(nullptr);
        localtime_r(&seconds, &now);
        time = &now;
    }
    return Vey::StdC::Strftime(buffer, capacity, fourDigitYear ? "%Y-%m-%d" : "%y-%m-%d", time);
}

void ReportWriter::GetAddressText(uint64_t address, char* buffer, size_t capacity) const {
    char path[512];
    uint32_t section = 0;
    uint64_t offset = 0;
    // Section 0 counts as not found, even if a module path came back.
    if (GetModuleOfAddress(address, path, sizeof(path), &section, &offset) > 0 && section != 0) {
        Vey::StdC::Snprintf(buffer, capacity, "0x%016llx \"%s\":0x%04x:0x%08llx",
                            static_cast<unsigned long long>(address), path, section,
                            static_cast<unsigned long long>(offset));
    } else {
        Vey::StdC::Snprintf(buffer, capacity, "0x%016llx <unknown module>",
                            static_cast<unsigned long long>(address));
    }
}

// This version has no extra text: it leaves an empty string and returns 0. A buffer that isn't
// null needs room for at least one byte.
size_t ReportWriter::GetExtraText(char* buffer) const {
    if (buffer != nullptr) {
        buffer[0] = '\0';
    }
    return 0;
}

bool ReportWriter::WriteMemoryView(uint64_t address, size_t size, uint64_t highlight) {
    return WriteMemoryView(address, size, highlight, "");
}

// Dumps the size bytes from address as hex and characters, in lines of 16 that start at multiples
// of 16. The label stands before the first line, and later lines are indented by its length.
bool ReportWriter::WriteMemoryView(uint64_t address, size_t size, uint64_t highlight, const char* label) {
    const bool hasLabel = label != nullptr && label[0] != '\0';
    // The sum wraps on purpose, so one comparison rejects both the lowest and the highest 64 KiB:
    // 0xFFFF gives 0x1FFFF and is refused, 0x10000 gives 0x20000 and passes, and
    // 0xFFFFFFFFFFFF0000 wraps to 0 and is refused.
    if (address + 0x10000 <= 0x1FFFF) {
        if (hasLabel) {
            Write(label, -1);
        }
        return WriteFormatted("%016llx | Address appears to be invalid.\r\n",
                              static_cast<unsigned long long>(address));
    }
    uint64_t start = address;
    // A range that would run past the top of the address space is moved down to end at its last
    // byte. Address 0xFFFFFFFFFFFE8000 with size 0x20000 starts at 0xFFFFFFFFFFFE0000 instead, and
    // end becomes 0.
    if (size > 0 && start > UINT64_MAX - size + 1) {
        start = UINT64_MAX - size + 1;
    }
    const uint64_t end = start + size; // may wrap to 0 at the very top
    const size_t labelLength = hasLabel ? std::strlen(label) : 0;
    uint64_t line = start & ~uint64_t(15);
    bool ok = true;
    // An upper bound far above the lines needed; normally the checks at the bottom of the loop end
    // it. The added 1 lets a size of 0 still print one line, with blank cells.
    const uint64_t maxLines = static_cast<uint64_t>(size) * 32 + 1;
    for (uint64_t lines = 0; lines < maxLines; ++lines) {
        if (lines == 0 && hasLabel) {
            Write(label, -1);
        } else if (hasLabel) {
            for (size_t i = 0; i < labelLength; ++i) {
                Write(" ", 1);
            }
        }
        unsigned char bytes[16];
        bool readable[16];
        for (int i = 0; i < 16; ++i) {
            readable[i] =
                Vey::Debug::Platform::SafeRead(reinterpret_cast<const void*>(line + i), &bytes[i], 1) == 1;
        }
        // The address part takes 18 characters and the cells 48, so 66 of the 128 bytes are used.
        // Adding up the snprintf results in at relies on nothing being cut.
        char text[16 * 3 + 16 + 64];
        size_t at = static_cast<size_t>(
            std::snprintf(text, sizeof(text), "%016llx |", static_cast<unsigned long long>(line)));
        char chars[17];
        for (int i = 0; i < 16; ++i) {
            const uint64_t cell = line + static_cast<uint64_t>(i);
            // An end of 0 stands for the top of the address space, where only the lower bound
            // matters.
            const bool inside = cell >= start && (end == 0 || cell < end);
            char marker = ' ';
            // The marker takes the place of the space before a byte, so the highlighted byte
            // appears as <41> with its successor right behind. If it is the last of a line, the >
            // opens the next line. The UINT64_MAX test keeps highlight + 1 from wrapping to
            // address 0.
            if (cell == highlight) {
                marker = '<';
            } else if (highlight != UINT64_MAX && cell == highlight + 1) {
                marker = '>';
            }
            if (!inside) {
                at += static_cast<size_t>(std::snprintf(text + at, sizeof(text) - at, "   "));
                chars[i] = ' ';
            } else if (!readable[i]) {
                at += static_cast<size_t>(std::snprintf(text + at, sizeof(text) - at, "%c??", marker));
                chars[i] = '?';
            } else {
                at += static_cast<size_t>(
                    std::snprintf(text + at, sizeof(text) - at, "%c%02x", marker, bytes[i]));
                chars[i] = bytes[i] >= 32 && bytes[i] <= 126 ? static_cast<char>(bytes[i]) : '.';
            }
        }
        chars[16] = '\0';
        ok = Write(text, static_cast<int64_t>(at)) && ok;
        ok = WriteFormatted(" | %s |\r\n", chars) && ok;
        // On the topmost line, adding 16 would wrap to 0 and the dump would go on at the bottom of
        // memory.
        if (line > UINT64_MAX - 16) {
            break;
        }
        line += 16;
        if (end != 0 && line >= end) {
            break;
        }
    }
    return ok;
}

bool ReportWriter::WriteRegisters(const uint64_t* registers) {
    if (registers == nullptr) {
        return false;
    }
    bool ok = true;
    for (int i = 0; i < 16; ++i) {
        ok = WriteKeyValueFormatted(kRegisterKeys[i], "%016llx",
                                    static_cast<unsigned long long>(registers[i])) &&
             ok;
    }
    return ok;
}

// Shows 32 bytes from the address each register holds, with the first byte highlighted. A register
// that holds a small number such as 5 gets the invalid address line instead.
bool ReportWriter::WriteRegisterMemory(const uint64_t* registers) {
    if (registers == nullptr) {
        WriteText("Unable to display register memory; no thread context is available.", true);
        return false;
    }
    bool ok = true;
    for (int i = 0; i < 16; ++i) {
        ok = WriteMemoryView(registers[i], 32, registers[i], kRegisterLabels[i]) && ok;
    }
    return ok;
}

// Tries three sources in turn: the snapshots taken beforehand, then for the current thread the
// preset stack or a fresh walk, and last a snapshot requested from the thread now.
bool ReportWriter::WriteThreadCallstack(uint32_t sysThreadId, bool isCurrentThread,
                                        Vey::Callstack::IAddressRepLookupBase* lookup) {
    ReportWriter* const to = writerForThisThread();
    if (to != this) {
        return to != nullptr && to->WriteThreadCallstack(sysThreadId, isCurrentThread, lookup);
    }
    for (size_t i = 0; i < mSnapshotCount; ++i) {
        const Vey::Debug::Platform::ThreadSnapshot& taken = mSnapshots[i];
        // The crashed thread's snapshot is passed over when a preset stack exists, so that the
        // preset one can be used further down.
        if (taken.sysThreadId == sysThreadId &&
            !(sysThreadId == mExceptionSysThreadId && mCallstackCount != 0)) {
            if (!taken.valid) {
                return false; // it did not answer when it was asked
            }
            WriteText("Callstack:", true);
            return WriteCallstackEntries(taken.callstack, taken.callstackCount, 11, true, lookup);
        }
    }
    if (isCurrentThread) {
        // The preset stack belongs to the crashed thread; the thread writing the report may be
        // another one that handles crashes.
        const bool crashed = sysThreadId == mExceptionSysThreadId && mCallstackCount != 0;
        void* addresses[kMaxCallstack];
        // For the crashed thread the walk is skipped and addresses stays unfilled; the call below
        // then reads mCallstack instead.
        const size_t count =
            crashed ? mCallstackCount : Vey::Callstack::GetCallstack(addresses, kMaxCallstack, nullptr);
        WriteText("Callstack:", true);
        return WriteCallstackEntries(crashed ? mCallstack : addresses, count, 11, true, lookup);
    }
    auto snapshot = std::make_unique<Vey::Debug::Platform::ThreadSnapshot>();
    if (!Vey::Debug::Platform::SnapshotThread(sysThreadId, *snapshot, 200)) {
        return false;
    }
    WriteText("Callstack:", true);
    return WriteCallstackEntries(snapshot->callstack, snapshot->callstackCount, 11, true, lookup);
}

bool ReportWriter::WriteCallstack(const void* machineContext, int flags, bool compact,
                                  Vey::Callstack::IAddressRepLookupBase* lookup) {
    ReportWriter* const to = writerForThisThread();
    if (to != this) {
        return to != nullptr && to->WriteCallstack(machineContext, flags, compact, lookup);
    }
    // A preset stack wins over the machine context, which is then not looked at.
    if (mCallstackCount != 0) {
        return WriteCallstackEntries(mCallstack, mCallstackCount, flags, compact, lookup);
    }
    return WriteCallstackFromContext(machineContext, flags, compact, lookup);
}

bool ReportWriter::WriteCallstackFromContext(const void* machineContext, int flags, bool compact,
                                             Vey::Callstack::IAddressRepLookupBase* lookup) {
    void* addresses[kMaxCallstack];
    const size_t count =
        Vey::Callstack::GetCallstackFromMachineContext(addresses, kMaxCallstack, machineContext);
    if (count == 0) {
        WriteText("Callstack not available", true);
        return false;
    }
    return WriteCallstackEntries(addresses, count, flags, compact, lookup);
}

// Writes one line per address if compact, otherwise one section per address. The lookup is chosen
// in this order: the caller's, the shared one, the report's own, a temporary one.
bool ReportWriter::WriteCallstackEntries(void* const* addresses, size_t count, int flags, bool compact,
                                         Vey::Callstack::IAddressRepLookupBase* lookup) {
    ReportWriter* const to = writerForThisThread();
    if (to != this) {
        return to != nullptr && to->WriteCallstackEntries(addresses, count, flags, compact, lookup);
    }
    std::unique_ptr<Vey::Callstack::AddressRepCache> temporary;
    if (lookup == nullptr && mFile != nullptr && mSharedLookup != nullptr) {
        lookup = mSharedLookup;
    } else if (lookup == nullptr && mFile != nullptr) {
        // Created on first need and kept until CloseReport, so later stacks in the same report
        // share it.
        if (!mReportLookup) {
            mReportLookup = std::make_unique<Vey::Callstack::AddressRepCache>(mAllocator);
        }
        lookup = mReportLookup.get();
    } else if (lookup == nullptr) {
        // Without an open file, as in a StepWriter, the cache lasts for this call only. A
        // StepWriter also turns its symbol lookups off here.
        temporary = std::make_unique<Vey::Callstack::AddressRepCache>(mAllocator);
        temporary->SetLookupsAllowed(mSymbolFilesAllowed);
        lookup = temporary.get();
    }
    using namespace Vey::Callstack;
    bool ok = true;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t address = reinterpret_cast<uint64_t>(addresses[i]);
        AddressRepText texts[4];
        int integers[4] = {0, 0, 0, 0};
        // Past the first entry the addresses are return addresses: the call they return from is
        // just before them, and after a call that never returns the next byte is another line.
        const uint64_t probe = i > 0 && address > 0 ? address - 1 : address;
        int found = lookup->GetAddressRep(flags & ~AddressRepAddress, probe, texts, integers);
        if ((found & AddressRepFunction) != 0) {
            // Undoes the step back of one byte, so the offset belongs to the printed address. For
            // 0x401025 in a function at 0x401000, the probe 0x401024 gives 36 and the entry shows
            // + 37.
            integers[1] += static_cast<int>(address - probe);
        }
        if ((flags & AddressRepAddress) != 0) {
            AddressRepText own[4];
            int ownIntegers[4] = {0, 0, 0, 0};
            // The address text is asked for separately with the real address; taken from the first
            // lookup it would describe the probe, one byte too low.
            found |= lookup->GetAddressRep(AddressRepAddress, address, own, ownIntegers) & AddressRepAddress;
            texts[3] = own[3];
        }
        const void* pointer = addresses[i];
        if (compact) {
            // A file and line are preferred to a function with offset, and the bare address is the
            // last resort.
            if ((found & AddressRepFileLine) != 0) {
                ok = WriteFormatted("%#p %s: %d\r\n", pointer, texts[0].c_str(), integers[0]) && ok;
            } else if ((found & AddressRepFunction) != 0) {
                ok = WriteFormatted("%#p %s + %d\r\n", pointer, texts[1].c_str(), integers[1]) && ok;
            } else {
                ok = WriteFormatted("%#p\r\n", pointer) && ok;
            }
            continue;
        }
        BeginSection("Callstack entry");
        char module[512];
        if (GetModuleFromAddress(pointer, module, sizeof(module)) > 0) {
            WriteText(module, true);
        }
        if ((found & AddressRepAddress) != 0) {
            WriteText(texts[3].c_str(), true);
        }
        if ((found & AddressRepFileLine) != 0) {
            WriteFormatted("%s: %d\r\n", texts[0].c_str(), integers[0]);
        }
        if ((found & AddressRepFunction) != 0) {
            WriteFormatted("%s + %d\r\n", texts[1].c_str(), integers[1]);
        }
        if ((found & AddressRepSource) != 0) {
            // No line end is asked for, because EndSection writes one straight after.
            WriteText(texts[2].c_str(), false);
        }
        EndSection("Callstack entry");
    }
    return ok;
}

// Takes over settings, crash data and section depth, so a section begun in the report continues
// and a nested one prints no second heading. The open file, the shared lookup and the thread
// snapshots are not carried over.
StepWriter::StepWriter(const ReportWriter& from, char* output, const char* copy, size_t copyLength)
    : mOutput(output), mCopy(copy), mCopyLength(copyLength) {
    mAllocator = from.mAllocator;
    std::memcpy(mOptions, from.mOptions, sizeof(mOptions));
    mSectionDepth = from.mSectionDepth;
    mExceptionThread = from.mExceptionThread;
    mExceptionSysThreadId = from.mExceptionSysThreadId;
    mCallstackCount = from.mCallstackCount;
    std::memcpy(mCallstack, from.mCallstack, sizeof(mCallstack));
    // Reading symbol files in a crashed process could wait on a lock of the crashed thread.
    mSymbolFilesAllowed = false;
}

// Lays out one block as the writer, then kOutputLimit bytes of output, then the shareable text.
// Nothing is allocated here, so the writer is usable only as long as the block is. Null means that
// the block is missing or too small.
StepWriter* StepWriter::MakeIn(void* area, size_t size, const ReportWriter& from) {
    const std::string_view shareable = from.shareableText();
    // Rounds the writer's size up to the strictest standard alignment: with an alignment of 16,
    // 1000 becomes 1008.
    const size_t header =
        (sizeof(StepWriter) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (area == nullptr || size < header + kOutputLimit + shareable.size()) {
        return nullptr;
    }
    char* const output = static_cast<char*>(area) + header;
    char* const copy = output + kOutputLimit;
    std::memcpy(copy, shareable.data(), shareable.size());
    // The shareable text has no terminator, so its length must travel with it.
    return new (area) StepWriter(from, output, copy, shareable.size());
}

bool StepWriter::Write(const void* data, int64_t length) {
    if (data == nullptr || writerForThisThread() != this) {
        return false;
    }
    const size_t count =
        length < 0 ? std::strlen(static_cast<const char*>(data)) : static_cast<size_t>(length);
    // mUsed never exceeds kOutputLimit, so this can't wrap. With 100 bytes of room, a write of 130
    // stores 100, sets mCut and returns false.
    const size_t room = kOutputLimit - mUsed;
    const size_t taken = std::min(count, room);
    std::memcpy(mOutput + mUsed, data, taken);
    mUsed += taken;
    // Once set, mCut stays set, so a cut remains visible after later writes.
    mCut = mCut || taken < count;
    return taken == count;
}

// Counts the bytes stored in the step's buffer; it is not a position in the report file.
int64_t StepWriter::GetPosition() const {
    return static_cast<int64_t>(mUsed);
}

} // namespace Vey::Debug
