#pragma once

// The report manager: builds the record of a crash, assert, desync, server error or session,
// lets the kind's generator write the documents, keeps them under the size limit, writes local
// copies and hands the report to the kind's uploader under an upload rate limit.

#include <cstdint>
#include <deque>
#include <memory>

#include "base/thread/Mutex.h"
#include "crashreporter/kelvry/KelvryAlloc.h"
#include "crashreporter/kelvry/KelvryConfig.h"
#include "crashreporter/kelvry/ReportData.h"
#include "crashreporter/kelvry/ReportGenerator.h"
#include "crashreporter/kelvry/ReportNetwork.h"
#include "crashreporter/kelvry/ReportUploader.h"

namespace Vey::Kelvry {

inline constexpr int32_t kPendingRingSize = 10;
inline constexpr int32_t kRateWindowMs = 60000;

// The SDK binding and the service addresses the program plugs in; without a network nothing is
// posted and every due post reports a failure to the result callback.
struct KelvryEnvironment {
    IReportNetwork* network = nullptr;
    ReportServiceAddresses addresses;
};

// The report being processed and the permanent crash uploader.
class Reporter {
public:
    virtual ~Reporter() = default;

    BugData* mRecord = nullptr;
    ReportGenerator* mGenerator = nullptr;
    ReportUploader* mUploader = nullptr;
    AllocPtr<CrashReportUploader> mCrashUploader;
    KelvryConfig* mConfig = nullptr;
    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    std::deque<uint32_t> mUploadTimes; // millisecond ticks of the uploads of the last minute
};

// A text copied into a pending entry, cut to its size; null stays null.
template <int32_t N>
struct TextCopy {
    char text[N] = {};
    bool present = false;
    void set(const char* source);
    const char* get() const { return present ? text : nullptr; }
};

struct PendingCrash {
    int32_t callerValue = 0;
    TextCopy<1024> contextData;
    TextCopy<256> categoryId;
    ScreenshotImage image;
    AllocBlock attachment;
    int32_t attachmentSize = 0;
    void* stack[kMaxStackDepth] = {};
    int32_t stackCount = 0;
    void* absoluteStack[kMaxStackDepth] = {};
    int32_t absoluteStackCount = 0;
    ImageSource source;
};

struct PendingDesync {
    TextCopy<256> categoryId;
    TextCopy<256> desyncId;
    TextCopy<1024> desyncData;
    int32_t group = 0;
    ScreenshotImage image;
    ImageSource source;
};

struct PendingServerError {
    TextCopy<256> categoryId;
    TextCopy<256> serverName;
    TextCopy<256> serverType;
    TextCopy<1024> contextData;
    ScreenshotImage image;
    int32_t errorCode = -1;
    TextCopy<256> errorText;
};

struct PendingSession {
    int32_t sessionType = -1;
    bool hasServerInfo = false;
    TextCopy<256> serverType;
    TextCopy<256> serverName;
    TextCopy<1024> contextData;
};

struct PendingAssert {
    AllocPtr<RawBuffer> buffer;
};

// Reports that arrived while the manager was busy, oldest first.
template <class Entry>
class PendingRing {
public:
    // False when the ring is full and overwriting is off (the report is dropped).
    bool push(Entry&& entry, bool overwriteOldest);
    bool pop(Entry& out);
    bool empty() const { return mRead == -1; }
    int32_t count() const;

private:
    Entry mEntries[kPendingRingSize];
    bool mUsed[kPendingRingSize] = {};
    int32_t mRead = -1;
    int32_t mWrite = -1;
};

class KelvryMgrBase {
public:
    KelvryMgrBase(const KelvryConfig& config, const KelvryEnvironment& environment);
    virtual ~KelvryMgrBase();
    KelvryMgrBase(const KelvryMgrBase&) = delete;
    KelvryMgrBase& operator=(const KelvryMgrBase&) = delete;

    virtual void reportSession(int32_t sessionType, const ServerInfo* serverInfo, const char* contextData);
    virtual void reportSession(int32_t sessionType, const ServerInfo* serverInfo);
    virtual void reportCrash(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                             const char* categoryId) = 0;
    virtual void reportCrash(CrashData& record);
    virtual void reportDesync(const char* categoryId, const char* desyncId, const char* desyncData,
                              int32_t group) = 0;
    virtual void reportDesync(DesyncData& record);
    virtual void reportServerError(const char* categoryId, const char* serverName, const char* serverType,
                                   const char* errorText, const char* contextData,
                                   const ScreenshotImage* image);
    virtual void reportServerError(const char* categoryId, const char* serverName, const char* serverType,
                                   int32_t errorCode, const char* contextData, const ScreenshotImage* image);
    virtual void reportAssert(AssertData* record);
    virtual void reportAssert(const char* categoryId, const char* condition, const char* message,
                              const char* function, const char* file, int32_t line);
    virtual void sendReportFile(const char* path);
    virtual void sendEventFile(const char* path);
    // At least 25 characters.
    virtual void createSessionId(char* out);
    virtual void beginImageCapture() {}
    virtual void beginImageCapture(AssertData* /*record*/) {}
    virtual void endImageCapture() {}
    virtual void endImageCapture(AssertData* /*record*/) {}
    virtual void captureCallstack(CrashData& /*record*/) {}

    // The periodic update: drives a running asynchronous upload, returns the manager to idle when
    // it is over and then sends the reports waiting in the pending rings.
    void update();

    ReportKind busyState() const;
    bool isOptedIn() const { return mConfig.isOptedIn(); }
    void setOptIn(bool optIn) { mConfig.setOptIn(optIn); }
    const KelvryConfig& config() const { return mConfig; }
    int32_t pendingCount(ReportKind kind) const;

protected:
    class Lock {
    public:
        explicit Lock(const KelvryMgrBase& manager);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Vey::Thread::Mutex* mMutex;
    };

    void fillDefaults(BugData& record) const;
    void generateAndSubmit(BugData& record, ReportGenerator& generator);
    // Size of the report document without context data plus the context length.
    int32_t measure(BugData& record, ReportGenerator& generator);
    void writeLocalCopies(BugData& record, ReportGenerator& generator);
    void rateLimitedSubmit();
    void finishAsync();
    void drainPending();
    void runAsyncKind(BugData& record, ReportGenerator& generator, ReportKind kind,
                      AllocPtr<ReportUploader> uploader, bool imageHooks);

    KelvryConfig mConfig;
    UploadEnvironment mEnvironment;
    Reporter mReporter;
    ReportKind mBusy = ReportKind::kIdle;
    PendingRing<PendingCrash> mCrashRing;
    PendingRing<PendingDesync> mDesyncRing;
    PendingRing<PendingServerError> mServerRing;
    PendingRing<PendingSession> mSessionRing;
    PendingRing<PendingAssert> mAssertRing;
    AllocPtr<Vey::Thread::Mutex> mMutex;
    AllocPtr<ReportUploader> mCurrentUploader;
    BugData mFileRecord;
    CrashReportGenerator mCrashGenerator;
    AssertReportGenerator mAssertGenerator;
    DesyncReportGenerator mDesyncGenerator;
    ServerReportGenerator mServerGenerator;
    SessionReportGenerator mSessionGenerator;
    int32_t mDrainDepth = 0;
};

class KelvryMgr : public KelvryMgrBase {
public:
    KelvryMgr(const KelvryConfig& config, const KelvryEnvironment& environment = KelvryEnvironment());
    ~KelvryMgr() override = default;

    using KelvryMgrBase::beginImageCapture;
    using KelvryMgrBase::endImageCapture;
    using KelvryMgrBase::reportCrash;
    using KelvryMgrBase::reportDesync;

    void reportCrash(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                     const char* categoryId) override;
    void reportDesync(const char* categoryId, const char* desyncId, const char* desyncData,
                      int32_t group) override;
    void beginImageCapture() override;
    void beginImageCapture(AssertData* record) override;
    void endImageCapture() override;
    void endImageCapture(AssertData* record) override;
    void captureCallstack(CrashData& record) override;

    // An 11-type graphics source (device, device context, swap chain).
    virtual void reportCrash(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                             void* swapChain, void* device, void* deviceContext, const char* categoryId);
    // A 12-type graphics source (swap chain, back-buffer index, device).
    virtual void reportCrash(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                             void* swapChain, int32_t backBufferIndex, void* device, const char* categoryId);
    virtual void reportCrash(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                             const ScreenshotImage* image, const char* categoryId);
    virtual void reportCrash(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                             const ScreenshotImage* image, const void* attachment, int32_t attachmentSize,
                             const char* categoryId);
    virtual void reportDesync(const char* categoryId, const char* desyncId, const char* desyncData,
                              void* swapChain, void* device, void* deviceContext, int32_t group);
    virtual void reportDesync(const char* categoryId, const char* desyncId, const char* desyncData,
                              void* swapChain, int32_t backBufferIndex, void* device, int32_t group);
    virtual void reportDesync(const char* categoryId, const char* desyncId, const char* desyncData,
                              const ScreenshotImage* image, int32_t group);

    bool hasCaptured() const { return mCaptured; }

private:
    void capture(BugData& record);

    bool mCaptured = false;
    ImageSource mDefaultSource = ImageSource::ofType(ImageSourceType::kDirect3D12);
};

// The process-wide session id (empty until the first manager is made) and the next sequence number.
const char* CurrentSessionId();
int32_t NextSequenceNumber();

} // namespace Vey::Kelvry
