#pragma once

// The framework's crash capture as one object: the process exception handler configured to write
// a text report and a minidump into the log folder, then the hand-over file for the crash
// reporter and the crash listeners.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread/ThreadAnnotations.h"
#include "crash/handler/ExceptionHandler.h"
#include "crash/handler/ReportWriter.h"
#include "crash/system/CrashReporterData.h"

namespace vyx::services::exception {

class ExceptionSystem;

struct CrashInfo {
    std::string appVersion;
    std::string categoryIdString;
    std::string crashingAppPath;
    std::string message;
    std::string crashDataFilePath;
    // What the hand-over file holds, and the text report without the process's memory, both as
    // this process holds them: what another user is given is built from these, never from files
    // that may have been replaced meanwhile.
    crashReporterData handOver;
    std::string shareableReport;
};

using CrashListener = std::function<void(CrashInfo)>;

class ExceptionHandler : public Vey::Debug::ExceptionHandler {
public:
    ExceptionHandler() = default;
    ~ExceptionHandler() override;
};

class ExceptionHandlerClient : public Vey::Debug::ExceptionHandlerClient {
public:
    explicit ExceptionHandlerClient(ExceptionSystem* owner) : mOwner(owner) {}
    ~ExceptionHandlerClient() override;

    void Notify(Vey::Debug::ExceptionHandler* handler, int eventId) override;
    void OnCrashPhase(Vey::Debug::ExceptionHandler* handler, Vey::Debug::CrashPhase phase,
                      const Vey::Debug::CrashPhaseTiming& timing, const char* detail) override;
    void getCategoryIdString(Vey::Debug::ExceptionHandler* handler, std::string& out) const;
    static bool isProductionEnvironment();

private:
    ExceptionSystem* mOwner;
};

class ExceptionReportWriter : public Vey::Debug::ReportWriter {
public:
    ExceptionReportWriter() = default;
    ~ExceptionReportWriter() override;
    bool WriteModuleList() override;
};

// Crash capture sits below the application shell, so the shell hands these in.
// The environment name is the setting "app.environment"; without a source it is empty.
void setEnvironmentNameSource(std::function<std::string()> source);
// The program's full version text; without one the built-in version is used.
void setFullVersionSource(std::function<std::string()> source);
std::string crashEnvironmentName();
std::string crashFullVersion();

// The crash category: the lowest byte of the FNV-1a hash of the call stack's module file names,
// a dash and the last four hexadecimal digits of the exception address ("3F-1A2B").
std::string categoryIdFor(const std::string& moduleList, uint64_t exceptionAddress);

// True when the two program names are the same once case and a trailing ".exe" are ignored.
bool sameProgramName(const std::string& pathOrName, const std::string& programName);

class ExceptionSystem {
public:
    explicit ExceptionSystem(const std::string& appPath);
    ExceptionSystem(const ExceptionSystem&) = delete;
    ExceptionSystem& operator=(const ExceptionSystem&) = delete;
    ~ExceptionSystem();

    // Made from the process default allocator ("ExceptionSystem", flags 1, alignment 64) when one
    // is published, else from the heap; destroy returns it the same way.
    static ExceptionSystem* create(const std::string& appPath);
    static void destroy(ExceptionSystem* system);

    int32_t addCrashListener(CrashListener callback);
    void setCrashingAppLogFilePath(const std::string& path);
    std::string getAppPath() const { return mAppPath; }
    void notifyUser(CrashInfo info);

    // Accessors for the handler's client.
    const std::string& configFilePath() const { return mConfigFilePath; }
    const std::string& bootStrapLogFilePath() const { return mBootStrapLogFilePath; }
    std::string crashingAppLogFilePath() const;
    bool finalFlag() const { return mFinalFlag; }
    ExceptionHandler& handler() { return mHandler; }
    std::string_view shareableReport() const { return mReportWriter.GetShareableText(); }

private:
    struct Listener {
        CrashListener callback;
        int32_t id;
    };

    Vey::Thread::StdMutex mListenerLock;
    std::vector<Listener> mListeners VEY_GUARDED_BY(mListenerLock);
    ExceptionHandler mHandler;
    ExceptionHandlerClient mClient;
    ExceptionReportWriter mReportWriter;
    std::string mAppPath;
    std::string mReportFileName;
    std::string mConfigFilePath;
    std::string mBootStrapLogFilePath;
    mutable Vey::Thread::StdMutex mPathLock;
    std::string mCrashingAppLogFilePath VEY_GUARDED_BY(mPathLock);
    bool mFinalFlag = false;
    bool mFromAllocator = false;
};

} // namespace vyx::services::exception
