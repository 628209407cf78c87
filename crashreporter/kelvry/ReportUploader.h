#pragma once

// The uploaders: they post a finished report document to the report service and, when enabled,
// the event document to the telemetry endpoint, and hand the outcome of every post to the
// configuration's result callback.

#include <cstdint>
#include <memory>

#include "crashreporter/kelvry/KelvryAlloc.h"
#include "crashreporter/kelvry/KelvryConfig.h"
#include "crashreporter/kelvry/ReportData.h"
#include "crashreporter/kelvry/ReportGenerator.h"
#include "crashreporter/kelvry/ReportNetwork.h"
#include "crashreporter/kelvry/ReportWriter.h"

namespace Vey::Kelvry {

struct ReportResult {
    uint8_t isEvent = 0;
    int32_t statusCode = -1;
    char response[512] = {};
    int32_t kind = 0;
};

inline constexpr int32_t kPostBufferSize = 524288;
inline constexpr int32_t kUrlCapacity = 512;
// A request that is neither complete nor failed after this long is given up: the client's own
// time-out counts inactivity, this bounds the whole exchange of a blocking upload.
inline constexpr int32_t kMaxBlockingExchangeMs = 120000;

// What an upload needs besides its record: the SDK and the service addresses.
struct UploadEnvironment {
    Vey::Allocator::ICoreAllocator* allocator = nullptr;
    IReportNetwork* network = nullptr;
    ReportServiceAddresses addresses;
};

// Streams a body whose context text belongs at a position inside it, escaping the context on the
// fly instead of copying it into the body.
class BodySender {
public:
    void reset(const char* body, int32_t bodyLength, int32_t contextOffset, const char* contextText,
               int32_t contextEscapedLength);
    int32_t total() const { return mBodyLength + mContextLength; }
    int32_t sent() const { return mBodySent + mContextSent; }
    bool finished() const { return sent() >= total(); }
    // Sends the next piece; the bytes taken, or the client's negative code.
    [[nodiscard]] int32_t sendNext(IReportHttpClient& client);

private:
    const char* mBody = nullptr;
    int32_t mBodyLength = 0;
    int32_t mBodySent = 0;
    int32_t mContextOffset = -1;
    const char* mContext = nullptr;
    size_t mContextSourceLength = 0;
    size_t mContextSourceUsed = 0;
    int32_t mContextLength = 0;
    int32_t mContextSent = 0;
    char mChunk[4096] = {};
    int32_t mChunkLength = 0;
    int32_t mChunkUsed = 0;
};

class ReportUploader {
public:
    ReportUploader(const UploadEnvironment& environment, ReportKind kind, bool withBuffers);
    virtual ~ReportUploader();
    ReportUploader(const ReportUploader&) = delete;
    ReportUploader& operator=(const ReportUploader&) = delete;

    virtual void upload(BugData* record, ReportGenerator* generator, const KelvryConfig* config) = 0;
    // True when finished.
    virtual bool poll() { return true; }
    // True while sending went well.
    virtual bool continueSending() { return false; }

protected:
    void startNetwork(const KelvryConfig& config);
    [[nodiscard]] bool reportUrl(const KelvryConfig& config, const char* path);
    [[nodiscard]] bool eventUrl(const KelvryConfig& config);
    void buildReportBody(BugData& record, ReportGenerator& generator, const KelvryConfig& config);
    void buildEventBody(BugData& record, ReportGenerator& generator, const KelvryConfig& config);
    void eventHeaders(const KelvryConfig& config, char (&out)[1024]) const;
    // The outcome of one post; a null client reports a post that could not be made.
    void notify(bool isEvent, const IReportHttpClient* client);
    void pump(IReportHttpClient& client, int32_t milliseconds);
    // Pumps until the client is done or the exchange bound passes; false when given up.
    bool pumpUntilDone(IReportHttpClient& client, int32_t pumpMilliseconds);
    void drain(IReportHttpClient& client);
    std::unique_ptr<IReportHttpClient> makeClient(int32_t bufferSize, int32_t timeoutMs, const char* headers);

    UploadEnvironment mEnvironment;
    ReportKind mKind;
    bool mStartedNetwork = false;
    AllocBlock mReportBuffer;
    const char* mReportBody = nullptr;
    int32_t mReportLength = 0;
    char mReportUrl[kUrlCapacity] = {};
    AllocBlock mEventBuffer;
    const char* mEventBody = nullptr;
    int32_t mEventLength = 0;
    char mEventUrl[kUrlCapacity] = {};
    char mScratch[4100] = {};
    ResultCallback mCallback = nullptr;
    void* mUserData = nullptr;
};

// Crash reports: the whole exchange inside upload.
class CrashReportUploader final : public ReportUploader {
public:
    explicit CrashReportUploader(const UploadEnvironment& environment)
        : ReportUploader(environment, ReportKind::kCrash, true) {}
    void upload(BugData* record, ReportGenerator* generator, const KelvryConfig* config) override;
    bool poll() override { return true; }
    bool continueSending() override { return false; }

private:
    void sendBlocking(bool isEvent, const char* url, const char* body, int32_t length, int32_t contextOffset,
                      const char* contextText, int32_t contextLength, const char* headers);
    BodySender mSender;
};

// Asserts post the finished document the generator left in its raw buffer.
class AssertReportUploader final : public ReportUploader {
public:
    AssertReportUploader(const UploadEnvironment& environment, bool asynchronous)
        : ReportUploader(environment, ReportKind::kAssert, false), mAsynchronous(asynchronous) {}
    void upload(BugData* record, ReportGenerator* generator, const KelvryConfig* config) override;
    bool poll() override;
    bool continueSending() override;

private:
    void finishClient();
    bool mAsynchronous;
    AllocPtr<RawBuffer> mBuffer;
    std::unique_ptr<IReportHttpClient> mClient;
    int32_t mSent = 0;
};

// Desync, server-error and session reports: upload starts the posts; continue and poll finish them.
class AsyncReportUploader : public ReportUploader {
public:
    AsyncReportUploader(const UploadEnvironment& environment, ReportKind kind, const char* path)
        : ReportUploader(environment, kind, true), mPath(path) {}
    void upload(BugData* record, ReportGenerator* generator, const KelvryConfig* config) override;
    bool poll() override;
    bool continueSending() override;

private:
    const char* mPath;
    AllocBlock mContextCopy;
    std::unique_ptr<IReportHttpClient> mReportClient;
    BodySender mReportSender;
    bool mReportPending = false;
    std::unique_ptr<IReportHttpClient> mEventClient;
    int32_t mEventSent = 0;
    bool mEventPending = false;
};

class DesyncReportUploader final : public AsyncReportUploader {
public:
    explicit DesyncReportUploader(const UploadEnvironment& environment)
        : AsyncReportUploader(environment, ReportKind::kDesync, "submit") {}
};
class ServerReportUploader final : public AsyncReportUploader {
public:
    explicit ServerReportUploader(const UploadEnvironment& environment)
        : AsyncReportUploader(environment, ReportKind::kServerError, "submit") {}
};
class SessionReportUploader final : public AsyncReportUploader {
public:
    explicit SessionReportUploader(const UploadEnvironment& environment)
        : AsyncReportUploader(environment, ReportKind::kSession, "session") {}
};

enum class FileReportMode : int32_t { kReports = 0, kEvents = 1 };

// Replays a file of documents, one per line, one post per line.
class FileReportUploader final : public ReportUploader {
public:
    FileReportUploader(const UploadEnvironment& environment, const char* path, FileReportMode mode);
    void upload(BugData* record, ReportGenerator* generator, const KelvryConfig* config) override;
    bool poll() override;
    bool continueSending() override;

private:
    // Reads the next document line; over-long lines are skipped whole and reported as failed.
    bool readLine();
    void postLine();

    ReportFileReader mReader;
    FileReportMode mMode;
    const KelvryConfig* mConfig = nullptr;
    AllocBlock mLine;
    int32_t mLineLength = 0;
    int32_t mSent = 0;
    bool mLineRead = false;
    bool mPosting = false;
    std::unique_ptr<IReportHttpClient> mClient;
};

} // namespace Vey::Kelvry
