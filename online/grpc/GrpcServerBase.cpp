#include "online/grpc/GrpcServerBase.h"

#include <cstdlib>
#include <thread>
#include <unordered_set>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "base/thread/ThreadAnnotations.h"
#include "base/thread/ThreadStartHooks.h"
#include "foundation/core/WorkQueue.h"
#include "foundation/logging/Log.h"
#include "online/grpc/ConnectionGuard.h"
#include "online/grpc/HeaderBlockGuard.h"
#include "online/grpc/PeerAddress.h"
#include "online/grpc/RequestLog.h"
#include "online/grpc/WarningPeriod.h"

namespace vyx::services::ipc {

namespace {

// Holds the server's pump for one pump, term or drain; two at once break the thread rule the
// drain relies on, which ends the program rather than let a handler run on a freed server.
class PumpTurn {
public:
    PumpTurn(std::atomic<bool>& busy, const char* what) : mBusy(busy) {
        if (mBusy.exchange(true)) {
            VYX_LOG_FATAL("gRPC server: %s while its work is pumped", what);
            std::abort();
        }
    }
    ~PumpTurn() { mBusy = false; }
    PumpTurn(const PumpTurn&) = delete;
    PumpTurn& operator=(const PumpTurn&) = delete;

private:
    std::atomic<bool>& mBusy;
};

// The done notification of a call comes back as the call's address with the low bit set; call
// objects are at least pointer-aligned, so the bit is free.
void* doneTagOf(GrpcCallData* call) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(call) | uintptr_t{1});
}

} // namespace

GrpcCallData::GrpcCallData() {
    context.AsyncNotifyWhenDone(handOverTag(doneTagOf(this)));
}

GrpcCallData::~GrpcCallData() = default;

class GrpcServerBaseImpl {
public:
    explicit GrpcServerBaseImpl(GrpcServerBase* owner) : owner(owner) {}
    ~GrpcServerBaseImpl() { deleteRemainingCalls(); }

    bool init(const GrpcServerBase::Options& options);
    void beginShutdown();
    void term();
    void runPosted();

    void adopt(GrpcCallData* call) VEY_EXCLUDES(mLiveMutex);
    void release(GrpcCallData* call) VEY_EXCLUDES(mLiveMutex);
    void deleteRemainingCalls() VEY_EXCLUDES(mLiveMutex);

    GrpcServerBase* owner;
    std::unique_ptr<grpc::ServerCompletionQueue> completionQueue;
    std::unique_ptr<grpc::Server> server;
    std::shared_ptr<grpc::ServerCredentials> credentials;
    std::thread thread;
    std::string address;
    foundation::WorkQueueHandle workQueue;
    uint16_t port = 0;
    std::atomic<uint16_t> boundPort{0};
    bool running = false;
    std::atomic<bool> shuttingDown{false};
    std::shared_ptr<CallLimiter> limiter;
    std::atomic<bool> pumpBusy{false};

private:
    void threadMain();
    void handleEvent(bool ok, GrpcCallData* call);
    // On the completion-queue thread: a refused call is deleted once its refusal and its end are back.
    void endRefused(GrpcCallData* call) VEY_EXCLUDES(mLiveMutex);
    void onDoneDelivered(GrpcCallData* call);
    bool isConnectionAllowed(GrpcCallData* call);
    template <typename F>
    void post(F&& work) {
        // Dropped only once the queues stop at shutdown; the call objects are released with the server.
        (void)workQueue.post(std::forward<F>(work));
    }
    void destroy(GrpcCallData* call) VEY_EXCLUDES(mLiveMutex);

    // Held by the completion-queue thread while it starts an operation (the next call's request,
    // a refusal), and by term around closing the queue: no operation starts on a closed queue.
    Vey::Thread::StdMutex mOpMutex;
    bool mQueueClosed VEY_GUARDED_BY(mOpMutex) = false;
    Vey::Thread::StdMutex mLiveMutex;
    std::unordered_set<GrpcCallData*> mLive VEY_GUARDED_BY(mLiveMutex);
    // Kept on the completion-queue thread.
    WarningPeriod mRefusalWarning;
    WarningPeriod mNotLocalWarning;
    // Set once the completion-queue thread has ended: no event will arrive for any call again.
    std::atomic<bool> mDrained{false};
};

bool GrpcServerBaseImpl::init(const GrpcServerBase::Options& options) {
    credentials = grpc::InsecureServerCredentials();
    workQueue = foundation::WorkQueueHandle::fromName(options.workQueueName);
    address = options.address.empty() ? "0.0.0.0" : options.address;
    port = options.port;
    if (!options.rootCertificates.empty() || !options.keyCertPairs.empty()) {
        credentials = makeServerCredentials(options.rootCertificates, options.keyCertPairs);
    }
    installConnectionGuard();
    installHeaderBlockGuard();
    limiter = CallLimiter::create(options.maxCalls);
    limiter->setIdleHook(&releaseFreedMemory);
    const std::string listening = address + ":" + std::to_string(port);

    int selectedPort = 0;
    grpc::ServerBuilder builder;
    applyServerSettings(builder, options.maxCallsPerConnection);
    builder.AddListeningPort(listening, credentials, &selectedPort);
    owner->registerService([&builder](grpc::Service* service) { builder.RegisterService(service); });
    completionQueue = builder.AddCompletionQueue(true);
    server = builder.BuildAndStart();
    if (server != nullptr && selectedPort == 0) {
        // Built, yet without its port: treat as not built.
        server->Shutdown();
        server.reset();
    }
    if (server == nullptr) {
        completionQueue->Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (completionQueue->Next(&tag, &ok)) {
        }
        completionQueue.reset();
        VYX_LOG_ERROR("Failed to initialize gRPC server");
        return false;
    }
    boundPort = static_cast<uint16_t>(selectedPort);
    {
        Vey::Thread::LockGuard lock(mOpMutex);
        mQueueClosed = false;
    }
    mDrained = false;
    running = true;
    shuttingDown = false;
    owner->onStarted(completionQueue.get(), completionQueue.get());
    thread = std::thread([this] {
        Vey::Thread::RunThreadStartHooks();
        threadMain();
    });
    VYX_LOG_INFO("gRPC Server listening on %s", listening.c_str());
    return true;
}

void GrpcServerBaseImpl::beginShutdown() {
    if (running) {
        VYX_LOG_INFO("Ipc Server shutting down");
        shuttingDown = true;
    }
}

void GrpcServerBaseImpl::term() {
    if (!running) {
        return;
    }
    // Calls still held by the subclass are cancelled by the deadline instead of being waited for
    // without end; pending requests complete with ok false.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    {
        Vey::Thread::LockGuard lock(mOpMutex);
        mQueueClosed = true;
        completionQueue->Shutdown();
    }
    running = false;
    VYX_LOG_INFO("Ipc Server stopping");
    if (thread.joinable()) {
        thread.join();
    }
    shuttingDown = false;
    mDrained = true;
    server.reset();
    boundPort = 0;
}

void GrpcServerBaseImpl::threadMain() {
    void* tag = nullptr;
    bool ok = false;
    while (nextEvent(*completionQueue, &tag, &ok)) {
        const uintptr_t bits = reinterpret_cast<uintptr_t>(tag);
        if ((bits & uintptr_t{1}) != 0) {
            GrpcCallData* call = reinterpret_cast<GrpcCallData*>(bits & ~uintptr_t{1});
            if (call->state() == CallState::Requested || call->rejectReason() != RejectReason::None) {
                // Before its arrival was handled (the library orders them otherwise), or refused:
                // kept here until the call's own events decide.
                call->mDoneSeen = true;
                endRefused(call);
            } else {
                post([this, call] { onDoneDelivered(call); });
            }
            continue;
        }
        handleEvent(ok, static_cast<GrpcCallData*>(tag));
    }
}

void GrpcServerBaseImpl::handleEvent(bool ok, GrpcCallData* call) {
    GrpcServerBase* base = owner;
    // Events that reach the work queue after the completion queue was drained may not start an
    // operation: the server is gone. They only end the call for the subclass.
    const auto endIfDrained = [this, base, call] {
        if (!mDrained) {
            return false;
        }
        call->mMatched = true;
        if (!call->mReleaseRequested) {
            base->onCallDone(call);
        }
        return true;
    };
    if (call->state() == CallState::Rejected) {
        // The refusal was sent (or failed): the pump never sees the call.
        call->mState = static_cast<int32_t>(CallState::Ended);
        call->mRefusalEnded = true;
        endRefused(call);
        return;
    }
    if (call->mFinalStarted && call->mSlot != nullptr) {
        // The answer is out: the call's share is free for the next one at once, not at the pump.
        call->mSlot->giveBack();
    }
    if (!ok) {
        call->mState = static_cast<int32_t>(shuttingDown ? CallState::Ended : CallState::Failed);
        post([base, call] { base->onCallDone(call); });
        return;
    }
    switch (call->state()) {
    case CallState::Requested: {
        const uint32_t caller = callerOf(call->context.peer());
        call->mCallerUid = caller;
        call->mCallerReserved = CallerShares::process().reserved(caller);
        if (shuttingDown) {
            // Refused, not served: the subclass stops working on calls once shutdown began.
            call->mRejectReason = static_cast<int32_t>(RejectReason::ShuttingDown);
        } else if (!isConnectionAllowed(call)) {
            call->mRejectReason = static_cast<int32_t>(RejectReason::NotLocal);
            call->mCallerReserved = false;
        } else if (auto slot = limiter->acquire(caller, call->requestBytes()); slot == nullptr) {
            if (size_t heldBack = 0; mRefusalWarning.due(heldBack)) {
                VYX_LOG_WARN("Too many pending calls, call refused (and %zu more since the last report)",
                             heldBack);
            }
            call->mRejectReason = static_cast<int32_t>(RejectReason::TooManyCalls);
        } else {
            call->mSlot = std::move(slot);
        }
        const bool admitted = call->rejectReason() == RejectReason::None;
        call->mState = static_cast<int32_t>(admitted ? CallState::Admitted : CallState::Rejected);
        if (admitted) {
            post([base, call, endIfDrained] {
                if (endIfDrained()) {
                    return;
                }
                call->mMatched = true;
                base->onCallEvent(call);
            });
            if (call->mDoneSeen) {
                post([this, call] { onDoneDelivered(call); });
            }
        }
        Vey::Thread::LockGuard lock(mOpMutex);
        if (mQueueClosed) {
            // No operation may start: the drain that follows ends the call.
            break;
        }
        if (call->rejectReason() != RejectReason::ShuttingDown) {
            base->requestNextCall(call);
        }
        if (!admitted) {
            // Its end comes back as the next event.
            base->refuseCall(call);
        }
        break;
    }
    case CallState::Admitted:
        post([base, call, endIfDrained] {
            if (endIfDrained()) {
                return;
            }
            base->onCallEvent(call);
        });
        break;
    case CallState::Rejected: // handled above
    case CallState::Ended:
    case CallState::Failed:
        break;
    }
}

void GrpcServerBaseImpl::endRefused(GrpcCallData* call) {
    if (call->mRefusalEnded && call->mDoneSeen) {
        destroy(call);
    }
}

void GrpcServerBaseImpl::onDoneDelivered(GrpcCallData* call) {
    call->mMatched = true;
    call->mDoneDelivered = true;
    if (mDrained) {
        // Too late to cancel anything, and other events of the call may still wait behind this
        // one: the call only ends for the subclass and is deleted with the rest.
        if (!call->mReleaseRequested) {
            owner->onCallDone(call);
        }
        return;
    }
    if (call->mReleaseRequested) {
        destroy(call);
        return;
    }
    if (call->state() == CallState::Admitted && call->context.IsCancelled()) {
        owner->onCallCancelled(call);
    }
}

void GrpcServerBaseImpl::runPosted() {
    std::vector<foundation::WorkItem> items;
    workQueue.takeUpTo(items);
    for (foundation::WorkItem& item : items) {
        item.execute();
    }
    // The sums of other users' calls come out once their minute is over, even when no call follows.
    RequestLog::process().flushDue();
}

bool GrpcServerBaseImpl::isConnectionAllowed(GrpcCallData* call) {
    if (PeerAddress::parse(call->context.peer()).isLoopback()) {
        return true;
    }
    if (size_t heldBack = 0; mNotLocalWarning.due(heldBack)) {
        VYX_LOG_ERROR("non-local connection attempt discarded (and %zu more since the last report)",
                      heldBack);
    }
    return false;
}

void GrpcServerBaseImpl::adopt(GrpcCallData* call) {
    Vey::Thread::LockGuard lock(mLiveMutex);
    mLive.insert(call);
}

void GrpcServerBaseImpl::release(GrpcCallData* call) {
    if (call->mReleaseRequested) {
        return;
    }
    call->mReleaseRequested = true;
    // After the queue was drained, the end notification may still wait in the work queue behind
    // this release: such calls are deleted with the server instead.
    if (!mDrained && call->mMatched && call->mDoneDelivered) {
        destroy(call);
    }
}

void GrpcServerBaseImpl::destroy(GrpcCallData* call) {
    {
        Vey::Thread::LockGuard lock(mLiveMutex);
        mLive.erase(call);
    }
    delete call;
}

void GrpcServerBaseImpl::deleteRemainingCalls() {
    std::unordered_set<GrpcCallData*> live;
    {
        Vey::Thread::LockGuard lock(mLiveMutex);
        live.swap(mLive);
    }
    for (GrpcCallData* call : live) {
        delete call;
    }
}

GrpcServerBase::GrpcServerBase() : mImpl(std::make_unique<GrpcServerBaseImpl>(this)) {}

GrpcServerBase::~GrpcServerBase() {
    beginShutdown();
    term();
    mImpl.reset();
}

bool GrpcServerBase::init(const Options& options) {
    return mImpl->init(options);
}

void GrpcServerBase::beginShutdown() {
    mImpl->beginShutdown();
}

void GrpcServerBase::term() {
    PumpTurn turn(mImpl->pumpBusy, "term");
    mImpl->term();
}

void GrpcServerBase::pumpWork() {
    PumpTurn turn(mImpl->pumpBusy, "pump");
    mImpl->runPosted();
}

void GrpcServerBase::drain() {
    PumpTurn turn(mImpl->pumpBusy, "drain");
    mImpl->term();
    mImpl->runPosted();
    RequestLog::process().flush();
    mImpl->deleteRemainingCalls();
}

uint16_t GrpcServerBase::listeningPort() const {
    return mImpl->boundPort.load();
}

size_t GrpcServerBase::activeCalls() const {
    return mImpl->limiter != nullptr ? mImpl->limiter->active() : 0;
}

void GrpcServerBase::adoptCall(GrpcCallData* call) {
    mImpl->adopt(call);
}

void GrpcServerBase::releaseCall(GrpcCallData* call) {
    mImpl->release(call);
}

void GrpcServerBase::discardCalls() {
    mImpl->deleteRemainingCalls();
}

} // namespace vyx::services::ipc
