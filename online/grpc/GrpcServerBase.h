#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/server_context.h>

#include "online/grpc/CallLimiter.h"
#include "online/grpc/CallerShares.h"
#include "online/grpc/QueueHandOff.h"
#include "online/grpc/ServerSetup.h"

namespace grpc {
class Service;
class ServerCompletionQueue;
} // namespace grpc

namespace vyx::services::ipc {

class GrpcServerBaseImpl;

// Where a call stands; written by the completion-queue thread only.
enum class CallState : int32_t {
    Requested = 0, // the call has not arrived
    Admitted = 1,  // events go to onCallEvent
    Rejected = 2,  // the next event ends it
    Ended = 3,     // an event failed during shutdown, or a rejected call's next event arrived
    Failed = 4,    // an event failed outside shutdown
};

// Why a new call was refused.
enum class RejectReason : int32_t { None = 0, NotLocal = 1, TooManyCalls = 2, ShuttingDown = 3 };

// Base of every call object: the tag of all gRPC operations of one call. The base server learns of
// the call's end through a second tag (the object's address plus one), so that a call its client
// cancelled, or whose deadline passed, ends even while nothing else is pending on it.
class GrpcCallData {
public:
    GrpcCallData();
    virtual ~GrpcCallData();
    GrpcCallData(const GrpcCallData&) = delete;
    GrpcCallData& operator=(const GrpcCallData&) = delete;

    // A printable description of the call, for log lines.
    virtual std::string describe() const { return std::string(); }
    // What the call's request holds in memory while the call is held: the parsed message's size,
    // known once the call arrived (not its size on the wire: a message of many small fields takes
    // many times that).
    virtual size_t requestBytes() const { return 0; }

    CallState state() const { return static_cast<CallState>(mState.load()); }
    RejectReason rejectReason() const { return static_cast<RejectReason>(mRejectReason.load()); }
    // The user at the other end of the call, and whether it counts on the reserved side (see
    // CallerShares::reserved); told as the call arrives, before it is served or refused.
    uint32_t callerUid() const { return mCallerUid; }
    bool callerReserved() const { return mCallerReserved; }

    // The call's tag for the next operation started on it. Everything written to the call before
    // is handed over to the queue's thread (gRPC orders it, out of the thread checker's sight).
    void* tag() { return handOverTag(this); }
    // The tag for the call's last operation, its answer (or its end): once that is sent, the call
    // no longer holds its share of the server's calls, though its object may live a little longer.
    void* finalTag() {
        mFinalStarted = true;
        return tag();
    }

    grpc::ServerContext context;

private:
    friend class GrpcServerBaseImpl;

    std::atomic<int32_t> mState{0};
    std::atomic<int32_t> mRejectReason{0};
    // Written on the completion-queue thread before the call is handed on.
    uint32_t mCallerUid = kUnknownUser;
    bool mCallerReserved = false;
    // Kept on the thread that pumps the work queue.
    bool mMatched = false;
    bool mDoneDelivered = false;
    bool mReleaseRequested = false;
    // Written before the last operation starts, read on the completion-queue thread once it ends.
    bool mFinalStarted = false;
    // Kept on the completion-queue thread: a refused call's end is seen there, never by the pump.
    bool mRefusalEnded = false;
    bool mDoneSeen = false;
    std::unique_ptr<CallLimiter::Slot> mSlot;
};

// Hosts an asynchronous gRPC server: one completion queue, one thread that drains it and posts every
// event of an admitted call as a work item to a named work queue, so that the subclass handles
// calls on whatever thread pumps that queue (pumpWork). Only loopback callers are admitted, and the
// calls held at once are bounded (CallLimiter, by the user at the other end of the connection).
// Taking the next call, refusing a call, and everything that follows a refusal down to deleting
// its object, are done on the completion-queue thread itself: however many calls others send, a
// caller waits for no more than the calls ahead of it and the next pump, and refused calls never
// add work for the pump. An admitted call gives its share back as soon as its answer is sent.
//
// Thread rule: pumpWork, term and drain never run at the same time (one thread runs them, or
// threads that take turns); a breach ends the program. drain relies on it: once term has joined
// the completion-queue thread, every event is posted, and the pump that follows hands them to the
// subclass as the end of their calls only, so no gRPC operation starts on a stopped server.
class GrpcServerBase {
public:
    struct Options {
        std::string rootCertificates;
        std::vector<KeyCertPair> keyCertPairs;
        std::string workQueueName;
        std::string address; // empty: "0.0.0.0"
        uint16_t port = 0;
        // Calls one connection keeps open (at most kMaxHeldStreamsPerConnection; more wait on
        // it), and calls held in all.
        size_t maxCallsPerConnection = kMaxHeldStreamsPerConnection;
        size_t maxCalls = CallLimiter::kDefaultTotal;
    };
    using RegisterFn = std::function<void(grpc::Service*)>;

    GrpcServerBase();
    virtual ~GrpcServerBase();
    GrpcServerBase(const GrpcServerBase&) = delete;
    GrpcServerBase& operator=(const GrpcServerBase&) = delete;

    [[nodiscard]] bool init(const Options& options);
    void beginShutdown();
    // Stops the server and its completion-queue thread; events it left wait in the work queue.
    void term();
    // Runs the work items posted so far: the subclass's handlers run here.
    void pumpWork();
    // term, then the events it left (each only ends its call), then the call objects still held
    // are deleted. No waiting beyond term's own: nothing is posted once term returned.
    void drain();

    // The port listened on (the one chosen when 0 was asked for); 0 when not running.
    uint16_t listeningPort() const;
    // Calls currently holding a slot.
    size_t activeCalls() const;

protected:
    virtual void registerService(const RegisterFn& fn) = 0;
    virtual void onStarted(grpc::ServerCompletionQueue* callQueue,
                           grpc::ServerCompletionQueue* notificationQueue) = 0;
    // On the completion-queue thread, as `arrived` came in: requests the next call of its kind
    // (adoptCall, then the library's request), so that calls are taken as fast as they come and
    // not one a kind per pump. Touches nothing the pumping thread keeps.
    virtual void requestNextCall(GrpcCallData* arrived) = 0;
    // On the completion-queue thread: ends a call refused before it was served (rejectReason
    // tells why) with one operation on the call's own object. The base deletes the object on that
    // thread once the operation and the call's end are back: a refused call never reaches the
    // other handlers, and holds nothing until the next pump.
    virtual void refuseCall(GrpcCallData* call) = 0;
    virtual void onCallEvent(GrpcCallData* call) = 0;
    virtual void onCallDone(GrpcCallData* call) = 0;
    // The client cancelled the call, or its deadline passed, while the subclass still held it.
    virtual void onCallCancelled(GrpcCallData* call) = 0;

    // Every call object goes through here once, before its call is requested.
    void adoptCall(GrpcCallData* call);
    // The subclass is done with the call object; it is deleted once the library has no more events
    // for it (at once, or when the last one arrives).
    void releaseCall(GrpcCallData* call);
    // After term() and after every event it left was handled: deletes the call objects still held,
    // while what their destructors use still exists.
    void discardCalls();

private:
    friend class GrpcServerBaseImpl;
    std::unique_ptr<GrpcServerBaseImpl> mImpl;
};

} // namespace vyx::services::ipc
