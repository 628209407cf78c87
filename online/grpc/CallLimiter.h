#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/thread/ThreadAnnotations.h"

namespace vyx::services::ipc {

// Who holds a call: the user at the other end of its connection and, within that user, the bucket
// it counts in (a partner process, or the user's shared bucket while its process is not known; see
// partnerOf).
struct CallOwner {
    uint32_t uid = 0;
    std::string bucket;
};

// Bounds the calls a server holds at once, so that no caller can pin memory with calls nobody
// answers and no other user can crowd out the desktop user. Shares nest, user first:
// - other users together hold at most half of the total, each of them at most an eighth (and no
//   more than one bucket may): the other half is the desktop user's alone;
// - within a user, each bucket holds at most `perBucket`, and the last quarter of the total is kept
//   for buckets holding only a few calls: greedy partners are refused before the others are.
// Each admitted call holds a slot until the slot is destroyed; when the last slot goes, the idle hook
// runs (outside the lock).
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
    [[nodiscard]] std::unique_ptr<Slot> acquire(const CallOwner& owner) VEY_EXCLUDES(mMutex);
    size_t active() const VEY_EXCLUDES(mMutex);
    size_t activeFor(const CallOwner& owner) const VEY_EXCLUDES(mMutex);
    size_t perClientLimit() const { return mPerBucket; }
    size_t totalLimit() const { return mTotal; }
    // Calls all other users together, and each of them, may hold.
    size_t otherUsersLimit() const { return mOtherUsers; }
    size_t perOtherUserLimit() const { return mPerOtherUser; }
    // Runs whenever the count falls back to zero.
    void setIdleHook(std::function<void()> hook) VEY_EXCLUDES(mMutex);

private:
    struct UserCalls {
        size_t calls = 0;
        std::unordered_map<std::string, size_t> buckets;
    };

    CallLimiter(size_t perBucket, size_t total);
    void release(const CallOwner& owner, bool desktop) VEY_EXCLUDES(mMutex);

    const size_t mPerBucket;
    const size_t mTotal;
    const size_t mKept;
    const size_t mLight;
    const size_t mOtherUsers;
    const size_t mPerOtherUser;
    std::atomic<uint32_t> mDesktopUser;
    std::weak_ptr<CallLimiter> mSelf;
    mutable Vey::Thread::StdMutex mMutex;
    size_t mActive VEY_GUARDED_BY(mMutex) = 0;
    size_t mOtherUsersActive VEY_GUARDED_BY(mMutex) = 0;
    std::unordered_map<uint32_t, UserCalls> mUsers VEY_GUARDED_BY(mMutex);
    std::function<void()> mIdleHook VEY_GUARDED_BY(mMutex);
};

} // namespace vyx::services::ipc
