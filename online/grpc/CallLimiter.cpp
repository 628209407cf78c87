#include "online/grpc/CallLimiter.h"

#include <algorithm>
#include <utility>

#include <unistd.h>

namespace vyx::services::ipc {

ShareRule callRule(size_t perBucket, size_t total) {
    ShareRule rule;
    rule.total = total;
    rule.otherUsers = total / 2;
    rule.perOtherUser = std::min(perBucket, std::max<size_t>(1, total / 8));
    rule.perBucket = perBucket;
    rule.kept = total / 4;
    rule.light = std::min(CallLimiter::kLightClientCalls, perBucket);
    return rule;
}

CallLimiter::Slot::Slot(std::shared_ptr<CallLimiter> limiter, CallOwner owner, bool desktop)
    : mLimiter(std::move(limiter)), mOwner(std::move(owner)), mDesktop(desktop) {}

CallLimiter::Slot::~Slot() {
    mLimiter->release(mOwner, mDesktop);
}

CallLimiter::CallLimiter(size_t perBucket, size_t total) : mDesktopUser(static_cast<uint32_t>(geteuid())) {
    mShares.setRule(Resource::Calls, callRule(perBucket, total));
}

std::shared_ptr<CallLimiter> CallLimiter::create(size_t perBucket, size_t total) {
    std::shared_ptr<CallLimiter> limiter(new CallLimiter(perBucket, total));
    limiter->mSelf = limiter;
    return limiter;
}

std::unique_ptr<CallLimiter::Slot> CallLimiter::acquire(const CallOwner& owner) {
    const bool desktop = owner.uid == mDesktopUser.load();
    if (mShares.take(Resource::Calls, owner, desktop, 1) != ShareRefusal::None) {
        return nullptr;
    }
    return std::unique_ptr<Slot>(new Slot(mSelf.lock(), owner, desktop));
}

void CallLimiter::release(const CallOwner& counted, bool desktop) {
    if (mShares.give(Resource::Calls, counted, desktop, 1) != 0) {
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
