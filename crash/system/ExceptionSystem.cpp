/*
 * Sets up the process's crash capture and, when a crash has been handled, passes the result on to
 * the crash reporter and to callbacks in this process. The system object owns the handler, its
 * client and its report writer, and wires them together in its constructor. At the end event the
 * client collects paths, version and category into one record, writes it to a reserved file and
 * then calls the listeners with the same data. Environment name and version come from replaceable
 * sources shared by the whole process, so they should be set before a crash needs them.
 */
#include "crash/system/ExceptionSystem.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <new>
#include <sys/stat.h>

#include "base/allocator/ICoreAllocator.h"
#include "base/io/File.h"
#include "base/io/Path.h"
#include "crash/callstack/Callstack.h"
#include "crash/platform/CrashFiles.h"
#include "crash/system/CrashReporterData.h"
#include "foundation/crypto/Crypto.h"
#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"

namespace vyx::services::exception {

namespace {

constexpr char kBuiltInFullVersion[] = "12.0.28-4799-e75341f91";
constexpr char kSku[] = "vey.tolmen.quarro.Windows on x64";

// Shared by all systems in the process, so an id is not reused when a second system is created.
std::atomic<int32_t> gNextListenerId{0};

// Guards only the two source objects. The readers copy a source under the lock and call it after
// release, so a source may itself set a new source without deadlocking.
Vey::Thread::StdMutex gSourceLock;
std::function<std::string()> gEnvironmentSource VEY_GUARDED_BY(gSourceLock);
std::function<std::string()> gVersionSource VEY_GUARDED_BY(gSourceLock);

std::string lower(std::string text) {
    for (char& c : text) {
        // The cast matters: tolower is undefined for negative values, which a plain char of a
        // UTF-8 name can hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Cuts at the last slash of either kind, lowers the rest and drops one ".exe":
// "C:\Apps\Lumora.EXE" and "/opt/lumora" both give "lumora". A name that is just ".exe" is kept,
// because the length must exceed 4.
std::string programName(const std::string& pathOrName) {
    const size_t separator = pathOrName.find_last_of("/\\");
    std::string name = lower(separator == std::string::npos ? pathOrName : pathOrName.substr(separator + 1));
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) {
        name.erase(name.size() - 4);
    }
    return name;
}

} // namespace

void setEnvironmentNameSource(std::function<std::string()> source) {
    Vey::Thread::LockGuard lock(gSourceLock);
    gEnvironmentSource = std::move(source);
}

void setFullVersionSource(std::function<std::string()> source) {
    Vey::Thread::LockGuard lock(gSourceLock);
    gVersionSource = std::move(source);
}

std::string crashEnvironmentName() {
    std::function<std::string()> source;
    {
        Vey::Thread::LockGuard lock(gSourceLock);
        source = gEnvironmentSource;
    }
    // Runs outside the lock on the private copy; an empty function must not be called, as that
    // throws.
    return source ? source() : std::string();
}

std::string crashFullVersion() {
    std::function<std::string()> source;
    {
        Vey::Thread::LockGuard lock(gSourceLock);
        source = gVersionSource;
    }
    return source ? source() : std::string(kBuiltInFullVersion);
}

bool sameProgramName(const std::string& pathOrName, const std::string& program) {
    const std::string a = programName(pathOrName);
    // An empty name matches nothing, not even another empty name, so an unknown program path is
    // not taken for the program it is compared with.
    return !a.empty() && a == programName(program);
}

// ----- handler and writer -----

ExceptionHandler::~ExceptionHandler() = default;

ExceptionReportWriter::~ExceptionReportWriter() = default;

// Writes one line per loaded module. With no modules it leaves a sentence in the report instead
// and returns false.
bool ExceptionReportWriter::WriteModuleList() {
    auto modules = std::make_unique<Vey::Callstack::ModuleRecord[]>(Vey::Callstack::kMaxModules);
    const size_t count = Vey::Callstack::EnumerateModules(modules.get(), Vey::Callstack::kMaxModules);
    if (count == 0) {
        WriteText("Failed to enumerate modules.", true);
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const Vey::Callstack::ModuleRecord& module = modules[i];
        // The file's time stamp and the image size name the build, as a Windows image's header would.
        struct stat info {};
        // A module whose path cannot be looked up gets stamp 0 and still has its line in the list.
        const uint32_t stamp = stat(module.path, &info) == 0 ? static_cast<uint32_t>(info.st_mtime) : 0;
        char id[32];
        // Eight digits of stamp, then the size without padding: stamp 0x65A1B2C3 and size 0x1F000
        // give "65A1B2C31F000". Two 32-bit values need at most 16 digits, which is the column
        // width used below.
        std::snprintf(id, sizeof(id), "%08X%X", stamp, static_cast<unsigned>(module.size));
        WriteFormatted("id %16s base 0x%016llx size 0x%016llx %-48s %s\r\n", id,
                       static_cast<unsigned long long>(module.base),
                       static_cast<unsigned long long>(module.size),
                       module.name[0] != '\0' ? module.name : "***UNKNOWN_NAME***",
                       module.path[0] != '\0' ? module.path : "***UNKNOWN_PATH***");
    }
    return true;
}

// ----- client -----

ExceptionHandlerClient::~ExceptionHandlerClient() = default;

bool ExceptionHandlerClient::isProductionEnvironment() {
    // Case does not matter, and without a source the name is empty, so the answer is then false.
    return lower(crashEnvironmentName()) == "production";
}

std::string categoryIdFor(const std::string& moduleList, uint64_t exceptionAddress) {
    const unsigned hash = static_cast<unsigned>(vyx::foundation::fnv1aHash(moduleList) & 0xFF);
    char address[32];
    // Padding to 16 digits means there are at least four to cut from: 0x7FF612341A2B prints as
    // "00007FF612341A2B" and leaves "1A2B".
    std::snprintf(address, sizeof(address), "%016llX", static_cast<unsigned long long>(exceptionAddress));
    const std::string text = address;
    const std::string tail = text.size() <= 4 ? text : text.substr(text.size() - 4);
    char result[32];
    std::snprintf(result, sizeof(result), "%02X-%s", hash, tail.c_str());
    return result;
}

// Builds the category from the handler's exception data. Without a handler or exception data the
// module list stays empty and the address 0, so the result still has the usual form and ends in
// "-0000".
void ExceptionHandlerClient::getCategoryIdString(Vey::Debug::ExceptionHandler* handler,
                                                 std::string& out) const {
    const Vey::Debug::ExceptionInfo* info = handler != nullptr ? handler->GetExceptionInfo() : nullptr;
    std::string modules;
    uint64_t exceptionAddress = 0;
    if (info != nullptr) {
        // Only the first 24 frames count, so a stack of 40 frames is cut. Names are joined without
        // a separator and repeated for each frame, so both frame order and repetition change the
        // hash.
        for (uint64_t i = 0; i < info->callstackCount && i < 24; ++i) {
            char path[260] = {};
            Vey::Callstack::GetModuleFromAddress(info->callstack[i], path, sizeof(path));
            modules += Vey::IO::Path::GetFileName(path);
        }
        exceptionAddress = info->exceptionAddress;
    }
    VYX_LOG_DEBUG("callstackModulesList=[{}]", modules);
    out = categoryIdFor(modules, exceptionAddress);
    VYX_LOG_INFO("Crash categoryIdString=[{}]", out);
}

void ExceptionHandlerClient::OnCrashPhase(Vey::Debug::ExceptionHandler*, Vey::Debug::CrashPhase phase,
                                          const Vey::Debug::CrashPhaseTiming& timing, const char* detail) {
    VYX_LOG_DEBUG("Crash step {} done {} ms after the crash ({} ms): {}", Vey::Debug::CrashPhaseName(phase),
                  timing.sinceCrashMs, timing.stepMs, std::string(detail != nullptr ? detail : ""));
}

// Both events pass the same two checks first: there must be an owner, and the crashed program must
// not be the crash reporter. The begin event is only logged; the hand-over is built at the end
// event, where the report path is asked for.
void ExceptionHandlerClient::Notify(Vey::Debug::ExceptionHandler* handler, int eventId) {
    VYX_LOG_INFO("*** ExceptionHandlerClient::Notify() is called with EventId: %s",
                 Vey::Debug::EventIdName(eventId));
    if (mOwner == nullptr) {
        return;
    }
    if (sameProgramName(mOwner->getAppPath(), vyx::foundation::getCrashReporterExeName())) {
        VYX_LOG_ERROR("Crash reporter has crashed. To prevent crash loop we'll skip processing of this "
                      "exception event.");
        return;
    }
    if (eventId == Vey::Debug::kExceptionHandlingBegin) {
        VYX_LOG_ERROR(
            "*** ExceptionHandlerClient::Notify() has received EventId::kExceptionHandlingBegin => *** CRASH "
            "*** just happened.");
        return;
    }
    if (eventId != Vey::Debug::kExceptionHandlingEnd) {
        return;
    }
    char reserved[260] = {};
    // The name is taken owner-only from the start, in the crash folder as it was opened at start: the
    // record names the crashed program's files.
    if (!Vey::Debug::Platform::ReservePrivateTempFile(nullptr, reserved, sizeof(reserved))) {
        // Without a reserved file the whole hand-over stops here, so the listeners are not called
        // either.
        return;
    }
    crashReporterData data;
    data.crashingAppPath = handOverPath(mOwner->getAppPath(), "crashingAppPath");
    // Zero-filled, so that without a handler the path is an empty string.
    char reportPath[260] = {};
    if (handler != nullptr) {
        handler->GetReportPath(reportPath, sizeof(reportPath), Vey::Debug::kReportTypeText);
    }
    data.crashReportPath = handOverPath(reportPath, "crashReportPath");
    data.configFilePath = mOwner->configFilePath();
    data.bootStrapLogFilePath = mOwner->bootStrapLogFilePath();
    data.crashingAppLogFilePath = handOverPath(mOwner->crashingAppLogFilePath(), "crashingAppLogFilePath");
    data.sku = kSku;
    // The record carries the text without spaces: "Windows on x64" at its end becomes
    // "Windows_on_x64".
    for (char& c : data.sku) {
        if (c == ' ') {
            c = '_';
        }
    }
    data.buildSignature = crashFullVersion();
    getCategoryIdString(handler, data.categoryIdString);
    data.kelvryMode = isProductionEnvironment() ? 1 : 0;
    data.reserved = 0;
    data.appVersion = data.buildSignature;
    data.finalFlag = mOwner->finalFlag();

    // The listeners are in this process and get the whole path; only the file has the reader's limit.
    const std::string appPath = mOwner->getAppPath();
    const std::string summary = "AppPath: " + appPath + ", Category: " + data.categoryIdString +
                                ", Signature: " + data.buildSignature + ", AppVersion: " + data.appVersion;
    // Filled by position, so the order must follow the fields of CrashInfo. The fifth value, the
    // hand-over file's path, starts empty and is set only after a complete write; a listener that
    // finds it empty knows there is no usable file.
    CrashInfo info{data.appVersion,
                   data.categoryIdString,
                   appPath,
                   "Lumora crashed: " + summary,
                   "",
                   data,
                   std::string(mOwner->shareableReport())};
    if (data.writeToFile(reserved)) {
        VYX_LOG_INFO("Serialized data to a temp file [{}] to pass to crash reporter.", std::string(reserved));
        info.crashDataFilePath = reserved;
    }
    VYX_LOG_DEBUG("Crash step hand-over done {} ms after the crash",
                  handler != nullptr ? handler->GetMillisecondsSinceCrash() : 0);
    VYX_LOG_INFO("Calling mExceptionSystem->notifyUser() to engage its ExceptionHandler (crashInfo:  {})",
                 summary);
    mOwner->notifyUser(info);
    VYX_LOG_INFO("ExceptionHandlerClient::Notify() return");
}

// ----- system -----

ExceptionSystem::ExceptionSystem(const std::string& appPath)
    : mClient(this), mAppPath(appPath), mConfigFilePath("configFilePath_unknown"),
      mBootStrapLogFilePath("bootStrapLogFilePath_unknown"),
      mCrashingAppLogFilePath("crashingAppLogFilePath_unknown") {
    mReportFileName = Vey::IO::Path::GetFileName(mAppPath.c_str());
    mHandler.SetReportTypes(Vey::Debug::kReportTypeText | Vey::Debug::kReportTypeMiniDump);
    mHandler.SetReportOptions(0xFFFFFFFFu);
    // Registers the client by address, so the system must stay where it was built; copying is
    // deleted for the class.
    mHandler.AddClient(&mClient, true, 0);
    mHandler.SetAction(Vey::Debug::kActionContinueSearch, -1);
    mHandler.SetReportWriter(&mReportWriter);
    const std::string logFolder = vyx::foundation::getLogFolderPath("");
    if (logFolder.empty()) {
        // Reports go only into the product's log folder, never to the file system's root or the
        // working folder.
        VYX_LOG_ERROR("No log folder: crashes of this process are not written to disk.");
        // Takes back the report types set above. The client stays registered, so crash events can
        // still reach Notify.
        mHandler.SetReportTypes(0);
    } else if (!Vey::Debug::Platform::OpenCrashFolder(logFolder.c_str())) {
        // Resolved now or never: at crash time the path is not looked up again.
        VYX_LOG_ERROR("Log folder cannot be opened safely: crashes of this process are not written to disk.");
        mHandler.SetReportTypes(0);
    }
    mHandler.SetReportDirectory(logFolder.c_str());
    mHandler.SetReportPath((mReportFileName + ".txt").c_str());
}

// The client is detached first because members are destroyed in reverse order: mClient goes before
// mHandler, which would otherwise hold a pointer to a dead client.
ExceptionSystem::~ExceptionSystem() {
    mHandler.AddClient(&mClient, false, 0);
}

ExceptionSystem* ExceptionSystem::create(const std::string& appPath) {
    Vey::Allocator::ICoreAllocator* allocator = Vey::Allocator::GetDefaultAllocator();
    if (allocator != nullptr) {
        void* memory = allocator->Alloc(sizeof(ExceptionSystem), "ExceptionSystem", 1, 64, 0);
        if (memory != nullptr) {
            auto* system = new (memory) ExceptionSystem(appPath);
            // Set after construction, since the constructor's default would overwrite it; destroy
            // depends on it to choose the matching release.
            system->mFromAllocator = true;
            return system;
        }
    }
    return new ExceptionSystem(appPath);
}

void ExceptionSystem::destroy(ExceptionSystem* system) {
    if (system == nullptr) {
        return;
    }
    // The flag lies inside the object, so it is read before the destructor runs. The allocator is
    // looked up anew here, so the one used in create must still be the default.
    if (system->mFromAllocator) {
        Vey::Allocator::ICoreAllocator* allocator = Vey::Allocator::GetDefaultAllocator();
        system->~ExceptionSystem();
        if (allocator != nullptr) {
            allocator->Free(system, sizeof(ExceptionSystem));
        }
        return;
    }
    delete system;
}

int32_t ExceptionSystem::addCrashListener(CrashListener callback) {
    Vey::Thread::LockGuard lock(mListenerLock);
    // fetch_add returns the old value, so the first id is 1 and 0 is never the first listener's
    // id. Taking the number under the list's lock keeps ids ascending within the list.
    const int32_t id = gNextListenerId.fetch_add(1) + 1;
    mListeners.push_back(Listener{std::move(callback), id});
    return id;
}

void ExceptionSystem::setCrashingAppLogFilePath(const std::string& path) {
    Vey::Thread::LockGuard lock(mPathLock);
    if (&path != &mCrashingAppLogFilePath) {
        mCrashingAppLogFilePath = path;
    }
}

// Returns a copy, as a reference would be read after the lock is released while another thread may
// be setting the path.
std::string ExceptionSystem::crashingAppLogFilePath() const {
    Vey::Thread::LockGuard lock(mPathLock);
    return mCrashingAppLogFilePath;
}

// Calls the listeners one after another on the calling thread, in the order they were added. They
// run on a copy of the list without the lock, so a callback may add a listener; that one is first
// called at the next notification. Each callback takes its own copy of the info, so its changes do
// not reach the next.
void ExceptionSystem::notifyUser(CrashInfo info) {
    std::vector<Listener> listeners;
    {
        Vey::Thread::LockGuard lock(mListenerLock);
        listeners = mListeners;
    }
    for (const Listener& listener : listeners) {
        if (listener.callback) {
            listener.callback(info);
        }
    }
}

} // namespace vyx::services::exception
