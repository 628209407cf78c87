#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace vyx::foundation::core {

// Remembers the thread that owns some state (for a component: the kernel thread that ticks it) so
// that functions meant only for that thread can check their caller in debug builds.
class ThreadChecker {
public:
    // Makes the calling thread the owner.
    void bindToCurrentThread() { mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    // Forgets the owner; the next check binds to its caller.
    void unbind() { mOwner.store(std::thread::id(), std::memory_order_relaxed); }
    // True when the caller is the owner, or when there is none yet (the caller then becomes it).
    bool calledOnOwningThread() {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id expected;
        if (mOwner.compare_exchange_strong(expected, self, std::memory_order_relaxed)) {
            return true;
        }
        return expected == self;
    }

private:
    std::atomic<std::thread::id> mOwner{};
};

} // namespace vyx::foundation::core

#ifdef NDEBUG
#define VYX_DCHECK_CALLED_ON_THREAD(checker) ((void)0)
#else
#define VYX_DCHECK_CALLED_ON_THREAD(checker)                                                                 \
    assert((checker).calledOnOwningThread() && "called off the thread that owns this state")
#endif
