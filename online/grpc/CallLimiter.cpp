#include "online/grpc/CallLimiter.h"

#include <utility>

namespace vyx::services::ipc {

CallLimiter::Slot::Slot(std::shared_ptr<CallLimiter> limiter, CallOwner owner, bool reserved,
                        size_t requestBytes)
    : mLimiter(std::move(limiter)), mOwner(std::move(owner)), mReserved(reserved),
      mRequestBytes(requestBytes) {}

CallLimiter::Slot::~Slot() {
    mLimiter->release(mOwner, mReserved, mRequestBytes);
}

CallLimiter::CallLimiter(size_t perBucket, size_t total, CallerShares& shares) : mShares(shares) {
    mShares.setRule(Resource::Calls, callRule(perBucket, total));
}

std::shared_ptr<CallLimiter> CallLimiter::create(size_t perBucket, size_t total, CallerShares& shares) {
    std::shared_ptr<CallLimiter> limiter(new CallLimiter(perBucket, total, shares));
    limiter->mSelf = limiter;
    return limiter;
}

std::unique_ptr<CallLimiter::Slot> CallLimiter::acquire(const CallOwner& owner, size_t requestBytes) {
    const bool reserved = mShares.reserved(owner.uid);
    if (mShares.take(Resource::Calls, owner, reserved, 1) != ShareRefusal::None) {
        return nullptr;
    }
    // A complete request stays in memory while its call is held: its bytes count with those of the
    // unfinished ones.
    if (requestBytes > 0 &&
        mShares.take(Resource::RequestBytes, owner, reserved, requestBytes) != ShareRefusal::None) {
        (void)mShares.give(Resource::Calls, owner, reserved, 1);
        return nullptr;
    }
    return std::unique_ptr<Slot>(new Slot(mSelf.lock(), owner, reserved, requestBytes));
}

void CallLimiter::release(const CallOwner& counted, bool reserved, size_t requestBytes) {
    if (requestBytes > 0) {
        (void)mShares.give(Resource::RequestBytes, counted, reserved, requestBytes);
    }
    if (mShares.give(Resource::Calls, counted, reserved, 1) != 0) {
        return;
    }
    std::function<void()> hook;
    {
        Vey::Thread::LockGuard lock(mMutex);
        hook = mIdleHook;
    }
    if (hook) {
        hook();
    }
}

void CallLimiter::setIdleHook(std::function<void()> hook) {
    Vey::Thread::LockGuard lock(mMutex);
    mIdleHook = std::move(hook);
}

} // namespace vyx::services::ipc
