#include "elevation/ipc/IpcServer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_set>

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "base/thread/HandOff.h"
#include "base/thread/ThreadAnnotations.h"
#include "base/thread/ThreadStartHooks.h"
#include "foundation/logging/Log.h"
#include "foundation/logging/LogFormatter.h"
#include "online/grpc/CallLimiter.h"
#include "online/grpc/ConnectionGuard.h"
#include "online/grpc/HeaderBlockGuard.h"
#include "online/grpc/RequestLog.h"
#include "online/grpc/ServerSetup.h"
#include "online/grpc/WarningPeriod.h"
#include "server.grpc.pb.h"
#include "shell/config/ReadFileToString.h"
#include "shell/launch/DesktopUser.h"

namespace vyx::services::ipc {

namespace {

// A pending call is checked every 33 ms for its response.
constexpr auto kResponseCheckPeriod = std::chrono::milliseconds(33);
// A call nobody answers is ended after this long instead of being checked forever.
constexpr int kMaxResponseChecks = 30000 / 33;
// Pending calls (requests and subscriptions) one connection keeps open (more wait on it), and
// held in all (shared by user, see CallerShares).
constexpr size_t kMaxCallsPerConnection = 16;
constexpr size_t kMaxCalls = 64;
// How often the user of the active desktop session, whose calls count on the reserved side while
// it is that user, is looked up again.
constexpr auto kDesktopUserPeriod = std::chrono::seconds(2);

std::string typeUrlOf(const google::protobuf::Any& any) {
    return any.type_url();
}

// A type URL as its log lines show it: the client chose it.
std::string typeUrlForLog(const std::string& typeUrl) {
    constexpr size_t kMaxLoggedTypeUrl = 200;
    return boundedLogText(typeUrl, kMaxLoggedTypeUrl);
}

} // namespace

class CallDataBase {
public:
    virtual ~CallDataBase() = default;
    virtual void proceed(bool ok) = 0;
};

class ServerState;

class CallData;

// The answer of a request, written by whichever thread the handler answers on.
struct PendingResponse {
    Vey::Thread::StdMutex mutex;
    bool ready VEY_GUARDED_BY(mutex) = false;
    Response response VEY_GUARDED_BY(mutex);
};

// The end of a call (finished, cancelled by its client, deadline passed) arrives on a tag of its own.
class CallDoneTag : public CallDataBase {
public:
    explicit CallDoneTag(CallData* owner) : mOwner(owner) {}
    void proceed(bool ok) override;

private:
    CallData* mOwner;
};

class CallData : public CallDataBase {
public:
    CallData(GrpcServer::AsyncService* service, grpc::ServerCompletionQueue* cq, IpcServer::Impl* impl,
             ServerState* state);
    void proceed(bool ok) override;
    void onDone();

private:
    enum Step { Requested = 1, Waiting = 2, Finishing = 3, Ended = 4 };

    void finish(const grpc::Status& status);
    void destroyIfEnded();

    GrpcServer::AsyncService* mService;
    grpc::ServerCompletionQueue* mCq;
    grpc::Alarm mAlarm;
    grpc::ServerContext mContext;
    Request mRequest;
    Response mResponse;
    grpc::ServerAsyncResponseWriter<Response> mWriter;
    IpcServer::Impl* mImpl;
    ServerState* mState;
    CallDoneTag mDoneTag;
    std::unique_ptr<CallLimiter::Slot> mSlot;
    std::shared_ptr<PendingResponse> mPending = std::make_shared<PendingResponse>();
    Step mStep = Requested;
    bool mOpPending = false;
    bool mDoneDelivered = false;
    int mChecks = 0;
};

// The done notification of a stream arrives on a tag of its own.
class DoneTag : public CallDataBase {
public:
    explicit DoneTag(CallDataStream* owner) : mOwner(owner) {}
    void proceed(bool ok) override;

private:
    CallDataStream* mOwner;
};

class CallDataStream : public CallDataBase {
public:
    CallDataStream(GrpcServer::AsyncService* service, grpc::ServerCompletionQueue* cq, IpcServer::Impl* impl,
                   ServerState* state);
    void proceed(bool ok) override;
    void onDone();

    grpc::ServerContext& context() { return mContext; }
    const StreamMessage& request() const { return mRequest; }
    // Told once the call arrived: whether its caller counts on the reserved side, and whether the
    // request log writes its lines one by one.
    bool reserved() const { return mReserved; }
    bool logged() const { return mLogged; }
    uint32_t callerUid() const { return mCallerUid; }

private:
    void writeNext() VEY_EXCLUDES(mQueueMutex);
    void unsubscribeAndRelease();
    void destroyIfFinished();

    GrpcServer::AsyncService* mService;
    grpc::ServerCompletionQueue* mCq;
    grpc::ServerContext mContext;
    StreamMessage mRequest;
    grpc::ServerAsyncWriter<StreamMessage> mWriter;
    Vey::Thread::StdMutex mQueueMutex;
    std::deque<StreamMessage> mQueue VEY_GUARDED_BY(mQueueMutex);
    IpcServer::Impl* mImpl;
    ServerState* mState;
    DoneTag mDoneTag;
    std::unique_ptr<CallLimiter::Slot> mSlot;
    int mStep = 0;
    bool mWritePending = false;
    bool mDoneDelivered = false;
    bool mRemoved = false;
    uint32_t mCallerUid = kUnknownUser;
    bool mReserved = false;
    bool mLogged = false;
};

class ServerState {
public:
    explicit ServerState(IpcServer::Impl* impl, uint16_t port) : owner(impl), port(port) {
        subscriptions.max_load_factor(1.0f);
        subscriptions.rehash(8);
        clients.max_load_factor(1.0f);
        clients.rehash(8);
    }
    ~ServerState() { shutdown(); }
    void shutdown() VEY_EXCLUDES(liveMutex, opMutex, subscriptionMutex, watchMutex);

    void track(CallDataBase* call) VEY_EXCLUDES(liveMutex) {
        Vey::Thread::LockGuard lock(liveMutex);
        live.insert(call);
    }
    void destroy(CallDataBase* call) VEY_EXCLUDES(liveMutex) {
        {
            Vey::Thread::LockGuard lock(liveMutex);
            live.erase(call);
        }
        delete call;
    }
    // Whether the server thread may step a call; false once shutdown closed the queue.
    bool mayStep() VEY_REQUIRES(opMutex) { return !shuttingDown; }
    void markStarted(uint16_t port) VEY_EXCLUDES(startMutex);
    void waitStarted() VEY_EXCLUDES(startMutex);

    IpcServer::Impl* owner;
    uint16_t port;
    GrpcServer::AsyncService service;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<grpc::ServerCompletionQueue> cq;
    std::thread thread;
    // Subscribed streams by type URL, and the connected clients by peer.
    Vey::Thread::StdMutex subscriptionMutex;
    std::unordered_map<std::string, std::unordered_set<CallDataStream*>>
        subscriptions VEY_GUARDED_BY(subscriptionMutex);
    std::unordered_map<std::string, std::string> clients VEY_GUARDED_BY(subscriptionMutex);
    Vey::Thread::StdMutex liveMutex;
    std::unordered_set<CallDataBase*> live VEY_GUARDED_BY(liveMutex);
    std::atomic<uint16_t> listeningPort{0};
    // Calls held at once: a client cannot pin memory with calls nobody answers.
    std::shared_ptr<CallLimiter> limiter = CallLimiter::create(kMaxCalls);
    // Kept on the server thread: refusals are warned of once a minute.
    WarningPeriod refusalWarning;
    // Held by the server thread while it steps a call, and by shutdown around closing the queue,
    // so that no operation is ever started on a closed queue.
    Vey::Thread::StdMutex opMutex;
    bool shuttingDown VEY_GUARDED_BY(opMutex) = false;
    Vey::Thread::StdMutex startMutex;
    std::condition_variable startCondition;
    bool started VEY_GUARDED_BY(startMutex) = false;
    // Follows the desktop session's user for the process's shares, off the server thread (the lookup asks
    // the session manager).
    std::thread desktopWatcher;
    Vey::Thread::StdMutex watchMutex;
    std::condition_variable watchCondition;
    bool watching VEY_GUARDED_BY(watchMutex) = true;
    void watchDesktopUser() VEY_EXCLUDES(watchMutex);
    void stopWatching() VEY_EXCLUDES(watchMutex);
};

void ServerState::watchDesktopUser() {
    Vey::Thread::UniqueLock lock(watchMutex);
    while (watching) {
        lock.unlock();
        vyx::apps::DesktopUser user;
        bool found = false;
        {
            // systemd's login library opens and closes its folders on descriptor numbers that gRPC
            // may have closed out of the thread checker's sight; to it their reuse looks like a race.
            const Vey::Thread::ForeignAccesses reusedNumbers;
            found = vyx::apps::lookUpDesktopUser(user);
        }
        // None, or none that can be told (two people on this machine's displays): nobody's
        // calls but the program's own user's count on the reserved side then.
        CallerShares::process().setDesktopUser(found ? user.uid : kUnknownUser);
        lock.lock();
        (void)lock.waitFor(watchCondition, kDesktopUserPeriod,
                           [this]() VEY_NO_THREAD_SAFETY_ANALYSIS { return !watching; });
    }
}

void ServerState::stopWatching() {
    {
        Vey::Thread::LockGuard lock(watchMutex);
        watching = false;
    }
    watchCondition.notify_all();
    if (desktopWatcher.joinable()) {
        desktopWatcher.join();
    }
}

class IpcServer::Impl {
public:
    using RequestHandlerFn = std::function<void(const Request&, const Responder&)>;
    using ConnectivityHandlerFn = std::function<void(const std::string& clientName, bool connected)>;

    Impl(const CredentialMaterial& material, uint16_t port);
    ~Impl();

    void runInternal(const CredentialMaterial& material);
    void trackClient(grpc::ServerContext& context, bool connected) VEY_REQUIRES(state->subscriptionMutex);

    foundation::ListenerList<void(const Request&, const Responder&)> requestHandlers;
    foundation::ListenerList<void(const std::string&, bool)> connectivityHandlers;
    std::unique_ptr<ServerState> state;
};

// ---- CallData ----

CallData::CallData(GrpcServer::AsyncService* service, grpc::ServerCompletionQueue* cq, IpcServer::Impl* impl,
                   ServerState* state)
    : mService(service), mCq(cq), mWriter(&mContext), mImpl(impl), mState(state), mDoneTag(this) {
    mState->track(this);
    mContext.AsyncNotifyWhenDone(&mDoneTag);
    mOpPending = true;
    mService->RequestCreateRequest(&mContext, &mRequest, &mWriter, mCq, mCq, this);
}

void CallData::finish(const grpc::Status& status) {
    mStep = Finishing;
    mOpPending = true;
    if (status.ok()) {
        mWriter.Finish(mResponse, status, this);
    } else {
        mWriter.FinishWithError(status, this);
    }
}

// Deleted only once its last operation and its end notification are both back.
void CallData::destroyIfEnded() {
    if (mStep == Ended && !mOpPending && mDoneDelivered) {
        mSlot.reset();
        mState->destroy(this);
    }
}

void CallDoneTag::proceed(bool) {
    mOwner->onDone();
}

void CallData::onDone() {
    mDoneDelivered = true;
    if (mStep == Waiting && mOpPending) {
        // Cancelled by its client or past its deadline: stop waiting for an answer now.
        mAlarm.Cancel();
        return;
    }
    destroyIfEnded();
}

void CallData::proceed(bool ok) {
    mOpPending = false;
    switch (mStep) {
    case Requested: {
        if (!ok) {
            return; // shutdown before a call arrived; released with the server
        }
        new CallData(mService, mCq, mImpl, mState);
        const uint32_t caller = callerOf(mContext.peer());
        mSlot = mState->limiter->acquire(caller, mRequest.SpaceUsedLong());
        if (mSlot == nullptr) {
            if (size_t heldBack = 0; mState->refusalWarning.due(heldBack)) {
                VYX_LOG_WARN("Too many pending calls, request refused (and %zu more since the last report)",
                             heldBack);
            }
            finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many pending calls"));
            return;
        }
        const bool reserved = CallerShares::process().reserved(caller);
        if (RequestLog::process().logsCall(reserved)) {
            VYX_LOG_DEBUG("Request received: `%s`%s",
                          typeUrlForLog(typeUrlOf(mRequest.requestdata())).c_str(),
                          RequestLog::callerSuffix(caller, reserved).c_str());
        } else {
            RequestLog::process().sum(caller, SummedCall::Taken);
        }
        std::shared_ptr<PendingResponse> pending = mPending;
        IpcServer::Responder responder = [pending](const Response& response) {
            Vey::Thread::LockGuard lock(pending->mutex);
            pending->response = response;
            pending->ready = true;
        };
        mImpl->requestHandlers.notifyListeners(mRequest, responder);
        mStep = Waiting;
        mOpPending = true;
        mAlarm.Set(mCq, std::chrono::system_clock::now() + kResponseCheckPeriod, this);
        break;
    }
    case Waiting: {
        if (!ok || mDoneDelivered) {
            // The client went away or its deadline passed: nobody can receive an answer.
            mStep = Ended;
            mRequest.Clear();
            destroyIfEnded();
            break;
        }
        bool ready = false;
        {
            Vey::Thread::LockGuard lock(mPending->mutex);
            if (mPending->ready) {
                mResponse = mPending->response;
                ready = true;
            }
        }
        if (ready) {
            finish(grpc::Status::OK);
        } else if (++mChecks >= kMaxResponseChecks) {
            finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "No handler answered the request"));
        } else {
            mOpPending = true;
            mAlarm.Set(mCq, std::chrono::system_clock::now() + kResponseCheckPeriod, this);
        }
        break;
    }
    case Finishing:
    case Ended:
        if (mSlot != nullptr) {
            mSlot->giveBack(); // answered: the share is free again, whenever the call's end comes
        }
        mStep = Ended;
        destroyIfEnded();
        break;
    }
}

// ---- CallDataStream ----

void DoneTag::proceed(bool) {
    mOwner->onDone();
}

CallDataStream::CallDataStream(GrpcServer::AsyncService* service, grpc::ServerCompletionQueue* cq,
                               IpcServer::Impl* impl, ServerState* state)
    : mService(service), mCq(cq), mWriter(&mContext), mImpl(impl), mState(state), mDoneTag(this) {
    mState->track(this);
    mContext.AsyncNotifyWhenDone(&mDoneTag);
    mStep = 1;
    mService->RequestSubscribeEvent(&mContext, &mRequest, &mWriter, mCq, mCq, this);
}

void CallDataStream::unsubscribeAndRelease() {
    if (!mRemoved) {
        mRemoved = true;
        IpcServer::handleCallDataStream(*mImpl, this, IpcServer::StreamChange::Unsubscribe);
    }
    destroyIfFinished();
}

void CallDataStream::destroyIfFinished() {
    if (mDoneDelivered && !mWritePending) {
        mSlot.reset();
        mState->destroy(this);
    }
}

void CallDataStream::onDone() {
    mDoneDelivered = true;
    if (mStep == 5) {
        destroyIfFinished();
        return;
    }
    if (mStep < 2) {
        return; // the call never started; the server is shutting down
    }
    if (mRemoved || mContext.IsCancelled()) {
        unsubscribeAndRelease();
        return;
    }
    writeNext();
}

void CallDataStream::proceed(bool ok) {
    if (mStep == 1) {
        if (!ok) {
            return; // shutdown before a call arrived; released with the server
        }
        const uint32_t caller = callerOf(mContext.peer());
        mSlot = mState->limiter->acquire(caller, mRequest.SpaceUsedLong());
        if (mSlot == nullptr) {
            if (size_t heldBack = 0; mState->refusalWarning.due(heldBack)) {
                VYX_LOG_WARN(
                    "Too many pending calls, subscription refused (and %zu more since the last report)",
                    heldBack);
            }
            mStep = 5;
            mRemoved = true;
            mWritePending = true;
            mWriter.Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many pending calls"),
                           this);
            new CallDataStream(mService, mCq, mImpl, mState);
            return;
        }
        mStep = 2;
        new CallDataStream(mService, mCq, mImpl, mState);
        if (mDoneDelivered && mContext.IsCancelled()) {
            // Gone before it was served: never entered, and let go now.
            mRemoved = true;
            destroyIfFinished();
            return;
        }
        mCallerUid = caller;
        mReserved = CallerShares::process().reserved(caller);
        mLogged = RequestLog::process().logsCall(mReserved);
        if (!mLogged) {
            RequestLog::process().sum(caller, SummedCall::Subscribed);
        }
        IpcServer::handleCallDataStream(*mImpl, this, IpcServer::StreamChange::Subscribe);
        return;
    }
    if (mStep == 5) {
        // The refusal was sent.
        mWritePending = false;
        destroyIfFinished();
        return;
    }
    // A write completed.
    mWritePending = false;
    if (!ok || mContext.IsCancelled()) {
        unsubscribeAndRelease();
        return;
    }
    writeNext();
}

void CallDataStream::writeNext() {
    Vey::Thread::LockGuard lock(mQueueMutex);
    if (mWritePending || mQueue.empty()) {
        return;
    }
    mWritePending = true;
    mWriter.Write(mQueue.front(), this);
    mQueue.pop_front();
}

// ---- ServerState and Impl ----

void ServerState::shutdown() {
    stopWatching();
    if (server) {
        // A short grace period: subscriptions never end on their own, so waiting without a
        // deadline would wait for every client to leave.
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    }
    if (cq) {
        Vey::Thread::LockGuard lock(opMutex);
        shuttingDown = true;
        cq->Shutdown();
    }
    if (thread.joinable()) {
        thread.join();
    }
    // What the request log summed of the last calls comes out before the server's end.
    RequestLog::process().flush();
    {
        Vey::Thread::LockGuard lock(subscriptionMutex);
        subscriptions.clear();
        clients.clear();
    }
    // Every event has been taken off the queue: what is left can go.
    std::unordered_set<CallDataBase*> remaining;
    {
        Vey::Thread::LockGuard lock(liveMutex);
        remaining.swap(live);
    }
    for (CallDataBase* call : remaining) {
        delete call;
    }
    server.reset();
    cq.reset();
}

IpcServer::Impl::Impl(const CredentialMaterial& material, uint16_t port)
    : state(std::make_unique<ServerState>(this, port)) {
    state->thread = std::thread([this, material] {
        Vey::Thread::RunThreadStartHooks();
        runInternal(material);
    });
    // Wait until the server is built so that the listening port is known.
    state->waitStarted();
}

void ServerState::markStarted(uint16_t port) {
    {
        Vey::Thread::LockGuard lock(startMutex);
        listeningPort = port;
        started = true;
    }
    startCondition.notify_all();
}

void ServerState::waitStarted() {
    Vey::Thread::UniqueLock lock(startMutex);
    (void)lock.waitFor(startCondition, std::chrono::seconds(30),
                       [this]() VEY_NO_THREAD_SAFETY_ANALYSIS { return started; });
}

IpcServer::Impl::~Impl() {
    // Stopped while `state` still points at it: the server thread uses it until it is joined.
    state->shutdown();
    state.reset();
}

void IpcServer::Impl::runInternal(const CredentialMaterial& material) {
    const std::string address = "localhost:" + std::to_string(state->port);
    state->limiter->setIdleHook(&releaseFreedMemory);
    state->desktopWatcher = std::thread([this] {
        Vey::Thread::RunThreadStartHooks();
        state->watchDesktopUser();
    });
    installConnectionGuard();
    installHeaderBlockGuard();

    int selectedPort = 0;
    grpc::ServerBuilder builder;
    applyServerSettings(builder, kMaxCallsPerConnection);
    builder.AddListeningPort(address,
                             makeServerCredentials(material.clientCaCertificates,
                                                   {{material.privateKey, material.certificateChain}}),
                             &selectedPort);
    builder.RegisterService(&state->service);
    state->cq = builder.AddCompletionQueue(true);
    state->server = builder.BuildAndStart();
    // Logged before the start is announced: whoever waits for it finds the outcome in the log.
    if (state->server) {
        VYX_LOG_INFO("Ipc Server listening on %s", address.c_str());
    } else {
        VYX_LOG_ERROR("Ipc Server could not be started on %s", address.c_str());
    }
    state->markStarted(state->server ? static_cast<uint16_t>(selectedPort) : 0);
    if (!state->server) {
        state->cq->Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (state->cq->Next(&tag, &ok)) {
        }
        return;
    }
    new CallData(&state->service, state->cq.get(), this, state.get());
    new CallDataStream(&state->service, state->cq.get(), this, state.get());
    void* tag = nullptr;
    bool ok = false;
    while (state->cq->Next(&tag, &ok)) {
        Vey::Thread::LockGuard lock(state->opMutex);
        if (!state->mayStep()) {
            continue; // left for the final clean-up, no new operation may start
        }
        static_cast<CallDataBase*>(tag)->proceed(ok);
    }
}

void IpcServer::Impl::trackClient(grpc::ServerContext& context, bool connected) {
    const std::string peer = context.peer();
    std::string name;
    const auto& metadata = context.client_metadata();
    const auto it = metadata.find("client-name");
    if (it != metadata.end()) {
        name.assign(it->second.data(), it->second.size());
    }
    if (connected) {
        if (state->clients.count(peer) != 0) {
            return;
        }
        state->clients.emplace(peer, name);
        connectivityHandlers.notifyListeners(name, true);
    } else {
        if (state->clients.erase(peer) == 0) {
            return;
        }
        connectivityHandlers.notifyListeners(name, false);
    }
}

// ---- IpcServer ----

IpcServer::IpcServer(uint32_t port)
    : IpcServer(port, CredentialMaterial{vyx::apps::readFileToString(":/certs/ipcserver.key"),
                                         vyx::apps::readFileToString(":/certs/ipcserver.pem"),
                                         vyx::apps::readFileToString(":/certs/ipcclient.crt")}) {}

IpcServer::IpcServer(uint32_t port, const CredentialMaterial& material)
    : mImpl(std::make_unique<Impl>(material, static_cast<uint16_t>(port & 0xffffu))) {
    registerHandlers();
}

IpcServer::~IpcServer() {
    mImpl.reset();
}

void IpcServer::registerHandlers() {
    mImpl->requestHandlers.addListener([this](const Request& request, const Responder& responder) {
        dispatchRequest(*this, request, responder);
    });
    mImpl->connectivityHandlers.addListener(
        [this](const std::string&, bool connected) { notifyConnectivity(connected); });
}

int32_t IpcServer::addConnectivityListener(std::function<void(bool)> listener) {
    return mConnectivityListeners.addListener(std::move(listener));
}

void IpcServer::notifyConnectivity(bool connected) {
    mConnectivityListeners.notifyListeners(connected);
}

std::unordered_map<std::string, IpcServer::RequestHandler>& IpcServer::requestHandlers() {
    static std::unordered_map<std::string, RequestHandler> handlers = [] {
        std::unordered_map<std::string, RequestHandler> map;
        map.max_load_factor(1.0f);
        map.rehash(8);
        return map;
    }();
    return handlers;
}

void IpcServer::dispatchRequest(IpcServer& server, const Request& request, const Responder& responder) {
    const auto& handlers = requestHandlers();
    const auto it = handlers.find(request.requestdata().type_url());
    if (it != handlers.end() && it->second != nullptr) {
        it->second(server, request, responder);
    }
}

void IpcServer::handleCallDataStream(Impl& impl, CallDataStream* stream, StreamChange change) {
    Vey::Thread::LockGuard lock(impl.state->subscriptionMutex);
    const std::string typeUrl = stream->request().streamdata().type_url();
    auto& subscriptions = impl.state->subscriptions;
    // The client's connectivity follows the streams of the reserved side only: another user's
    // streams neither report it connected nor hide it, nor add lines beyond the request log's.
    const auto anyReserved = [](const std::unordered_set<CallDataStream*>& streams) {
        return std::any_of(streams.begin(), streams.end(), [](CallDataStream* s) { return s->reserved(); });
    };
    const std::string suffix = RequestLog::callerSuffix(stream->callerUid(), stream->reserved());
    if (change == StreamChange::Unsubscribe) {
        const auto it = subscriptions.find(typeUrl);
        if (it != subscriptions.end() && it->second.erase(stream) != 0) {
            const bool lastReserved = stream->reserved() && !anyReserved(it->second);
            if (it->second.empty()) {
                subscriptions.erase(it);
            }
            if (lastReserved) {
                impl.trackClient(stream->context(), false);
            }
        }
        if (stream->logged()) {
            VYX_LOG_INFO("Client has unsubscribed from `%s`.%s", typeUrlForLog(typeUrl).c_str(),
                         suffix.c_str());
        }
        return;
    }
    std::unordered_set<CallDataStream*>& streams = subscriptions[typeUrl];
    const bool firstReserved = stream->reserved() && !anyReserved(streams);
    streams.insert(stream);
    if (stream->logged()) {
        VYX_LOG_INFO("New client has subscribed to `%s`.%s", typeUrlForLog(typeUrl).c_str(), suffix.c_str());
    }
    if (firstReserved) {
        impl.trackClient(stream->context(), true);
    }
}

size_t IpcServer::pendingCalls() const {
    return mImpl->state->limiter->active();
}

uint16_t IpcServer::listeningPort() const {
    return mImpl->state->listeningPort.load();
}

} // namespace vyx::services::ipc
