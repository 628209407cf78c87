#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/thread/ThreadAnnotations.h"

namespace vyx::services::ipc {

// How a call whose lines were summed went.
enum class SummedCall : uint8_t {
    Answered,   // answered by the server
    Refused,    // refused before it was served
    Cancelled,  // cancelled by its client, its deadline, or the server's end
    Failed,     // ended with another error
    Taken,      // taken up (a server that logs no end)
    Subscribed, // a subscription
};
constexpr size_t kSummedCallKinds = 6;

// Decides which calls the program's log keeps line by line, so that no caller can push out what the
// log holds from before it: the calls of the reserved side (see CallerShares::reserved) are logged one
// by one, always; those of all other users together up to kOutsiderCallsPerPeriod a period, and the
// rest are summed by how they went and written in one line once the period is over. Whatever other
// users send, they add at most that many calls' lines and one line a period. One for the process, as
// the log is; thread-safe.
class RequestLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr size_t kOutsiderCallsPerPeriod = 10;
    static constexpr std::chrono::steady_clock::duration kPeriod = std::chrono::minutes(1);
    // Users named in one period's sums; the calls of more are summed without their user.
    static constexpr size_t kMaxUsersCounted = 64;

    static RequestLog& process();

    // `clock` null: the steady clock.
    explicit RequestLog(Clock clock = nullptr);
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // For a call that arrived now, of the reserved side or not: whether its lines are written one by
    // one. One that is not is handed to sum once, when it is summed (as it ends, or at once when no
    // end is logged).
    [[nodiscard]] bool logsCall(bool reserved) VEY_EXCLUDES(mMutex);
    void sum(uint32_t uid, SummedCall how) VEY_EXCLUDES(mMutex);
    // Writes the sums once their period is over. Each call above does; servers also call it now and
    // then, so that the last sums come out after a flood stopped.
    void flushDue() VEY_EXCLUDES(mMutex);
    // Writes the sums now, period over or not (when a server stops).
    void flush() VEY_EXCLUDES(mMutex);

    // How a line names the caller: "user 1000", or "an unknown user".
    static std::string callerText(uint32_t uid);
    // What a call's lines end with: nothing for the reserved side, else " (user 1000)".
    static std::string callerSuffix(uint32_t uid, bool reserved);

private:
    struct Sums {
        std::array<size_t, kSummedCallKinds> byKind{};
        size_t total = 0;
        std::unordered_map<uint32_t, size_t> byUser;
    };

    // The line for what is summed, emptied; empty when nothing is. Starts a new period.
    std::string takeSumsLine(std::chrono::steady_clock::time_point now) VEY_REQUIRES(mMutex);
    // Ends the period when it is over; the line of its sums, if any.
    std::string rollOver(std::chrono::steady_clock::time_point now) VEY_REQUIRES(mMutex);
    static void write(const std::string& line);

    Clock mClock;
    // Anything summed not yet written: lets flushDue return without the lock.
    std::atomic<bool> mSummed{false};
    Vey::Thread::StdMutex mMutex;
    bool mPeriodOpen VEY_GUARDED_BY(mMutex) = false;
    std::chrono::steady_clock::time_point mPeriodStart VEY_GUARDED_BY(mMutex);
    size_t mLoggedInPeriod VEY_GUARDED_BY(mMutex) = 0;
    Sums mSums VEY_GUARDED_BY(mMutex);
};

} // namespace vyx::services::ipc
