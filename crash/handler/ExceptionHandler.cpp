#include "crash/handler/ExceptionHandler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <type_traits>
#include <unistd.h>

#include "base/io/File.h"
#include "base/io/Path.h"
#include "base/stdc/StdCPrintf.h"
#include "base/stdc/StdCString.h"
#include "base/thread/Thread.h"
#include "crash/callstack/Callstack.h"
#include "crash/platform/MiniDump.h"

namespace Vey::Debug {

namespace {

const char kSectionFailed[] = "<An exception was encountered while writing this section.>";

// The only handler whose platform part is installed.
ExceptionHandler* gCurrentHandler = nullptr;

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
    return Vey::IO::Path::EnsureTrailingSeparator(mReportDirectory, sizeof(mReportDirectory));
}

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
    if (record.callstackCount > 0) {
        mExceptionInfo.callstackCount = std::min<uint64_t>(record.callstackCount, 24);
        std::copy(record.callstack, record.callstack + mExceptionInfo.callstackCount,
                  mExceptionInfo.callstack);
    } else {
        mExceptionInfo.callstackCount = Vey::Callstack::GetCallstackFromMachineContext(
            mExceptionInfo.callstack, 24, mRecord.context.bytes);
    }
    Platform::DescribeCrash(mRecord, mDescription, sizeof(mDescription));

    NotifyClients(kExceptionHandlingBegin);
    if ((mReportTypes & kReportTypeText) != 0) {
        WriteReport();
    }
    const bool realCrash = record.kind != Platform::CrashKind::Simulated;
    if ((mReportTypes & kReportTypeMiniDump) != 0 && realCrash) {
        char path[260];
        GetReportPath(path, sizeof(path), kReportTypeMiniDump);
        // Nothing more can be done in a crash when the dump cannot be written; the text report stands.
        guarded([&] { (void)Platform::WriteMiniDump(path, mRecord, true); });
    }
    NotifyClients(kExceptionHandlingEnd);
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
    const bool hasContext = registers[16] != 0 || registers[6] != 0;

    auto group = [&](uint32_t bit, auto&& body) {
        if ((mReportOptions & bit) == 0) {
            return;
        }
        if (!guarded(body)) {
            // The section may have been left open; close it so the next one starts at the top.
            writer->WriteText(kSectionFailed, true);
        }
    };
    group(kReportOptionInfo, [&] {
        writer->BeginSection("Build info");
        if (!mAppName.empty()) {
            writer->WriteText(mAppName.c_str(), true);
        }
        writer->EndSection("Build info");
        writer->BeginSection("This Report");
        writer->WriteKeyValue("Report Path", mCurrentReportPath);
        writer->WriteKeyValue("VeyCallstack version", "2.01.03");
        writer->WriteKeyValue("ExceptionHandler version", "1.19.16");
        writer->EndSection("This Report");
        writer->BeginSection("System info");
        writer->WriteSystemInfo();
        writer->EndSection("System info");
        writer->BeginSection("Application info");
        writer->WriteAppInfo();
        writer->EndSection("Application info");
        writer->BeginSection("Exception info");
        char text[64];
        writer->GetDateString(text, sizeof(text), &mExceptionInfo.time, true);
        writer->WriteKeyValue("Date", text);
        writer->GetTimeString(text, sizeof(text), &mExceptionInfo.time);
        writer->WriteKeyValue("Time", text);
        writer->WriteKeyValueFormatted(
            "Thread", "id: %d, sys id: %u, name: %s",
            static_cast<int32_t>(reinterpret_cast<uintptr_t>(mExceptionInfo.threadId) & 0xFFFFFFFFu),
            mExceptionInfo.sysThreadId,
            mExceptionInfo.threadName[0] != '\0' ? mExceptionInfo.threadName : "(unavailable)");
        writer->WriteKeyValue("Type", mDescription);
        char address[600];
        writer->GetAddressText(mExceptionInfo.exceptionAddress, address, sizeof(address));
        writer->WriteKeyValue("Instruction address", address);
        writer->EndSection("Exception info");
    });
    group(kReportOptionCallstack, [&] {
        writer->BeginSection("Call stack");
        writer->WriteCallstack(mRecord.context.bytes, mCallstackFlags, false, mAddressRepLookup);
        writer->EndSection("Call stack");
        writer->BeginSection("Stack data");
        if (hasContext) {
            writer->WriteStackData(registers[6], 512);
        } else {
            writer->WriteText("Callstack not available", true);
        }
        writer->EndSection("Stack data");
        writer->BeginSection("Instruction data");
        writer->WriteMemoryView(registers[16] - 128, 256, registers[16]);
        writer->EndSection("Instruction data");
        writer->BeginSection("Thread list");
        writer->WriteThreadList();
        writer->EndSection("Thread list");
    });
    group(kReportOptionRegisters, [&] {
        writer->BeginSection("Registers");
        writer->WriteRegisters(registers);
        writer->EndSection("Registers");
    });
    group(kReportOptionRegisterMemory, [&] {
        writer->BeginSection("Register memory");
        writer->WriteRegisterMemory(mPlatformPart ? registers : nullptr);
        writer->EndSection("Register memory");
    });
    group(kReportOptionModules, [&] {
        writer->BeginSection("Modules");
        writer->WriteModuleList();
        writer->EndSection("Modules");
    });
    group(kReportOptionOpenFiles, [&] {
        writer->BeginSection("Open files");
        writer->WriteOpenFiles();
        writer->EndSection("Open files");
    });
    group(kReportOptionProcessList, [&] {
        writer->BeginSection("Process list");
        writer->WriteProcessList();
        writer->EndSection("Process list");
    });
    group(kReportOptionExtra, [&] {
        writer->BeginSection("Extra");
        const int64_t before = writer->GetPosition();
        NotifyClients(kReadyForExtraData);
        NotifyClients(kExtraDataDone);
        if (writer->GetPosition() == before) {
            writer->WriteText("(none)", true);
        }
        writer->EndSection("Extra");
    });
    writer->EndReport();
    writer->CloseReport();
    writer->SetReportLookup(nullptr);
}

void ExceptionHandler::AddClient(ExceptionHandlerClient* client, bool add, uint64_t priorities) {
    const int32_t beginPriority = static_cast<int32_t>(priorities & 0xFFFFFFFFu);
    const int32_t endPriority = static_cast<int32_t>(priorities >> 32);
    auto present = [&] {
        return std::any_of(mBeginClients.begin(), mBeginClients.end(),
                           [&](const Client& entry) { return entry.client == client; });
    };
    bool notify = false;
    mClientLock.Lock(Vey::Thread::RWMutex::kLockTypeWrite);
    if (add && !present()) {
        auto insert = [&](std::vector<Client>& list, int32_t priority) {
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
    if (notify) {
        client->Notify(this, IsEnabled() ? kExceptionHandlingEnabled : kExceptionHandlingDisabled);
    }
}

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
            } call{this, entry.client, eventId};
            (void)Platform::RunBounded(
                [](void* argument) {
                    auto* c = static_cast<Call*>(argument);
                    c->client->Notify(c->handler, c->eventId);
                },
                &call, Platform::GetCrashWatchdogMilliseconds() / 4);
        } else {
            entry.client->Notify(this, eventId);
        }
    }
}

} // namespace Vey::Debug
