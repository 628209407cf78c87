#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>

#include "base/thread/ThreadTime.h"

namespace Vey::Thread::TestSupport {

// A deadline this many milliseconds from now.
inline ThreadTime In(uint64_t ms) {
    return GetThreadTime() + ms;
}

// Polls a condition for at most ten seconds.
inline bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) {
            return true;
        }
        usleep(1000);
    }
    return condition();
}

} // namespace Vey::Thread::TestSupport
