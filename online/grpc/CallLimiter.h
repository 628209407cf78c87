#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/thread/ThreadAnnotations.h"
#include "online/grpc/CallerShares.h"

namespace vyx::services::ipc {

// Bounds the calls a server holds at once, so that no caller can pin memory with calls nobody
// answers and no other user can crowd out the desktop user: the calls are counted in a CallerShares
// ledger (the process's unless told otherwise) under its rule (callRule), each with the bytes of its
// request. A program runs one server: the servers of one process share its calls, under the bounds
// of the last one created. Each admitted call holds a slot until the slot is destroyed; when the
// process's last slot goes, the idle hook runs (outside the lock).
class CallLimiter {
public:
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        friend class CallLimiter;
        Slot(std::shared_ptr<CallLimiter> limiter, CallOwner owner, bool reserved, size_t requestBytes);
        std::shared_ptr<CallLimiter> mLimiter;
        CallOwner mOwner;
        bool mReserved; // counted on the reserved side, should the desktop user change meanwhile
        size_t mRequestBytes;
    };

    static constexpr size_t kDefaultPerClient = 100;
    static constexpr size_t kDefaultTotal = 200;
    // A bucket holding fewer calls than this may take the kept slots.
    static constexpr size_t kLightClientCalls = 4;

    static std::shared_ptr<CallLimiter> create(size_t perBucket = kDefaultPerClient,
                                               size_t total = kDefaultTotal,
                                               CallerShares& shares = CallerShares::process());
    CallLimiter(const CallLimiter&) = delete;
    CallLimiter& operator=(const CallLimiter&) = delete;

    // A slot for one more call of `owner` whose request holds `requestBytes`; null when a bound of
    // the calls or of the request bytes is reached.
    [[nodiscard]] std::unique_ptr<Slot> acquire(const CallOwner& owner, size_t requestBytes = 0);
    size_t active() const { return mShares.held(Resource::Calls); }
    size_t activeFor(const CallOwner& owner) const { return mShares.heldByBucket(Resource::Calls, owner); }
    // Runs whenever the count falls back to zero.
    void setIdleHook(std::function<void()> hook) VEY_EXCLUDES(mMutex);

private:
    CallLimiter(size_t perBucket, size_t total, CallerShares& shares);
    void release(const CallOwner& owner, bool reserved, size_t requestBytes) VEY_EXCLUDES(mMutex);

    std::weak_ptr<CallLimiter> mSelf;
    CallerShares& mShares;
    Vey::Thread::StdMutex mMutex;
    std::function<void()> mIdleHook VEY_GUARDED_BY(mMutex);
};

} // namespace vyx::services::ipc
