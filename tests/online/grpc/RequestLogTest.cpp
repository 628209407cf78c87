#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "online/grpc/CallerShares.h"
#include "online/grpc/RequestLog.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::services::ipc::kUnknownUser;
using vyx::services::ipc::RequestLog;
using vyx::services::ipc::SummedCall;
using Clock = std::chrono::steady_clock;

// A request log on a clock the test moves, and the lines it writes.
class RequestLogTest : public ::testing::Test {
protected:
    RequestLog log{[this] { return now; }};
    vyx::test::RecordingLogger logger;
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);

    // Lines about other users' calls summed.
    std::vector<std::string> sums() const {
        std::vector<std::string> lines;
        for (const auto& record : logger.records()) {
            if (record.message.rfind("Calls of other users", 0) == 0) {
                lines.push_back(record.message);
            }
        }
        return lines;
    }
    // How many of `calls` calls of other users arriving now are logged one by one; the others are
    // summed as `how` for `uid`.
    size_t arrive(size_t calls, uint32_t uid, SummedCall how) {
        size_t logged = 0;
        for (size_t i = 0; i < calls; ++i) {
            if (log.logsCall(false)) {
                ++logged;
            } else {
                log.sum(uid, how);
            }
        }
        return logged;
    }
};

// Other users together get a budget of calls logged one by one each minute; the rest are summed in
// one line once the minute is over, which starts a new budget. The reserved side is logged always,
// whatever the others did, and takes nothing from their budget.
TEST_F(RequestLogTest, OtherUsersGetABudgetAMinuteAndTheRestIsSummed) {
    const size_t budget = RequestLog::kOutsiderCallsPerPeriod;
    EXPECT_EQ(arrive(budget - 2, 1001, SummedCall::Answered), budget - 2);
    EXPECT_EQ(arrive(3000, 1001, SummedCall::Refused), 2u);
    EXPECT_EQ(arrive(500, 1002, SummedCall::Answered), 0u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(log.logsCall(true));
    }
    now += std::chrono::seconds(59);
    log.flushDue();
    EXPECT_TRUE(sums().empty()) << "the minute is not over";
    now += std::chrono::seconds(1);
    log.flushDue();
    log.flushDue();
    ASSERT_EQ(sums().size(), 1u);
    EXPECT_EQ(sums()[0], "Calls of other users summed over the last 60 s: 3498 (500 answered, 2998 refused) "
                         "from 2 users, the most (2998) from user 1001");
    // A new minute, a new budget.
    EXPECT_EQ(arrive(budget + 5, 1001, SummedCall::Cancelled), budget);
    EXPECT_TRUE(log.logsCall(true));
    now += std::chrono::seconds(90);
    EXPECT_EQ(arrive(1, 1001, SummedCall::Cancelled), 1u) << "the minute past ends as a call arrives";
    ASSERT_EQ(sums().size(), 2u);
    EXPECT_EQ(sums()[1], "Calls of other users summed over the last 90 s: 5 (5 cancelled) from user 1001");
}

// Every kind of end is named; a flush (as a server stops) writes what is summed at once; a minute
// with nothing summed writes nothing.
TEST_F(RequestLogTest, SumsNameEveryKindAndTheUnknownUser) {
    EXPECT_EQ(arrive(RequestLog::kOutsiderCallsPerPeriod, 1001, SummedCall::Answered),
              RequestLog::kOutsiderCallsPerPeriod);
    for (SummedCall how : {SummedCall::Answered, SummedCall::Refused, SummedCall::Cancelled,
                           SummedCall::Failed, SummedCall::Taken, SummedCall::Subscribed}) {
        EXPECT_EQ(arrive(1, kUnknownUser, how), 0u);
    }
    now += std::chrono::seconds(5);
    log.flush();
    ASSERT_EQ(sums().size(), 1u);
    EXPECT_EQ(sums()[0],
              "Calls of other users summed over the last 5 s: 6 (1 answered, 1 refused, 1 cancelled, "
              "1 ended with an error, 1 taken, 1 subscriptions) from an unknown user");
    log.flush();
    now += std::chrono::minutes(3);
    log.flushDue();
    EXPECT_EQ(sums().size(), 1u);
    EXPECT_EQ(RequestLog::callerSuffix(1001, false), " (user 1001)");
    EXPECT_EQ(RequestLog::callerSuffix(kUnknownUser, false), " (an unknown user)");
    EXPECT_EQ(RequestLog::callerSuffix(0, true), "");
}

// However many users call, one period's sums name a bounded number of them and still count every call.
TEST_F(RequestLogTest, ManyUsersAreCountedWithinABound) {
    (void)arrive(RequestLog::kOutsiderCallsPerPeriod, 1, SummedCall::Answered);
    const uint32_t users = RequestLog::kMaxUsersCounted * 4;
    for (uint32_t uid = 2000; uid < 2000 + users; ++uid) {
        EXPECT_EQ(arrive(uid == 2000 ? 3 : 1, uid, SummedCall::Refused), 0u);
    }
    now += RequestLog::kPeriod;
    log.flushDue();
    ASSERT_EQ(sums().size(), 1u);
    EXPECT_EQ(sums()[0], "Calls of other users summed over the last 60 s: " + std::to_string(users + 2) +
                             " (" + std::to_string(users + 2) + " refused) from " +
                             std::to_string(RequestLog::kMaxUsersCounted) +
                             " or more users, the most (3) from user 2000");
}

} // namespace
