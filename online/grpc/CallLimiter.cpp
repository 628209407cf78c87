#include "online/grpc/CallLimiter.h"

#include <algorithm>
#include <utility>

namespace vyx::services::ipc {

CallLimiter::Slot::Slot(std::shared_ptr<CallLimiter> limiter, std::string client)
    : mLimiter(std::move(limiter)), mClient(std::move(client)) {}

CallLimiter::Slot::~Slot() {
    mLimiter->release(mClient);
}

CallLimiter::CallLimiter(size_t perClient, size_t total)
    : mPerClient(perClient), mTotal(total), mKept(total / 4), mLight(std::min(kLightClientCalls, perClient)) {
}

std::shared_ptr<CallLimiter> CallLimiter::create(size_t perClient, size_t total) {
    std::shared_ptr<CallLimiter> limiter(new CallLimiter(perClient, total));
    limiter->mSelf = limiter;
    return limiter;
}

std::unique_ptr<CallLimiter::Slot> CallLimiter::acquire(const std::string& client) {
    {
        Vey::Thread::LockGuard lock(mMutex);
        if (mActive >= mTotal) {
            return nullptr;
        }
        size_t& count = mPerClientActive[client];
        if (count >= mPerClient || (count >= mLight && mActive >= mTotal - mKept)) {
            if (count == 0) {
                mPerClientActive.erase(client);
            }
            return nullptr;
        }
        ++count;
        ++mActive;
    }
    return std::unique_ptr<Slot>(new Slot(mSelf.lock(), client));
}

void CallLimiter::release(const std::string& client) {
    std::function<void()> hook;
    {
        Vey::Thread::LockGuard lock(mMutex);
        const auto it = mPerClientActive.find(client);
        if (it != mPerClientActive.end() && --it->second == 0) {
            mPerClientActive.erase(it);
        }
        if (mActive > 0 && --mActive == 0) {
            hook = mIdleHook;
        }
    }
    if (hook) {
        hook();
    }
}

size_t CallLimiter::active() const {
    Vey::Thread::LockGuard lock(mMutex);
    return mActive;
}

size_t CallLimiter::activeFor(const std::string& client) const {
    Vey::Thread::LockGuard lock(mMutex);
    const auto it = mPerClientActive.find(client);
    return it == mPerClientActive.end() ? 0 : it->second;
}

void CallLimiter::setIdleHook(std::function<void()> hook) {
    Vey::Thread::LockGuard lock(mMutex);
    mIdleHook = std::move(hook);
}

} // namespace vyx::services::ipc
