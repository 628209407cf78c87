/*
 * Exercises the move-only callable that the work queues carry. Running an item consumes it, moving
 * it hands over its captures, and destroying it unrun releases them. Throwing and empty items are
 * executed in a row with ordinary ones, and a recording logger shows what `execute` reported in
 * place of letting the exception out.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>

#include "foundation/core/TestSupport.h"
#include "foundation/core/WorkItem.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::foundation::WorkItem;

const char* const kUncaught = "Uncaught exception while executing work item";

TEST(WorkItem, RunsSmallLargeAndMoveOnlyCallablesOnce) {
    int calls = 0;
    auto owned = std::make_unique<int>(7);
    std::array<int64_t, 32> big{};
    big[31] = 5;
    std::vector<WorkItem> items;
    items.emplace_back([&calls] { calls += 1; });
    items.emplace_back([&calls, p = std::move(owned)] { calls += *p * 10; });
    items.emplace_back([&calls, big] { calls += static_cast<int>(big[31]) * 100; });
    items.emplace_back(std::function<void()>([&calls] { calls += 1000; }));
    // Moving items around (vector growth, assignment) keeps each callable intact.
    for (int i = 0; i < 50; ++i) {
        items.emplace_back([] {});
    }
    // The round trip puts the move-only callable back into its slot, so the loop below finds all
    // 54 items filled.
    WorkItem moved = std::move(items[1]);
    EXPECT_FALSE(static_cast<bool>(items[1]));
    items[1] = std::move(moved);
    for (WorkItem& item : items) {
        ASSERT_TRUE(static_cast<bool>(item));
        item.execute();
        EXPECT_FALSE(static_cast<bool>(item)); // executing consumes the callable
    }
    // 1 + 7 * 10 + 5 * 100 + 1000 = 1571. Each counting item has its own decimal digit, so the
    // total shows which one was skipped or ran twice.
    EXPECT_EQ(calls, 1571);
}

TEST(WorkItem, DestroysCapturesWithoutRunning) {
    auto shared = std::make_shared<int>(1);
    {
        WorkItem small([shared] {});
        std::array<char, 200> pad{};
        WorkItem large([shared, pad] { (void)pad; });
        EXPECT_EQ(shared.use_count(), 3);
        WorkItem moved = std::move(large);
        // Still three: the local, `small` and `moved`. A move that left a reference behind in
        // `large` would make it four.
        EXPECT_EQ(shared.use_count(), 3);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(WorkItem, ExceptionsAreLoggedAndSwallowed) {
    vyx::test::RecordingLogger logger;
    std::vector<std::string> heard;
    logger.addListener(
        [&](vyx::ILogger::Severity, const char*, const std::string& m) { heard.push_back(m); });
    auto shared = std::make_shared<int>(1);
    std::vector<WorkItem> items;
    items.emplace_back([] { throw std::runtime_error("boom"); });
    items.emplace_back([] { throw 42; });
    items.emplace_back(WorkItem());
    items.emplace_back(std::function<void()>());
    items.emplace_back([shared] { throw std::logic_error("captures still released"); });
    int after = 0;
    items.emplace_back([&after] { after = 1; });
    shared.reset();
    for (WorkItem& item : items) {
        item.execute();
    }
    EXPECT_EQ(after, 1);
    const auto records = logger.records();
    // Six items give five records: the three throwing lambdas, the empty item and the item around
    // an empty std::function. The last item only sets `after`, which proves that the loop got past
    // the failures.
    ASSERT_EQ(records.size(), 5u);
    for (const auto& r : records) {
        EXPECT_EQ(r.severity, vyx::ILogger::Error);
        EXPECT_EQ(r.function, "vyx::foundation::WorkItem::execute");
        EXPECT_EQ(r.message, kUncaught);
    }
    EXPECT_EQ(heard.size(), 5u);
}

TEST(WorkItem, ExceptionWithoutLoggerIsStillSwallowed) {
    // The global logger pointer may be null, so the error path has to cope without one and still
    // leave the item empty.
    vyx::gLogger = nullptr;
    WorkItem item([] { throw std::runtime_error("nobody listens"); });
    item.execute();
    EXPECT_FALSE(static_cast<bool>(item));
}

} // namespace
