#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/thread/ThreadAnnotations.h"
#include "online/grpc/CallerShares.h"

namespace vyx::services::ipc {

// Bounds the calls a server holds at once, so that no caller can pin memory with calls nobody
// answers and no other user can crowd out the desktop user: the calls are shared by the rule of
// CallerShares (callRule). Each admitted call holds a slot until the slot is destroyed; when the
// last slot goes, the idle hook runs (outside the lock).
class CallLimiter {
public:
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        friend class CallLimiter;
        Slot(std::shared_ptr<CallLimiter> limiter, CallOwner owner, bool desktop);
        std::shared_ptr<CallLimiter> mLimiter;
        CallOwner mOwner;
        bool mDesktop; // counted as the desktop user's, should that user change meanwhile
    };

    static constexpr size_t kDefaultPerClient = 100;
    static constexpr size_t kDefaultTotal = 200;
    // A bucket holding fewer calls than this may take the kept slots.
    static constexpr size_t kLightClientCalls = 4;

    static std::shared_ptr<CallLimiter> create(size_t perBucket = kDefaultPerClient,
                                               size_t total = kDefaultTotal);
    CallLimiter(const CallLimiter&) = delete;
    CallLimiter& operator=(const CallLimiter&) = delete;

    // The user whose calls the reserved share is for; may change at any time (a new desktop session).
    void setDesktopUser(uint32_t uid) { mDesktopUser = uid; }
    uint32_t desktopUser() const { return mDesktopUser.load(); }

    // A slot for one more call of `owner`; null when a bound is reached.
    [[nodiscard]] std::unique_ptr<Slot> acquire(const CallOwner& owner);
    size_t active() const { return mShares.held(Resource::Calls); }
    size_t activeFor(const CallOwner& owner) const { return mShares.heldByBucket(Resource::Calls, owner); }
    size_t perClientLimit() const { return mShares.rule(Resource::Calls).perBucket; }
    size_t totalLimit() const { return mShares.rule(Resource::Calls).total; }
    // Calls all other users together, and each of them, may hold.
    size_t otherUsersLimit() const { return mShares.rule(Resource::Calls).otherUsers; }
    size_t perOtherUserLimit() const { return mShares.rule(Resource::Calls).perOtherUser; }
    // Runs whenever the count falls back to zero.
    void setIdleHook(std::function<void()> hook) VEY_EXCLUDES(mMutex);

private:
    CallLimiter(size_t perBucket, size_t total);
    void release(const CallOwner& owner, bool desktop) VEY_EXCLUDES(mMutex);

    std::atomic<uint32_t> mDesktopUser;
    std::weak_ptr<CallLimiter> mSelf;
    CallerShares mShares;
    Vey::Thread::StdMutex mMutex;
    std::function<void()> mIdleHook VEY_GUARDED_BY(mMutex);
};

// How a server of `total` calls, at most `perBucket` of them for one bucket, shares them: other
// users together at most half, each of them at most an eighth (and no more than one bucket may);
// the last quarter kept for buckets holding fewer than kLightClientCalls.
[[nodiscard]] ShareRule callRule(size_t perBucket, size_t total);

} // namespace vyx::services::ipc
