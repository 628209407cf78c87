#pragma once

// Pieces of the thread library that tests reach directly.

#include <atomic>
#include <cstdint>

#include "base/thread/Thread.h"

namespace Vey::Thread::detail {

// The processor that Begin applies: -1 leaves the ideal processor alone, -2 selects the affinity mask.
struct ProcessorChooser {
    std::atomic<int32_t> defaultProcessor{-2}; // -2: round robin
    std::atomic<uint64_t> roundRobinMask{~uint64_t(0)};
    std::atomic<int32_t> counter{0};

    int32_t Choose(const ThreadParameters* parameters);
};

ProcessorChooser& GlobalProcessorChooser();

// The first accepted priority level for a requested one (-15, -2 ... 2, 15).
int32_t NormalizePriority(int32_t priority);
// The nice value that stands for an accepted level.
int NiceForPriority(int32_t level);

inline constexpr int kThreadPoolSize = 128;

// An alertable sleep of the calling thread: returns true early when Wake was called for it.
bool SleepAlertable(uint32_t milliseconds);

} // namespace Vey::Thread::detail
