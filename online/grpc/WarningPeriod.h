#pragma once

#include <chrono>
#include <cstddef>

namespace vyx::services::ipc {

// Spaces out a warning that callers can cause as often as they like: it is logged the first time,
// then at most once a period, with the number of times it was held back. Not locked: each user
// keeps its own, on one thread or under its own lock.
class WarningPeriod {
public:
    explicit WarningPeriod(std::chrono::steady_clock::duration period = std::chrono::minutes(1))
        : mPeriod(period) {}

    // Whether the warning is logged now; `heldBack` gets how many times it was not since it last was.
    [[nodiscard]] bool due(size_t& heldBack) {
        const auto now = std::chrono::steady_clock::now();
        if (mLogged && now - mLast < mPeriod) {
            ++mHeldBack;
            return false;
        }
        mLogged = true;
        mLast = now;
        heldBack = mHeldBack;
        mHeldBack = 0;
        return true;
    }

private:
    std::chrono::steady_clock::duration mPeriod;
    std::chrono::steady_clock::time_point mLast;
    bool mLogged = false;
    size_t mHeldBack = 0;
};

} // namespace vyx::services::ipc
