/*
 * Decides per call whether it gets its own log lines or is summed, over a period that all callers
 * share. logsCall and sum both let rollOver close a period that has run out, then open a new one
 * if none is open, so a period begins with a call and not on a fixed beat. takeSumsLine builds the
 * line while mMutex is held, and write logs it after the lock is gone, so that slow logging holds
 * up no other call. flushDue and flush bring out sums when no new call does.
 */
#include "online/grpc/RequestLog.h"

#include <utility>

#include "foundation/logging/Log.h"
#include "online/grpc/CallerShares.h"

namespace vyx::services::ipc {

namespace {

// Takes the index that sum makes from the enum. A new kind needs kSummedCallKinds raised with it,
// since that sizes byKind and bounds the loop in takeSumsLine.
const char* kindName(size_t kind) {
    switch (static_cast<SummedCall>(kind)) {
    case SummedCall::Answered:
        return "answered";
    case SummedCall::Refused:
        return "refused";
    case SummedCall::Cancelled:
        return "cancelled";
    case SummedCall::Failed:
        return "ended with an error";
    case SummedCall::Taken:
        return "taken";
    case SummedCall::Subscribed:
        return "subscriptions";
    }
    return "other";
}

} // namespace

RequestLog& RequestLog::process() {
    static RequestLog* log = new RequestLog(); // never destroyed: servers may log while the process exits
    return *log;
}

RequestLog::RequestLog(Clock clock)
    : mClock(clock != nullptr ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::string RequestLog::callerText(uint32_t uid) {
    return uid == kUnknownUser ? std::string("an unknown user") : "user " + std::to_string(uid);
}

std::string RequestLog::callerSuffix(uint32_t uid, bool reserved) {
    return reserved ? std::string() : " (" + callerText(uid) + ")";
}

// A reserved call returns before the lock and neither opens a period nor uses up its allowance. Of
// the others, the tenth in a period still gets true and the eleventh false.
bool RequestLog::logsCall(bool reserved) {
    if (reserved) {
        return true;
    }
    std::string line;
    bool logs = false;
    {
        Vey::Thread::LockGuard lock(mMutex);
        const auto now = mClock();
        // Has to come before the allowance is checked: it resets mLoggedInPeriod, without which
        // the first call after a full period would be judged by the old count.
        line = rollOver(now);
        if (!mPeriodOpen) {
            mPeriodOpen = true;
            mPeriodStart = now;
        }
        logs = mLoggedInPeriod < kOutsiderCallsPerPeriod;
        if (logs) {
            ++mLoggedInPeriod;
        }
    }
    write(line);
    return logs;
}

void RequestLog::sum(uint32_t uid, SummedCall how) {
    std::string line;
    {
        Vey::Thread::LockGuard lock(mMutex);
        const auto now = mClock();
        line = rollOver(now);
        if (!mPeriodOpen) {
            mPeriodOpen = true;
            mPeriodStart = now;
        }
        ++mSums.byKind[static_cast<size_t>(how)];
        ++mSums.total;
        // A user already in the map is counted even when the map is full. A 65th user adds to the
        // total and its kind alone, which bounds the map's memory.
        if (const auto counted = mSums.byUser.find(uid); counted != mSums.byUser.end()) {
            ++counted->second;
        } else if (mSums.byUser.size() < kMaxUsersCounted) {
            mSums.byUser.emplace(uid, 1);
        }
        mSummed = true;
    }
    write(line);
}

void RequestLog::flushDue() {
    // The flag is just a hint, so relaxed order will do: the sums are read under the lock, and a
    // stale false merely leaves the line to a later call.
    if (!mSummed.load(std::memory_order_relaxed)) {
        return;
    }
    std::string line;
    {
        Vey::Thread::LockGuard lock(mMutex);
        line = rollOver(mClock());
    }
    write(line);
}

void RequestLog::flush() {
    std::string line;
    {
        Vey::Thread::LockGuard lock(mMutex);
        // Leaves mPeriodOpen and mLoggedInPeriod alone, so a flush does not renew the allowance.
        line = takeSumsLine(mClock());
    }
    write(line);
}

std::string RequestLog::rollOver(std::chrono::steady_clock::time_point now) {
    // With a period of one minute, a call 59 s after the start changes nothing and one at 60 s
    // closes it.
    if (!mPeriodOpen || now - mPeriodStart < kPeriod) {
        return std::string();
    }
    std::string line = takeSumsLine(now);
    mPeriodOpen = false;
    mLoggedInPeriod = 0;
    return line;
}

std::string RequestLog::takeSumsLine(std::chrono::steady_clock::time_point now) {
    if (mSums.total == 0) {
        return std::string();
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - mPeriodStart).count();
    std::string kinds;
    for (size_t kind = 0; kind < kSummedCallKinds; ++kind) {
        if (mSums.byKind[kind] > 0) {
            kinds += (kinds.empty() ? "" : ", ") + std::to_string(mSums.byKind[kind]) + " " + kindName(kind);
        }
    }
    uint32_t most = 0;
    size_t mostCalls = 0;
    for (const auto& [uid, calls] : mSums.byUser) {
        // On a tie the lower id wins, so the line does not depend on the map's order of iteration.
        if (calls > mostCalls || (calls == mostCalls && uid < most)) {
            most = uid;
            mostCalls = calls;
        }
    }
    std::string from;
    if (mSums.byUser.size() == 1 && mostCalls == mSums.total) {
        from = "from " + callerText(most);
    } else {
        from = "from " + std::to_string(mSums.byUser.size()) +
               (mSums.byUser.size() >= kMaxUsersCounted ? " or more" : "") + " users, the most (" +
               std::to_string(mostCalls) + ") from " + callerText(most);
    }
    std::string line = "Calls of other users summed over the last " + std::to_string(seconds) +
                       " s: " + std::to_string(mSums.total) + " (" + kinds + ") " + from;
    mSums = Sums();
    mSummed = false;
    // The next period starts now: the sums that follow cover the time since this line.
    mPeriodStart = now;
    return line;
}

void RequestLog::write(const std::string& line) {
    if (!line.empty()) {
        VYX_LOG_INFO("%s", line.c_str());
    }
}

} // namespace vyx::services::ipc
