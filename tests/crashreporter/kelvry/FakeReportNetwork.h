/*
 * Implements the network seam in memory, so no socket or clock is involved. A network object hands
 * out clients; a client's post appends a RecordedPost to the network's list and takes one scripted
 * Reply, send calls then grow that same recorded body, and update calls turn the reply into a
 * final state once the announced length is in. Clients keep a reference to their network, which
 * therefore has to outlive them. A client must post before it sends; without a pending post, send
 * returns -1 and update does nothing.
 */
#pragma once

// A stand-in for the SDK's connection manager and HTTP client, written from the seam's contract:
// it records every post and answers with scripted outcomes.

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "crashreporter/kelvry/ReportNetwork.h"

namespace kelvrytest {

using Vey::Kelvry::HttpDone;
using Vey::Kelvry::IReportHttpClient;
using Vey::Kelvry::IReportNetwork;

struct RecordedPost {
    std::string url;
    std::string headers;
    std::string body;
    // The length given to post. It stays ahead of the size of body until the remaining pieces have
    // been sent.
    int32_t announced = 0;
    int32_t sends = 0; // body pieces after the post call
    int32_t timeoutMs = 0;
    int32_t bufferSize = 0;
};

// kFailSend acts only inside send. A request whose whole body goes in with post never reaches that
// check and ends with the reply's status instead.
enum class Outcome { kStatus, kFailSend, kTimeOut };

struct Reply {
    Outcome outcome = Outcome::kStatus;
    int32_t status = 200;
    std::string body = "ok";
};

class FakeNetwork;

class FakeClient final : public IReportHttpClient {
public:
    FakeClient(FakeNetwork& network, int32_t bufferSize) : mNetwork(network), mBufferSize(bufferSize) {}
    void setTimeout(int32_t milliseconds) override { mTimeout = milliseconds; }
    void setDebugLevel(int32_t) override {}
    void appendHeaders(const char* headers) override { mHeaders += headers; }
    int32_t post(const char* url, const char* data, int32_t length) override;
    int32_t send(const char* data, int32_t length) override;
    int32_t receive(char*, int32_t, int32_t) override { return 0; }
    void update() override;
    HttpDone done() const override { return mDone; }
    int32_t statusCode() const override { return mStatus; }
    // Cuts the text to size - 1 characters and always terminates it when size is positive.
    void body(char* buffer, int32_t size) const override {
        std::snprintf(buffer, static_cast<size_t>(size), "%s", mBody.c_str());
    }

private:
    FakeNetwork& mNetwork;
    int32_t mBufferSize;
    int32_t mTimeout = 0;
    std::string mHeaders;
    // An index and not a pointer, because the network's vector may move its elements when another
    // post is added.
    size_t mPostIndex = 0;
    bool mPosted = false;
    Reply mReply;
    int32_t mPendingUpdates = 0;
    HttpDone mDone = HttpDone::kPending;
    int32_t mStatus = -1;
    std::string mBody;
};

class FakeNetwork final : public IReportNetwork {
public:
    bool isOpen() override { return open; }
    // The parameters are recorded even when the start is scripted to fail, so a test can count
    // attempts as well as successes.
    int32_t startup(const char* parameters) override {
        startups.push_back(parameters);
        open = startSucceeds;
        return startSucceeds ? 0 : -1;
    }
    void shutdown() override {
        ++shutdowns;
        open = false;
    }
    void tick() override {}
    void macAddress(char* buffer, int32_t size) override {
        std::snprintf(buffer, static_cast<size_t>(size), "$%s", mac.c_str());
    }
    std::unique_ptr<IReportHttpClient> createClient(int32_t bufferSize) override {
        if (refuseClients) {
            return nullptr;
        }
        return std::make_unique<FakeClient>(*this, bufferSize);
    }

    // Replies are used in order, one per post. When the queue is empty the default answer is
    // status 200 with body "ok", so simple tests need no script.
    Reply nextReply() {
        if (replies.empty()) {
            return Reply{};
        }
        Reply reply = replies.front();
        replies.pop_front();
        return reply;
    }

    bool open = true;
    bool startSucceeds = true;
    bool refuseClients = false;
    // Posts complete only after this many update calls once the body is in.
    int32_t updatesToComplete = 0;
    std::string mac = "0a1b2c3d4e5f";
    std::vector<std::string> startups;
    int shutdowns = 0;
    std::deque<Reply> replies;
    std::vector<RecordedPost> posts;
};

inline int32_t FakeClient::post(const char* url, const char* data, int32_t length) {
    RecordedPost post;
    post.url = url;
    post.headers = mHeaders;
    post.announced = length;
    post.timeoutMs = mTimeout;
    post.bufferSize = mBufferSize;
    int32_t taken = 0;
    // Data passed here counts toward the announced length but not toward sends. With null data the
    // body starts empty and the return value is 0.
    if (data != nullptr) {
        post.body.assign(data, static_cast<size_t>(length));
        taken = length;
    }
    mNetwork.posts.push_back(post);
    mPostIndex = mNetwork.posts.size() - 1;
    mPosted = true;
    mReply = mNetwork.nextReply();
    mPendingUpdates = mNetwork.updatesToComplete;
    mDone = HttpDone::kPending;
    mStatus = -1;
    mBody.clear();
    return taken;
}

inline int32_t FakeClient::send(const char* data, int32_t length) {
    if (!mPosted || mDone != HttpDone::kPending) {
        return -1;
    }
    if (mReply.outcome == Outcome::kFailSend) {
        mDone = HttpDone::kFailed;
        return -1;
    }
    RecordedPost& post = mNetwork.posts[mPostIndex];
    // Never takes more than was announced: with 10 announced and 7 already held, a piece of 5 is
    // cut to 3 and 3 is returned.
    const int32_t room = post.announced - static_cast<int32_t>(post.body.size());
    const int32_t taken = length < room ? length : room;
    post.body.append(data, static_cast<size_t>(taken));
    ++post.sends;
    return taken;
}

inline void FakeClient::update() {
    if (!mPosted || mDone != HttpDone::kPending) {
        return;
    }
    const RecordedPost& post = mNetwork.posts[mPostIndex];
    // Updates made while the body is incomplete do not use up the pending count.
    if (static_cast<int32_t>(post.body.size()) < post.announced) {
        return;
    }
    // With updatesToComplete at 2, two calls return here and the third one completes the post;
    // with 0 the first call completes it.
    if (mPendingUpdates-- > 0) {
        return;
    }
    if (mReply.outcome == Outcome::kTimeOut) {
        mDone = HttpDone::kFailed; // no status line arrived before the client's time-out
        return;
    }
    mStatus = mReply.status;
    mBody = mReply.body;
    // A 302 counts as complete and a 500 as failed, but the status and body are set in both cases,
    // so a caller can still read them after a failure.
    mDone = mReply.status >= 200 && mReply.status < 400 ? HttpDone::kComplete : HttpDone::kFailed;
}

} // namespace kelvrytest
