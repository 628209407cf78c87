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
// answers and no other user can crowd out the reserved side: the calls are counted by user in a
// CallerShares ledger (the process's unless told otherwise) under its rule (callRule), each with
// the memory of its request. A program runs one server: the servers of one process share its
// calls, under the bound of the last one created. An admitted call holds a slot until its answer
// is sent (giveBack) or the slot is destroyed; when the limiter's last slot object goes, the idle
// hook runs (outside the lock).
class CallLimiter {
public:
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // The call is answered: what it held is given back now, while its object may live on a
        // little longer. Once only; any thread.
        void giveBack();

    private:
        friend class CallLimiter;
        Slot(std::shared_ptr<CallLimiter> limiter, uint32_t user, size_t requestBytes);
        std::shared_ptr<CallLimiter> mLimiter;
        uint32_t mUser;
        size_t mRequestBytes;
        std::atomic<bool> mHeld{true};
    };

    static constexpr size_t kDefaultTotal = 200;

    static std::shared_ptr<CallLimiter> create(size_t total = kDefaultTotal,
                                               CallerShares& shares = CallerShares::process());
    CallLimiter(const CallLimiter&) = delete;
    CallLimiter& operator=(const CallLimiter&) = delete;

    // A slot for one more call of user `user` whose request holds `requestBytes` in memory; null
    // when a bound of the calls or of the request bytes is reached.
    [[nodiscard]] std::unique_ptr<Slot> acquire(uint32_t user, size_t requestBytes = 0);
    size_t active() const { return mShares.held(Resource::Calls); }
    size_t activeFor(uint32_t user) const { return mShares.heldByUser(Resource::Calls, user); }
    // Runs whenever the last slot object of this limiter is destroyed.
    void setIdleHook(std::function<void()> hook) VEY_EXCLUDES(mMutex);

private:
    CallLimiter(size_t total, CallerShares& shares);
    // Takes them, or else gives back what closed connections still held and tries once more.
    bool takeRequestBytes(uint32_t user, size_t requestBytes);
    void giveBack(uint32_t user, size_t requestBytes);
    void slotGone() VEY_EXCLUDES(mMutex);

    std::weak_ptr<CallLimiter> mSelf;
    CallerShares& mShares;
    std::atomic<size_t> mSlots{0};
    Vey::Thread::StdMutex mMutex;
    std::function<void()> mIdleHook VEY_GUARDED_BY(mMutex);
};

} // namespace vyx::services::ipc
