/*
 * Admits a call by charging it, and then its request bytes, to the shared ledger, and hands out a
 * Slot that returns both. The shares go back when the call is answered or, at the latest, when the
 * Slot dies; the count of Slot objects falls only at destruction and triggers the idle hook. Each
 * Slot keeps its limiter alive.
 */
#include "online/grpc/CallLimiter.h"

#include <utility>

#include "online/grpc/ConnectionGuard.h"

namespace vyx::services::ipc {

CallLimiter::Slot::Slot(std::shared_ptr<CallLimiter> limiter, uint32_t user, size_t requestBytes)
    : mLimiter(std::move(limiter)), mUser(user), mRequestBytes(requestBytes) {}

CallLimiter::Slot::~Slot() {
    // Before slotGone(), so this slot's shares are back when the idle hook runs.
    giveBack();
    mLimiter->slotGone();
}

void CallLimiter::Slot::giveBack() {
    // The exchange lets a single caller through, so an answered call isn't returned again by the
    // destructor.
    if (mHeld.exchange(false)) {
        mLimiter->giveBack(mUser, mRequestBytes);
    }
}

CallLimiter::CallLimiter(size_t total, CallerShares& shares) : mShares(shares) {
    mShares.setRule(Resource::Calls, callRule(total));
}

std::shared_ptr<CallLimiter> CallLimiter::create(size_t total, CallerShares& shares) {
    std::shared_ptr<CallLimiter> limiter(new CallLimiter(total, shares));
    // Weak, since a shared pointer to itself would keep the limiter alive forever.
    limiter->mSelf = limiter;
    return limiter;
}

std::unique_ptr<CallLimiter::Slot> CallLimiter::acquire(uint32_t user, size_t requestBytes) {
    if (mShares.take(Resource::Calls, user, 1) != ShareRefusal::None) {
        return nullptr;
    }
    // A complete request stays in memory while its call is held: its bytes count with those of the
    // unfinished ones.
    if (requestBytes > 0 && !takeRequestBytes(user, requestBytes)) {
        (void)mShares.give(Resource::Calls, user, 1);
        return nullptr;
    }
    ++mSlots;
    return std::unique_ptr<Slot>(new Slot(mSelf.lock(), user, requestBytes));
}

bool CallLimiter::takeRequestBytes(uint32_t user, size_t requestBytes) {
    if (mShares.take(Resource::RequestBytes, user, requestBytes) == ShareRefusal::None) {
        return true;
    }
    // The retry is for the process's ledger; with another one the first refusal is final.
    if (&mShares != &CallerShares::process()) {
        return false;
    }
    // Connections the library closed may still count their unfinished requests' bytes.
    pruneClosedConnections();
    return mShares.take(Resource::RequestBytes, user, requestBytes) == ShareRefusal::None;
}

void CallLimiter::giveBack(uint32_t user, size_t requestBytes) {
    if (requestBytes > 0) {
        (void)mShares.give(Resource::RequestBytes, user, requestBytes);
    }
    (void)mShares.give(Resource::Calls, user, 1);
}

void CallLimiter::slotGone() {
    // With two slots alive, the first to go leaves 1 and returns; the second reaches 0 and runs
    // the hook.
    if (--mSlots != 0) {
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
