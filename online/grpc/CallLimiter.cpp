#include "online/grpc/CallLimiter.h"

#include <algorithm>
#include <utility>

#include <unistd.h>

namespace vyx::services::ipc {

CallLimiter::Slot::Slot(std::shared_ptr<CallLimiter> limiter, CallOwner owner, bool desktop)
    : mLimiter(std::move(limiter)), mOwner(std::move(owner)), mDesktop(desktop) {}

CallLimiter::Slot::~Slot() {
    mLimiter->release(mOwner, mDesktop);
}

CallLimiter::CallLimiter(size_t perBucket, size_t total)
    : mPerBucket(perBucket), mTotal(total), mKept(total / 4), mLight(std::min(kLightClientCalls, perBucket)),
      mOtherUsers(total / 2), mPerOtherUser(std::min(perBucket, std::max<size_t>(1, total / 8))),
      mDesktopUser(static_cast<uint32_t>(geteuid())) {}

std::shared_ptr<CallLimiter> CallLimiter::create(size_t perBucket, size_t total) {
    std::shared_ptr<CallLimiter> limiter(new CallLimiter(perBucket, total));
    limiter->mSelf = limiter;
    return limiter;
}

std::unique_ptr<CallLimiter::Slot> CallLimiter::acquire(const CallOwner& owner) {
    const bool desktop = owner.uid == mDesktopUser.load();
    {
        Vey::Thread::LockGuard lock(mMutex);
        if (mActive >= mTotal) {
            return nullptr;
        }
        const auto user = mUsers.find(owner.uid);
        const size_t userCalls = user == mUsers.end() ? 0 : user->second.calls;
        size_t bucketCalls = 0;
        if (user != mUsers.end()) {
            const auto bucket = user->second.buckets.find(owner.bucket);
            bucketCalls = bucket == user->second.buckets.end() ? 0 : bucket->second;
        }
        if (!desktop && (mOtherUsersActive >= mOtherUsers || userCalls >= mPerOtherUser)) {
            return nullptr;
        }
        if (bucketCalls >= mPerBucket || (bucketCalls >= mLight && mActive >= mTotal - mKept)) {
            return nullptr;
        }
        UserCalls& calls = mUsers[owner.uid];
        ++calls.calls;
        ++calls.buckets[owner.bucket];
        ++mActive;
        if (!desktop) {
            ++mOtherUsersActive;
        }
    }
    return std::unique_ptr<Slot>(new Slot(mSelf.lock(), owner, desktop));
}

void CallLimiter::release(const CallOwner& counted, bool desktop) {
    const std::string& bucketName = counted.bucket;
    std::function<void()> hook;
    {
        Vey::Thread::LockGuard lock(mMutex);
        const auto user = mUsers.find(counted.uid);
        if (user != mUsers.end()) {
            const auto bucket = user->second.buckets.find(bucketName);
            if (bucket != user->second.buckets.end() && --bucket->second == 0) {
                user->second.buckets.erase(bucket);
            }
            if (--user->second.calls == 0) {
                mUsers.erase(user);
            }
        }
        if (!desktop && mOtherUsersActive > 0) {
            --mOtherUsersActive;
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

size_t CallLimiter::activeFor(const CallOwner& owner) const {
    Vey::Thread::LockGuard lock(mMutex);
    const auto user = mUsers.find(owner.uid);
    if (user == mUsers.end()) {
        return 0;
    }
    const auto bucket = user->second.buckets.find(owner.bucket);
    return bucket == user->second.buckets.end() ? 0 : bucket->second;
}

void CallLimiter::setIdleHook(std::function<void()> hook) {
    Vey::Thread::LockGuard lock(mMutex);
    mIdleHook = std::move(hook);
}

} // namespace vyx::services::ipc
