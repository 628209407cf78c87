/*
 * Keeps a fixed table of functions that starting threads run. A mutex serializes changes to the
 * table, while readers load each slot atomically, so starting a thread never waits for a
 * registration.
 */
#include "base/thread/ThreadStartHooks.h"

#include <atomic>
#include <mutex>

namespace Vey::Thread {

namespace {

// Read without a lock by starting threads; the mutex only orders adding and removing.
std::atomic<ThreadStartHook> gHooks[kMaxThreadStartHooks];
std::mutex gHooksMutex;

} // namespace

bool AddThreadStartHook(ThreadStartHook hook) {
    if (hook == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> hold(gHooksMutex);
    int freeSlot = -1;
    // The scan goes on past a free slot because the same hook may sit further along, after an
    // earlier one was removed.
    for (int i = 0; i < kMaxThreadStartHooks; ++i) {
        const ThreadStartHook present = gHooks[i].load(std::memory_order_relaxed);
        if (present == hook) {
            return true;
        }
        if (present == nullptr && freeSlot < 0) {
            freeSlot = i;
        }
    }
    if (freeSlot < 0) {
        return false;
    }
    gHooks[freeSlot].store(hook, std::memory_order_release);
    return true;
}

void RemoveThreadStartHook(ThreadStartHook hook) {
    std::lock_guard<std::mutex> hold(gHooksMutex);
    for (auto& slot : gHooks) {
        if (slot.load(std::memory_order_relaxed) == hook) {
            slot.store(nullptr, std::memory_order_release);
        }
    }
}

void RunThreadStartHooks() {
    for (auto& slot : gHooks) {
        // Acquire pairs with the release store in AddThreadStartHook, making whatever was set up
        // before registration visible here.
        const ThreadStartHook hook = slot.load(std::memory_order_acquire);
        if (hook != nullptr) {
            hook();
        }
    }
}

} // namespace Vey::Thread
