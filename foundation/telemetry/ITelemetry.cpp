/*
 * Keeps the checkpoint listeners behind one mutex and hands out copies of the list, so a copy
 * taken before a removal still holds the removed listener.
 */
#include "foundation/telemetry/ITelemetry.h"

#include <atomic>

namespace vyx::foundation {

ITelemetry* gTelemetry = nullptr;

namespace {
// Shared by every ITelemetry object, so a handle given out by one never matches an entry of
// another.
std::atomic<uint64_t> gNextCheckpointListener{0};
} // namespace

uint64_t ITelemetry::addCheckpointListener(CheckpointListener listener) {
    const uint64_t handle = ++gNextCheckpointListener;
    std::lock_guard<std::mutex> lock(mListenerMutex);
    mCheckpointListeners.push_back(CheckpointListenerEntry{std::move(listener), handle});
    return handle;
}

bool ITelemetry::removeCheckpointListener(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mListenerMutex);
    for (auto it = mCheckpointListeners.begin(); it != mCheckpointListeners.end(); ++it) {
        if (it->handle == handle) {
            mCheckpointListeners.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<ITelemetry::CheckpointListenerEntry> ITelemetry::checkpointListeners() const {
    std::lock_guard<std::mutex> lock(mListenerMutex);
    return mCheckpointListeners;
}

} // namespace vyx::foundation
