#pragma once

#include <cstdint>

namespace Vey::Thread {

// Milliseconds on the library's own monotonic base; every time-out is an absolute value on it.
using ThreadTime = uint64_t;

// All bits set: wait without limit. Callers may also pass -1.
inline constexpr ThreadTime kTimeoutForever = ~ThreadTime(0);
// Do not wait at all.
inline constexpr ThreadTime kTimeoutNone = 0;

// Results of the lock and wait operations.
inline constexpr int kResultError = -1;
inline constexpr int kResultTimeout = -2;

// Monotonic milliseconds plus 10000, so that a real deadline never collides with 0.
ThreadTime GetThreadTime();

} // namespace Vey::Thread
