/*
 * Posts report and event documents over HTTP and hands each outcome to the configured callback.
 * The crash path blocks until its exchanges end or time out, the assert path can block or run in
 * steps, and the others start in upload and advance through continueSending, which feeds body
 * bytes, and poll, which watches for the response. Documents are written into buffers owned by the
 * uploader, and context text is spliced in while sending, escaped chunk by chunk. Clients, buffers
 * and pending flags carry the state between calls, so an uploader must outlive the posts it has
 * started.
 */
#include "crashreporter/kelvry/ReportUploader.h"

#include <chrono>
#include <cstring>

#include "base/stdc/StdCPrintf.h"
#include "crashreporter/kelvry/ReportText.h"
#include "netsdk/platform/netlib.h"

namespace Vey::Kelvry {

namespace {

constexpr int32_t kCrashTimeoutMs = 10000;
constexpr int32_t kAsyncTimeoutMs = 25000;
constexpr int32_t kDebugLevel = 2;
// Length of one pump between steps of a blocking exchange. Larger values give the connection more
// updates per step but slow down the sending of each piece.
constexpr int32_t kCrashPumpMs = 100;
constexpr int32_t kAssertPumpMs = 10;

using SteadyClock = std::chrono::steady_clock;

int64_t elapsedMs(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Stops at maximum without reading the byte there, so text without a terminator is handled up to
// the limit.
size_t boundedLength(const char* text, size_t maximum) {
    size_t length = 0;
    while (length < maximum && text[length] != '\0') {
        ++length;
    }
    return length;
}

} // namespace

// ---- body sender ----

void BodySender::reset(const char* body, int32_t bodyLength, int32_t contextOffset, const char* contextText,
                       int32_t contextEscapedLength) {
    mBody = body;
    mBodyLength = body != nullptr && bodyLength > 0 ? bodyLength : 0;
    mBodySent = 0;
    // Context takes part only when there is text, a positive escaped length and an offset within
    // the body. An offset equal to the body length is allowed and puts the context at the very
    // end.
    const bool withContext = contextText != nullptr && contextEscapedLength > 0 && contextOffset >= 0 &&
                             contextOffset <= mBodyLength;
    // With -1 here sendNext skips both context stages and sends the body in one run.
    mContextOffset = withContext ? contextOffset : -1;
    mContext = withContext ? contextText : nullptr;
    // This counts raw bytes, while mContextLength counts escaped ones: the text "a<b" has 3 raw
    // bytes but 6 escaped bytes in XML.
    mContextSourceLength = withContext ? boundedLength(contextText, kMaxContextLength) : 0;
    mContextSourceUsed = 0;
    mContextLength = withContext ? contextEscapedLength : 0;
    mContextSent = 0;
    mChunkLength = 0;
    mChunkUsed = 0;
}

// Sends from one of three stages per call: body up to the offset, escaped context, rest of the
// body. With a body of 1000, an offset of 400 and 50 context bytes, the order is 400, 50, 600.
// Returns the client's count, so 0 means try again later and a negative code means failure;
// neither moves the position.
int32_t BodySender::sendNext(IReportHttpClient& client) {
    if (mContextOffset >= 0 && mBodySent < mContextOffset) {
        const int32_t n = client.send(mBody + mBodySent, mContextOffset - mBodySent);
        mBodySent += n > 0 ? n : 0;
        return n;
    }
    if (mContextOffset >= 0 && mBodySent == mContextOffset && mContextSent < mContextLength) {
        // A new chunk is escaped only once the last one has gone out completely, since the client
        // may take just part of it. Escaping again earlier would drop the unsent rest.
        if (mChunkUsed == mChunkLength) {
            size_t consumed = 0;
            mChunkLength = static_cast<int32_t>(EscapeChunk(TextEscape::kXml, mContext + mContextSourceUsed,
                                                            mContextSourceLength - mContextSourceUsed,
                                                            &consumed, mChunk, sizeof(mChunk)));
            mContextSourceUsed += consumed;
            mChunkUsed = 0;
            if (mChunkLength == 0) {
                // The text changed under us: send nothing more of it.
                mContextLength = mContextSent;
                // Raising no error here lets the next call go on with the rest of the body,
                // because the context now counts as sent.
                return 0;
            }
        }
        const int32_t n = client.send(mChunk + mChunkUsed, mChunkLength - mChunkUsed);
        if (n > 0) {
            mChunkUsed += n;
            // Progress is counted in escaped bytes, the same unit as the length given to reset;
            // raw progress was already recorded when the chunk was filled.
            mContextSent += n;
        }
        return n;
    }
    const int32_t n = client.send(mBody + mBodySent, mBodyLength - mBodySent);
    mBodySent += n > 0 ? n : 0;
    return n;
}

// ---- base ----

ReportUploader::ReportUploader(const UploadEnvironment& environment, ReportKind kind, bool withBuffers)
    : mEnvironment(environment), mKind(kind) {
    // Without buffers the build methods produce no document, which suits an uploader that gets its
    // finished document from elsewhere. A failed allocation leaves the same state and does not
    // stop construction.
    if (withBuffers) {
        mReportBuffer = AllocBlock(environment.allocator, kPostBufferSize, "Vey::Kelvry::PostDataBuffer");
        mEventBuffer = AllocBlock(environment.allocator, kPostBufferSize, "Vey::Kelvry::SkellPostDataBuffer");
        if (mReportBuffer.data() != nullptr) {
            std::memset(mReportBuffer.data(), 0, kPostBufferSize);
        }
        if (mEventBuffer.data() != nullptr) {
            std::memset(mEventBuffer.data(), 0, kPostBufferSize);
        }
    }
}

ReportUploader::~ReportUploader() {
    // Only a manager that this uploader started is shut down; one that was already open belongs to
    // someone else and keeps running.
    if (mStartedNetwork && mEnvironment.network != nullptr) {
        mEnvironment.network->shutdown();
    }
}

void ReportUploader::startNetwork(const KelvryConfig& config) {
    IReportNetwork* network = mEnvironment.network;
    // An open manager is used as it is, and mStartedNetwork stays unchanged so that the destructor
    // leaves it open.
    if (network == nullptr || network->isOpen()) {
        return;
    }
    char parameters[256];
    const char* name =
        config.mpTitleId != nullptr && config.mpTitleId[0] != '\0' ? config.mpTitleId : "Kelvry";
    Vey::StdC::Snprintf(parameters, sizeof(parameters), "-delaySEMD -servicename=%s", name);
    // A failed start shows up as a failed post.
    if (network->startup(parameters) == 0) {
        mStartedNetwork = true;
    }
}

bool ReportUploader::reportUrl(const KelvryConfig& config, const char* path) {
    // Modes 0 and 1 have their own addresses; any other value, negative ones included, falls to
    // the third entry and cannot index outside the array.
    const int index = config.mMode == 0 ? 0 : config.mMode == 1 ? 1 : 2;
    const char* base = mEnvironment.addresses.reportBase[index];
    // Cleared first, so that an early return leaves an empty URL and not the one of an earlier
    // upload.
    mReportUrl[0] = '\0';
    if (base == nullptr || base[0] == '\0') {
        return false;
    }
    const int32_t needed = Vey::StdC::Snprintf(mReportUrl, sizeof(mReportUrl), "%s/%s/", base, path);
    // Snprintf reports the length the full text needs, so a result equal to the buffer size
    // already means that the terminator displaced a character. A cut URL is refused, as it would
    // name another target.
    return needed > 0 && needed < static_cast<int32_t>(sizeof(mReportUrl));
}

bool ReportUploader::eventUrl(const KelvryConfig& config) {
    // Modes 0 and 1 share the first telemetry address here, unlike the report addresses, where
    // each has its own.
    const char* base = mEnvironment.addresses.telemetry[config.mMode == 0 || config.mMode == 1 ? 0 : 1];
    mEventUrl[0] = '\0';
    if (base == nullptr || base[0] == '\0') {
        return false;
    }
    const int32_t needed = Vey::StdC::Snprintf(mEventUrl, sizeof(mEventUrl), "%s", base);
    return needed > 0 && needed < static_cast<int32_t>(sizeof(mEventUrl));
}

void ReportUploader::buildReportBody(BugData& record, ReportGenerator& generator,
                                     const KelvryConfig& config) {
    // Pointer and length are cleared before the buffer check, so a missing buffer yields an empty
    // document and not a stale one.
    mReportBody = nullptr;
    mReportLength = 0;
    if (mReportBuffer.data() == nullptr) {
        return;
    }
    std::memset(mReportBuffer.data(), 0, kPostBufferSize);
    ReportMemoryWriter writer(mReportBuffer.data(), kPostBufferSize);
    // A refused write ends the document; what was written is sent.
    (void)generator.writeReport(writer, record, config, false);
    // The body is the buffer itself, not a copy. The generator's context position can therefore be
    // turned into an offset by subtracting mReportBody, as long as no other document is built in
    // between.
    mReportBody = mReportBuffer.data();
    mReportLength = writer.size();
}

void ReportUploader::buildEventBody(BugData& record, ReportGenerator& generator, const KelvryConfig& config) {
    mEventBody = nullptr;
    mEventLength = 0;
    if (mEventBuffer.data() == nullptr) {
        return;
    }
    std::memset(mEventBuffer.data(), 0, kPostBufferSize);
    ReportMemoryWriter writer(mEventBuffer.data(), kPostBufferSize);
    (void)generator.writeEvent(writer, record, config);
    // The event stays in its own buffer, so that building it does not overwrite a report body that
    // is still being sent.
    mEventBody = mEventBuffer.data();
    mEventLength = writer.size();
}

void ReportUploader::eventHeaders(const KelvryConfig& config, char (&out)[1024]) const {
    // Header values come from the configuration; a control character there could add header lines.
    const auto clean = [](const char* in, char* buffer, size_t size) {
        size_t i = 0;
        // Stopping at i + 1 < size keeps one byte for the terminator; longer values are cut. A
        // null value gives an empty string.
        for (; in != nullptr && in[i] != '\0' && i + 1 < size; ++i) {
            const auto c = static_cast<unsigned char>(in[i]);
            // The quote is replaced too, because the values stand between quotes: AB"C becomes AB
            // C.
            buffer[i] = c < 0x20 || c == 0x7F || c == '"' ? ' ' : in[i];
        }
        buffer[i] = '\0';
        return buffer;
    };
    // Each value needs its own buffer, since both cleaned strings are in use during the one
    // Snprintf call below.
    char titleId[256];
    char releaseType[64];
    Vey::StdC::Snprintf(out, sizeof(out),
                        "Content-Type: application/json; charset=UTF-8\r\n"
                        "x-vey-game-id:\"%s\"\r\n"
                        "x-vey-game-id-type:\"kvsku\"\r\n"
                        "x-vey-taxv:\"2.0\"\r\n"
                        "x-vey-env:\"%s\"\r\n",
                        clean(config.mpTitleId, titleId, sizeof(titleId)),
                        clean(config.mReleaseType, releaseType, sizeof(releaseType)));
}

void ReportUploader::notify(bool isEvent, const IReportHttpClient* client) {
    if (mCallback == nullptr) {
        return;
    }
    // Without a client, the status code and response keep the initial values of ReportResult. The
    // callback gets a pointer to this local, so the result is valid only during the call.
    ReportResult result;
    result.isEvent = isEvent ? 1 : 0;
    result.kind = static_cast<int32_t>(mKind);
    if (client != nullptr) {
        result.statusCode = client->statusCode();
        client->body(result.response, sizeof(result.response));
    }
    mCallback(&result, mUserData);
}

void ReportUploader::drain(IReportHttpClient& client) {
    // Reads until nothing is waiting or the response has ended. The bytes are dropped; notify
    // takes the response text from the client's own body method.
    while (client.receive(mScratch, 1, 4096) > 0) {
    }
}

void ReportUploader::pump(IReportHttpClient& client, int32_t milliseconds) {
    const SteadyClock::time_point start = SteadyClock::now();
    // Two limits end the loop: the number of rounds and the elapsed time. A pump of 100 runs at
    // most 100 rounds, and fewer when the 1 ms sleeps or the updates take longer.
    for (int32_t round = 0; round < milliseconds; ++round) {
        if (mEnvironment.network != nullptr) {
            // The manager is ticked before the client, so that the client's update sees the latest
            // connection state.
            mEnvironment.network->tick();
        }
        client.update();
        (void)client.receive(mScratch, 1, 4096);
        NetLibSleep(1);
        if (elapsedMs(start) >= milliseconds) {
            break;
        }
    }
}

bool ReportUploader::pumpUntilDone(IReportHttpClient& client, int32_t pumpMilliseconds) {
    const SteadyClock::time_point start = SteadyClock::now();
    while (client.done() == HttpDone::kPending) {
        // The limit is checked between pumps, so the wait can overrun it by about one pump. On
        // false the request is still pending, and callers go on to report what the client has.
        if (elapsedMs(start) > kMaxBlockingExchangeMs) {
            return false;
        }
        pump(client, pumpMilliseconds);
    }
    return true;
}

std::unique_ptr<IReportHttpClient> ReportUploader::makeClient(int32_t bufferSize, int32_t timeoutMs,
                                                              const char* headers) {
    if (mEnvironment.network == nullptr) {
        return nullptr;
    }
    std::unique_ptr<IReportHttpClient> client = mEnvironment.network->createClient(bufferSize);
    // A null client is passed on, so each caller has to check for it and report the failed post.
    if (client != nullptr) {
        if (headers != nullptr) {
            client->appendHeaders(headers);
        }
        client->setTimeout(timeoutMs);
        client->setDebugLevel(kDebugLevel);
    }
    return client;
}

// ---- crash ----

void CrashReportUploader::sendBlocking(bool isEvent, const char* url, const char* body, int32_t length,
                                       int32_t contextOffset, const char* contextText, int32_t contextLength,
                                       const char* headers) {
    mSender.reset(body, length, contextOffset, contextText, contextLength);
    // The total covers body and escaped context together. It is announced as the length of the
    // POST, so the sender must deliver exactly that many bytes.
    const int32_t total = mSender.total();
    std::unique_ptr<IReportHttpClient> client = makeClient(total, kCrashTimeoutMs, headers);
    // An empty URL is how upload passes on an address it could not build; the caller still gets an
    // outcome, without a status.
    if (client == nullptr || url[0] == '\0' || length <= 0) {
        notify(isEvent, nullptr);
        return;
    }
    pump(*client, kCrashPumpMs);
    // No body bytes go along with the post, because the sender has to splice in the context;
    // everything follows through sendNext.
    if (client->post(url, nullptr, total) < 0) {
        notify(isEvent, client.get());
        return;
    }
    pump(*client, kCrashPumpMs);
    client->update();
    // Each round pumps before and after the send, since nothing else drives the connection while
    // this call blocks.
    while (!mSender.finished()) {
        pump(*client, kCrashPumpMs);
        const int32_t taken = mSender.sendNext(*client);
        if (taken < 0) {
            break;
        }
        pump(*client, kCrashPumpMs);
        client->update();
        // Taking nothing is normal while the request is pending and the client is full. Once the
        // request is over, no more will be taken, and the loop would otherwise not end.
        if (taken == 0 && client->done() != HttpDone::kPending) {
            break;
        }
    }
    (void)pumpUntilDone(*client, kCrashPumpMs);
    // Reached after success, a failed send and a timeout alike; the status code and response tell
    // them apart.
    notify(isEvent, client.get());
}

void CrashReportUploader::upload(BugData* record, ReportGenerator* generator, const KelvryConfig* config) {
    if (config == nullptr) {
        return;
    }
    startNetwork(*config);
    if (record == nullptr || generator == nullptr) {
        return;
    }
    mCallback = config->mpResultCallback;
    mUserData = config->mpResultUserData;
    if (config->mbSendReport != 0) {
        const bool haveUrl = reportUrl(*config, "submit");
        buildReportBody(*record, *generator, *config);
        // The position is known only after buildReportBody has run the generator, so this order
        // must stay.
        const char* position = generator->contextPosition();
        const char* context = generator->contextText(*record);
        int32_t offset = -1;
        int32_t contextLength = 0;
        // The position must lie within the document just built, the end included. Otherwise the
        // offset stays -1 and the document goes out without context.
        if (position != nullptr && context != nullptr && position >= mReportBody &&
            position <= mReportBody + mReportLength) {
            offset = static_cast<int32_t>(position - mReportBody);
            contextLength = generator->contextLength(*record);
        }
        // The context is passed without a copy, because sendBlocking finishes with it before it
        // returns.
        sendBlocking(false, haveUrl ? mReportUrl : "", mReportBody, mReportLength, offset, context,
                     contextLength, nullptr);
    }
    if (config->mbSendEvent != 0) {
        const bool haveUrl = eventUrl(*config);
        buildEventBody(*record, *generator, *config);
        char headers[1024];
        eventHeaders(*config, headers);
        sendBlocking(true, haveUrl ? mEventUrl : "", mEventBody, mEventLength, -1, nullptr, 0, headers);
    }
    // The bodies are dropped once both exchanges are over; the buffers themselves remain for the
    // next upload.
    mReportBody = nullptr;
    mReportLength = 0;
    mEventBody = nullptr;
    mEventLength = 0;
}

// ---- assert ----

void AssertReportUploader::upload(BugData* /*record*/, ReportGenerator* generator,
                                  const KelvryConfig* config) {
    if (config == nullptr) {
        return;
    }
    startNetwork(*config);
    // The finished document lives in members that only the assert generator has. Any other
    // generator, or a null one, ends the upload without a callback.
    auto* assertGenerator = dynamic_cast<AssertReportGenerator*>(generator);
    if (assertGenerator == nullptr || !assertGenerator->mGenerated || config->mbSendReport == 0) {
        return;
    }
    mCallback = config->mpResultCallback;
    mUserData = config->mpResultUserData;
    const bool haveUrl = reportUrl(*config, "assert");
    // Ownership moves here, so that the document stays alive for an asynchronous post after the
    // generator is gone.
    mBuffer = std::move(assertGenerator->mBuffer);
    const int32_t length = mBuffer != nullptr ? static_cast<int32_t>(mBuffer->size()) : 0;
    // The length check comes first and covers a null buffer, since its length was set to 0; only
    // then is the buffer dereferenced.
    if (!haveUrl || length <= 0 || mBuffer->data() == nullptr) {
        notify(false, nullptr);
        return;
    }
    mClient = makeClient(length + 1024, kAsyncTimeoutMs, nullptr);
    if (mClient == nullptr) {
        notify(false, nullptr);
        return;
    }
    mSent = 0;
    if (mClient->post(mReportUrl, nullptr, length) < 0) {
        finishClient();
        return;
    }
    // In asynchronous mode the call ends with nothing of the body sent: continueSending delivers
    // it and poll reports the outcome.
    if (mAsynchronous) {
        mClient->update();
        return;
    }
    while (mSent < length) {
        pump(*mClient, kAssertPumpMs);
        const int32_t taken = mClient->send(mBuffer->data() + mSent, length - mSent);
        // Zero bytes taken from a pending request means trying again after the next pump; from a
        // finished one it ends the sending.
        if (taken < 0 || (taken == 0 && mClient->done() != HttpDone::kPending)) {
            break;
        }
        mSent += taken;
    }
    (void)pumpUntilDone(*mClient, kAssertPumpMs);
    finishClient();
}

void AssertReportUploader::finishClient() {
    // The outcome is read from the client, so notify has to run before the client is destroyed.
    notify(false, mClient.get());
    mClient.reset();
    if (mBuffer != nullptr) {
        // Frees the document's storage as soon as the post is over and does not wait for the
        // uploader to go.
        mBuffer->release();
    }
}

bool AssertReportUploader::continueSending() {
    if (mClient == nullptr || mBuffer == nullptr) {
        return false;
    }
    const int32_t length = static_cast<int32_t>(mBuffer->size());
    if (mSent < length) {
        const int32_t taken = mClient->send(mBuffer->data() + mSent, length - mSent);
        // A failed send closes the exchange at once. With the client gone, poll then returns true
        // and no second outcome is reported.
        if (taken < 0) {
            finishClient();
            return false;
        }
        mSent += taken;
    }
    // The client is updated even when the whole document has been sent, and true is returned as
    // long as an exchange exists.
    mClient->update();
    return true;
}

bool AssertReportUploader::poll() {
    // True means that nothing is left to wait for, which also holds for blocking mode and before a
    // post has started.
    if (!mAsynchronous || mClient == nullptr) {
        return true;
    }
    if (mClient->done() == HttpDone::kPending) {
        mClient->update();
        drain(*mClient);
        return false;
    }
    finishClient();
    return true;
}

// ---- desync, server error, session ----

void AsyncReportUploader::upload(BugData* record, ReportGenerator* generator, const KelvryConfig* config) {
    if (config == nullptr || record == nullptr || generator == nullptr) {
        return;
    }
    mCallback = config->mpResultCallback;
    mUserData = config->mpResultUserData;
    // Without a running connection manager nothing is posted; the caller still learns of it.
    const bool open = mEnvironment.network != nullptr && mEnvironment.network->isOpen();
    if (config->mbSendReport != 0) {
        const bool haveUrl = reportUrl(*config, mPath);
        buildReportBody(*record, *generator, *config);
        const char* position = generator->contextPosition();
        const char* context = generator->contextText(*record);
        int32_t offset = -1;
        int32_t contextLength = 0;
        if (position != nullptr && context != nullptr && position >= mReportBody &&
            position <= mReportBody + mReportLength) {
            offset = static_cast<int32_t>(position - mReportBody);
            contextLength = generator->contextLength(*record);
        }
        // The record's text lives on the caller's stack; this post outlives the call.
        if (offset >= 0) {
            // The same limit as in BodySender::reset, so the copy holds each byte the sender will
            // read.
            const size_t length = boundedLength(context, kMaxContextLength);
            mContextCopy = AllocBlock(mEnvironment.allocator, static_cast<uint32_t>(length + 1),
                                      "Vey::Kelvry::ContextData");
            if (mContextCopy.data() != nullptr) {
                std::memcpy(mContextCopy.data(), context, length);
                mContextCopy.data()[length] = '\0';
                context = mContextCopy.data();
            } else {
                // Without memory for the copy the report is sent without its context, which is
                // better than losing the report.
                offset = -1;
                contextLength = 0;
            }
        }
        // The sender keeps pointers into the report buffer and the context copy; neither may
        // change until the post is over.
        mReportSender.reset(mReportBody, mReportLength, offset, context, contextLength);
        if (open && haveUrl && mReportSender.total() > 0) {
            mReportClient = makeClient(mReportSender.total(), kAsyncTimeoutMs, nullptr);
        }
        if (mReportClient != nullptr &&
            mReportClient->post(mReportUrl, nullptr, mReportSender.total()) >= 0) {
            // The flag is set only after an accepted post. It tells continueSending and poll that
            // this client still owes the caller an outcome.
            mReportPending = true;
            mReportClient->update();
        } else {
            // Covers both a missing client, reported without a status, and a client whose post was
            // refused.
            notify(false, mReportClient.get());
            mReportClient.reset();
        }
    }
    if (config->mbSendEvent != 0) {
        const bool haveUrl = eventUrl(*config);
        buildEventBody(*record, *generator, *config);
        char headers[1024];
        eventHeaders(*config, headers);
        if (open && haveUrl && mEventLength > 0) {
            mEventClient = makeClient(mEventLength, kAsyncTimeoutMs, headers);
        }
        // An event has no context to splice in, so the post can take its first bytes directly. The
        // -1 sends a missing client down the failure path.
        const int32_t taken =
            mEventClient != nullptr ? mEventClient->post(mEventUrl, mEventBody, mEventLength) : -1;
        if (taken >= 0) {
            // If the post took 300 of 1000 bytes, continueSending goes on at byte 300.
            mEventSent = taken;
            mEventPending = true;
            mEventClient->update();
        } else {
            notify(true, mEventClient.get());
            mEventClient.reset();
        }
    }
}

// Feeds both posts independently and returns true only if body bytes moved. False can mean a full
// client, a failure or nothing left to send, so completion has to be learned from poll.
bool AsyncReportUploader::continueSending() {
    bool progress = false;
    if (mReportClient != nullptr && mReportPending) {
        while (!mReportSender.finished()) {
            const int32_t taken = mReportSender.sendNext(*mReportClient);
            if (taken < 0) {
                // The failed post is over: its outcome goes to the caller now.
                notify(false, mReportClient.get());
                mReportClient.reset();
                // Clearing the flag with the client keeps poll from reporting this post again.
                mReportPending = false;
                break;
            }
            mReportClient->update();
            // The client can take no more for now; the loop is left so that the caller is not held
            // up, and the next call resumes here.
            if (taken == 0) {
                break;
            }
            progress = true;
        }
    }
    if (mEventClient != nullptr && mEventPending) {
        while (mEventSent < mEventLength) {
            const int32_t taken = mEventClient->send(mEventBody + mEventSent, mEventLength - mEventSent);
            if (taken < 0) {
                notify(true, mEventClient.get());
                mEventClient.reset();
                mEventPending = false;
                break;
            }
            mEventClient->update();
            if (taken == 0) {
                break;
            }
            // Counted only after the checks for failure and for zero, so the offset stays at the
            // first unsent byte.
            mEventSent += taken;
            progress = true;
        }
    }
    return progress;
}

// Reports each finished post once and returns true when neither is pending. Response bytes are
// drained while waiting so that they do not pile up in the client.
bool AsyncReportUploader::poll() {
    if (mReportClient != nullptr && mReportPending) {
        if (mReportClient->done() == HttpDone::kPending) {
            mReportClient->update();
            drain(*mReportClient);
        } else {
            // Cleared before the callback runs, so the post already counts as finished by then.
            mReportPending = false;
            notify(false, mReportClient.get());
        }
    }
    if (mEventClient != nullptr && mEventPending) {
        if (mEventClient->done() == HttpDone::kPending) {
            mEventClient->update();
            drain(*mEventClient);
        } else {
            mEventPending = false;
            notify(true, mEventClient.get());
        }
    }
    return !mReportPending && !mEventPending;
}

// ---- report files ----

FileReportUploader::FileReportUploader(const UploadEnvironment& environment, const char* path,
                                       FileReportMode mode)
    : ReportUploader(environment, ReportKind::kReportFile, true), mReader(path), mMode(mode),
      mLine(environment.allocator, kPostBufferSize, "Vey::Kelvry::PostDataBuffer") {}

bool FileReportUploader::readLine() {
    char* line = mLine.data();
    if (line == nullptr) {
        return false;
    }
    while (mReader.read(line, kPostBufferSize)) {
        const auto length = static_cast<int32_t>(boundedLength(line, kPostBufferSize));
        const bool complete = length > 0 && line[length - 1] == '\n';
        // A full buffer without a line end means that the line goes on. A shorter one without it
        // is the last line of the file and is still accepted.
        if (!complete && length == kPostBufferSize - 1) {
            // Longer than any report: skip the rest of it and count it as a failed post.
            while (mReader.read(line, kPostBufferSize)) {
                const auto more = boundedLength(line, kPostBufferSize);
                if (more > 0 && line[more - 1] == '\n') {
                    break;
                }
            }
            notify(mMode == FileReportMode::kEvents, nullptr);
            continue;
        }
        // Lines without a document (blank lines) carry nothing to post.
        bool blank = true;
        // The scan stops at the first other character, so documents cost little; an empty read
        // counts as blank too.
        for (int32_t i = 0; i < length && blank; ++i) {
            blank = line[i] == '\r' || line[i] == '\n' || line[i] == ' ' || line[i] == '\t';
        }
        if (blank) {
            continue;
        }
        mLineLength = length;
        return true;
    }
    mLineLength = 0;
    return false;
}

void FileReportUploader::postLine() {
    const char* url = mEventUrl;
    bool haveUrl = false;
    if (mMode == FileReportMode::kEvents) {
        haveUrl = eventUrl(*mConfig);
    } else {
        // Report files can mix kinds, so the path is chosen for each line by its content.
        const bool session = std::strstr(mLine.data(), "<session>") != nullptr;
        haveUrl = reportUrl(*mConfig, session ? "session" : "submit");
        url = mReportUrl;
    }
    // One client serves successive lines and is made only when there is none, so the headers are
    // added just once per client.
    if (mClient == nullptr && haveUrl) {
        char headers[1024];
        eventHeaders(*mConfig, headers);
        mClient = makeClient(kPostBufferSize, kAsyncTimeoutMs,
                             mMode == FileReportMode::kEvents ? headers : nullptr);
    }
    // A missing address, a missing client and a refused post all end up as a negative count and
    // are reported the same way.
    const int32_t taken = haveUrl && mClient != nullptr ? mClient->post(url, mLine.data(), mLineLength) : -1;
    if (taken < 0) {
        notify(mMode == FileReportMode::kEvents, mClient.get());
        mPosting = false;
        return;
    }
    mSent = taken;
    mPosting = true;
}

void FileReportUploader::upload(BugData* /*record*/, ReportGenerator* /*generator*/,
                                const KelvryConfig* config) {
    if (config == nullptr) {
        return;
    }
    // The pointer is kept, because postLine reads the configuration again for later lines; it must
    // stay valid until poll returns true.
    mConfig = config;
    mCallback = config->mpResultCallback;
    mUserData = config->mpResultUserData;
    mLineRead = readLine();
    // A file with nothing to post still produces one callback, so the caller does not wait for an
    // outcome in vain.
    if (!mLineRead) {
        notify(mMode == FileReportMode::kEvents, nullptr);
        return;
    }
    // Only the first document is posted here; poll moves on to the next after each outcome.
    postLine();
}

bool FileReportUploader::continueSending() {
    if (mClient == nullptr || !mPosting) {
        return false;
    }
    mClient->update();
    if (mSent < mLineLength) {
        const int32_t taken = mClient->send(mLine.data() + mSent, mLineLength - mSent);
        if (taken < 0) {
            notify(mMode == FileReportMode::kEvents, mClient.get());
            // The failed client is dropped, so postLine makes a new one for the next document. The
            // line itself is not tried again.
            mClient.reset();
            mPosting = false;
            return false;
        }
        mSent += taken;
    }
    return true;
}

bool FileReportUploader::poll() {
    if (mConfig == nullptr) {
        return true;
    }
    if (mPosting && mClient != nullptr) {
        if (mClient->done() == HttpDone::kPending) {
            mClient->update();
            drain(*mClient);
            return false;
        }
        // One outcome per document of the file.
        notify(mMode == FileReportMode::kEvents, mClient.get());
        mPosting = false;
    }
    // Posts that fail at once were already reported by postLine, so the loop goes on to the next
    // line until one is under way or the file ends.
    while (readLine()) {
        postLine();
        if (mPosting) {
            return false;
        }
    }
    return true;
}

} // namespace Vey::Kelvry
