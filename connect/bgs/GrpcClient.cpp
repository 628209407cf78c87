#include "connect/bgs/GrpcClient.h"

#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/logging/Log.h"
#include "online/grpc/QueueHandOff.h"
#include "server.grpc.pb.h"

namespace vyx::services::ipc {

namespace {

// Reconnection after the service went away: soon, and never more than a few seconds apart, so that a
// restarted service is found again quickly.
constexpr int kInitialReconnectBackoffMs = 1000;
constexpr int kMaxReconnectBackoffMs = 5000;

} // namespace

// Everything put on the completion queue as a tag.
class ClientCallBase {
public:
    virtual ~ClientCallBase() = default;
    virtual void proceed(bool ok) = 0;

    // The tag for the next operation started on this object.
    void* tag() { return handOverTag(this); }
};

class UnaryAsyncClientCall : public ClientCallBase {
public:
    UnaryAsyncClientCall(GrpcClient::Connection& owner, uint64_t requestId, std::string typeUrl,
                         GrpcClient::Completion done)
        : owner(owner), requestId(requestId), typeUrl(std::move(typeUrl)), done(std::move(done)) {}
    void proceed(bool ok) override;

    grpc::Status status;
    Response reply;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader;
    GrpcClient::Connection& owner;
    uint64_t requestId;
    std::string typeUrl;
    GrpcClient::Completion done;
};

class AsyncStreamClientCall : public ClientCallBase {
public:
    enum class State : int32_t { Started = 0, Reading = 1 };

    AsyncStreamClientCall(GrpcClient::Connection& owner, std::string typeUrl, uint64_t requestId)
        : owner(owner), typeUrl(std::move(typeUrl)), requestId(requestId) {}
    void proceed(bool ok) override;

    StreamMessage reply;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncReader<StreamMessage>> reader;
    GrpcClient::Connection& owner;
    std::string typeUrl;
    uint64_t requestId;
    State state = State::Started;
};

class PollConnectionStatus : public ClientCallBase {
public:
    explicit PollConnectionStatus(GrpcClient::Connection& owner) : owner(owner) {}
    void proceed(bool ok) override;

    grpc::Alarm alarm;
    GrpcClient::Connection& owner;
    int64_t intervalMs = GrpcClient::kPollIntervalMs;
    bool lastConnected = false; // completion-queue thread only (and the constructor before it)
};

class GrpcClient::Connection {
public:
    Connection(GrpcClient& client, const CredentialOptions& credentials, int32_t port);
    ~Connection();

    SendResult sendRequest(const Request& request, Completion done) VEY_EXCLUDES(mutex);
    SendResult subscribe(const StreamMessage& message) VEY_EXCLUDES(mutex);
    bool waitForConnected(uint64_t timeoutMs);

    // Called by the call objects on the completion-queue thread.
    void onUnaryDone(UnaryAsyncClientCall* call) VEY_EXCLUDES(mutex);
    // False when the stream must end instead (the client is being torn down).
    bool continueReading(AsyncStreamClientCall* call) VEY_EXCLUDES(mutex);
    void onSubscriptionDied(AsyncStreamClientCall* call) VEY_EXCLUDES(mutex);
    void poll() VEY_EXCLUDES(mutex);

    GrpcClient& client;
    std::string target;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<GrpcServer::Stub> stub;
    grpc::CompletionQueue queue;
    std::thread thread;
    PollConnectionStatus poller{*this};
    std::atomic<uint64_t> nextRequestId{0};

    mutable Vey::Thread::StdMutex mutex;
    // The live stream of each subscribed type URL, and the subscriptions the client keeps.
    std::unordered_map<std::string, AsyncStreamClientCall*> subscriptions VEY_GUARDED_BY(mutex);
    std::unordered_map<std::string, StreamMessage> wanted VEY_GUARDED_BY(mutex);
    std::unordered_set<UnaryAsyncClientCall*> unaryCalls VEY_GUARDED_BY(mutex);
    // Once set, no operation is started on the queue any more: it is about to shut down.
    bool stopping VEY_GUARDED_BY(mutex) = false;

private:
    // The new stream's request id.
    uint64_t startSubscription(const std::string& typeUrl, const StreamMessage& message) VEY_REQUIRES(mutex);
};

void UnaryAsyncClientCall::proceed(bool ok) {
    owner.onUnaryDone(this);
    const bool delivered = ok && status.ok();
    if (delivered) {
        owner.client.responseListeners.notifyListeners(requestId, reply);
    } else {
        VYX_LOG_ERROR("Error sending message `%s`. Request ID: %llu", typeUrl.c_str(),
                      static_cast<unsigned long long>(requestId));
    }
    if (done) {
        done(requestId, delivered);
    }
    delete this; // the queue's tag owned itself since the call started
}

void AsyncStreamClientCall::proceed(bool ok) {
    if (ok && state == State::Started) {
        state = State::Reading;
        if (owner.continueReading(this)) {
            return;
        }
        ok = false;
    } else if (ok) {
        owner.client.streamListeners.notifyListeners(reply);
        reply.Clear();
        if (owner.continueReading(this)) {
            return;
        }
        ok = false;
    }
    VYX_LOG_DEBUG("Subscription to `%s` message has died. Request ID: %llu", typeUrl.c_str(),
                  static_cast<unsigned long long>(requestId));
    owner.onSubscriptionDied(this);
    delete this;
}

void PollConnectionStatus::proceed(bool ok) {
    if (!ok) {
        return; // cancelled: polling ends
    }
    owner.poll();
}

GrpcClient::Connection::Connection(GrpcClient& client, const CredentialOptions& credentials, int32_t port)
    : client(client) {
    target = "localhost:" + std::to_string(static_cast<uint32_t>(port) & 0xFFFFU);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = credentials.rootCertificates;
    ssl.pem_private_key = credentials.privateKey;
    ssl.pem_cert_chain = credentials.certificateChain;
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
    arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
    arguments.SetMaxReceiveMessageSize(GrpcClient::kMaxReceiveBytes);
    channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), arguments);
    stub = GrpcServer::NewStub(channel);
    poller.proceed(true); // the first poll, on this thread
    thread = std::thread([this] {
        void* tag = nullptr;
        bool ok = false;
        while (nextEvent(queue, &tag, &ok)) {
            static_cast<ClientCallBase*>(tag)->proceed(ok);
        }
    });
}

GrpcClient::Connection::~Connection() {
    {
        Vey::Thread::LockGuard lock(mutex);
        stopping = true;
        for (auto& [typeUrl, call] : subscriptions) {
            call->context.TryCancel();
        }
        // A call the service never answers would otherwise hold the queue open for ever.
        for (UnaryAsyncClientCall* call : unaryCalls) {
            call->context.TryCancel();
        }
        poller.alarm.Cancel();
    }
    // Every pending operation completes (cancelled) before the queue reports its shutdown.
    queue.Shutdown();
    if (thread.joinable()) {
        thread.join();
    }
    Vey::Thread::LockGuard lock(mutex);
    subscriptions.clear();
    wanted.clear();
}

SendResult GrpcClient::Connection::sendRequest(const Request& request, Completion done) {
    const uint64_t requestId = ++nextRequestId;
    auto* call =
        new UnaryAsyncClientCall(*this, requestId, request.requestdata().type_url(), std::move(done));
    Vey::Thread::LockGuard lock(mutex);
    if (stopping) {
        delete call;
        return {requestId, 0};
    }
    call->reader = stub->PrepareAsyncCreateRequest(&call->context, request, &queue);
    call->reader->StartCall();
    call->reader->Finish(&call->reply, &call->status, call->tag());
    unaryCalls.insert(call);
    return {requestId, 0};
}

SendResult GrpcClient::Connection::subscribe(const StreamMessage& message) {
    Vey::Thread::LockGuard lock(mutex);
    const std::string& typeUrl = message.streamdata().type_url();
    wanted[typeUrl] = message;
    if (stopping) {
        return {++nextRequestId, 0};
    }
    return {startSubscription(typeUrl, message), 0};
}

uint64_t GrpcClient::Connection::startSubscription(const std::string& typeUrl, const StreamMessage& message) {
    const uint64_t requestId = ++nextRequestId;
    auto* call = new AsyncStreamClientCall(*this, typeUrl, requestId);
    call->context.AddMetadata("client-name", client.mClientName);
    call->reader = stub->PrepareAsyncSubscribeEvent(&call->context, message, &queue);
    call->reader->StartCall(call->tag());
    subscriptions[typeUrl] = call;
    return requestId;
}

bool GrpcClient::Connection::waitForConnected(uint64_t timeoutMs) {
    const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A failed attempt is followed by others: wait through them until ready or out of time.
    for (;;) {
        const grpc_connectivity_state state = channel->GetState(true);
        if (state == GRPC_CHANNEL_READY) {
            return true;
        }
        if (!channel->WaitForStateChange(state, deadline)) {
            break;
        }
    }
    return channel->GetState(false) == GRPC_CHANNEL_READY;
}

void GrpcClient::Connection::onUnaryDone(UnaryAsyncClientCall* call) {
    Vey::Thread::LockGuard lock(mutex);
    unaryCalls.erase(call);
}

bool GrpcClient::Connection::continueReading(AsyncStreamClientCall* call) {
    Vey::Thread::LockGuard lock(mutex);
    if (stopping) {
        return false;
    }
    call->reader->Read(&call->reply, call->tag());
    return true;
}

void GrpcClient::Connection::onSubscriptionDied(AsyncStreamClientCall* call) {
    Vey::Thread::LockGuard lock(mutex);
    const auto it = subscriptions.find(call->typeUrl);
    if (it != subscriptions.end() && it->second == call) {
        subscriptions.erase(it);
    }
}

void GrpcClient::Connection::poll() {
    grpc_connectivity_state state = channel->GetState(false);
    if (state == GRPC_CHANNEL_IDLE) {
        // Without a call in flight an idle channel would never find a service that came back.
        state = channel->GetState(true);
    }
    const bool connected = state == GRPC_CHANNEL_READY;
    bool renewed = false;
    {
        Vey::Thread::LockGuard lock(mutex);
        if (!stopping) {
            if (connected) {
                for (const auto& [typeUrl, message] : wanted) {
                    if (subscriptions.find(typeUrl) == subscriptions.end()) {
                        VYX_LOG_INFO("Renewing subscription to `%s`", typeUrl.c_str());
                        (void)startSubscription(typeUrl, message);
                        renewed = true;
                    }
                }
            }
            poller.alarm.Set(&queue,
                             std::chrono::system_clock::now() + std::chrono::milliseconds(poller.intervalMs),
                             poller.tag());
        }
    }
    // Streams made again while the channel stayed ready between two polls: the service went away
    // and came back in between (a quick restart), or a stream failed while the channel settled.
    // The connection is reported again, so that listeners catch up with what the service knows.
    if (connected != poller.lastConnected || (connected && renewed)) {
        client.connectionListeners.notifyListeners(connected);
    }
    poller.lastConnected = connected;
}

GrpcClient::GrpcClient(const CredentialOptions& credentials, int32_t port, std::string clientName)
    : mClientName(std::move(clientName)) {
    mConnection = std::make_unique<Connection>(*this, credentials, port);
}

GrpcClient::~GrpcClient() {
    mConnection.reset();
}

SendResult GrpcClient::sendRequest(const Request& request, Completion done) {
    return mConnection->sendRequest(request, std::move(done));
}

SendResult GrpcClient::subscribe(const StreamMessage& message) {
    return mConnection->subscribe(message);
}

bool GrpcClient::waitForConnected(uint64_t timeoutMs) {
    return mConnection->waitForConnected(timeoutMs);
}

size_t GrpcClient::liveSubscriptions() const {
    Vey::Thread::LockGuard lock(mConnection->mutex);
    return mConnection->subscriptions.size();
}

const std::string& GrpcClient::target() const {
    return mConnection->target;
}

} // namespace vyx::services::ipc
