#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/thread/ThreadAnnotations.h"

namespace vyx::services::ipc {

// Bounds the calls a server holds at once, per client (a partner process, see partnerOf, however
// many connections it opens) and in total, so that a client cannot pin memory with calls nobody
// answers. The last quarter of the total is kept for
// clients holding only a few calls: greedy clients are refused before the others are. Each
// admitted call holds a slot until the slot is destroyed; when the last slot goes, the idle hook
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
        Slot(std::shared_ptr<CallLimiter> limiter, std::string client);
        std::shared_ptr<CallLimiter> mLimiter;
        std::string mClient;
    };

    static constexpr size_t kDefaultPerClient = 100;
    static constexpr size_t kDefaultTotal = 200;
    // A client holding fewer calls than this may take the kept slots.
    static constexpr size_t kLightClientCalls = 4;

    static std::shared_ptr<CallLimiter> create(size_t perClient = kDefaultPerClient,
                                               size_t total = kDefaultTotal);
    CallLimiter(const CallLimiter&) = delete;
    CallLimiter& operator=(const CallLimiter&) = delete;

    // A slot for one more call of `client`; null when either bound is reached.
    [[nodiscard]] std::unique_ptr<Slot> acquire(const std::string& client) VEY_EXCLUDES(mMutex);
    size_t active() const VEY_EXCLUDES(mMutex);
    size_t activeFor(const std::string& client) const VEY_EXCLUDES(mMutex);
    size_t perClientLimit() const { return mPerClient; }
    size_t totalLimit() const { return mTotal; }
    // Runs whenever the count falls back to zero.
    void setIdleHook(std::function<void()> hook) VEY_EXCLUDES(mMutex);

private:
    CallLimiter(size_t perClient, size_t total);
    void release(const std::string& client) VEY_EXCLUDES(mMutex);

    const size_t mPerClient;
    const size_t mTotal;
    const size_t mKept;
    const size_t mLight;
    std::weak_ptr<CallLimiter> mSelf;
    mutable Vey::Thread::StdMutex mMutex;
    size_t mActive VEY_GUARDED_BY(mMutex) = 0;
    std::unordered_map<std::string, size_t> mPerClientActive VEY_GUARDED_BY(mMutex);
    std::function<void()> mIdleHook VEY_GUARDED_BY(mMutex);
};

} // namespace vyx::services::ipc
