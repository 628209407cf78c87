/*
 * Tests the router that moves messages from registered outboxes to the registered inboxes
 * subscribed to their type. Most tests call routePass by hand, which makes one delivery round
 * happen at a known point; the last two use start and stop, where the router works on its own
 * while other threads post and dispatch. Mailboxes must subscribe before registerInbox, because
 * the router works from the subscriptions it saw at registration. A message nobody wants is
 * removed from its outbox and dropped, and a full inbox simply misses what does not fit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "foundation/messaging/MessageRouter.h"

namespace {

using vyx::foundation::messaging::Mailbox;
using vyx::foundation::messaging::makeMessage;
using vyx::foundation::messaging::MessagePtr;
using vyx::foundation::messaging::MessageRouter;
using vyx::foundation::messaging::payloadOf;

// The pair of source and seq identifies a message, so that loss, repetition and reordering can be
// told apart for each publisher.
struct Event {
    static constexpr uint64_t kTypeId = 0xABCDEF0102030405ULL;
    int source = 0;
    int seq = 0;
};
struct Nobody {
    static constexpr uint64_t kTypeId = 0x77;
};
struct Other {
    static constexpr uint64_t kTypeId = 0x0102030405060708ULL;
};

// A null handler is enough here: the router only needs the type to be listed, and the tests read
// the inbox with takeAll instead of dispatching.
void subscribeType(Mailbox& box, uint64_t type) {
    box.subscribe(type, nullptr);
}

TEST(MessageRouter, DeliversSharedMessageToEverySubscriberAndDropsTheRest) {
    Mailbox outbox("A Outbox", 32), inbox1("B Inbox", 32), inbox2("C Inbox", 32), bystander("D Inbox", 32);
    subscribeType(inbox1, Event::kTypeId);
    subscribeType(inbox2, Event::kTypeId);
    subscribeType(bystander, Other::kTypeId);
    MessageRouter router;
    router.registerOutbox(outbox);
    for (Mailbox* box : {&inbox1, &inbox2, &bystander}) {
        router.registerInbox(*box);
    }
    const MessagePtr event = makeMessage(Event{1, 1});
    (void)outbox.post(makeMessage(Nobody{}));
    (void)outbox.post(event);
    router.routePass();
    // Empty although Nobody has no subscriber: unroutable messages do not stay behind to block the
    // outbox.
    EXPECT_TRUE(outbox.takeAll().empty());
    const auto got1 = inbox1.takeAll();
    const auto got2 = inbox2.takeAll();
    ASSERT_EQ(got1.size(), 1u);
    ASSERT_EQ(got2.size(), 1u);
    EXPECT_EQ(got1[0].get(), event.get()); // the same object, not a copy
    EXPECT_EQ(got2[0].get(), event.get());
    EXPECT_TRUE(bystander.takeAll().empty());
}

TEST(MessageRouter, FullInboxMissesMessageOthersStillReceive) {
    Mailbox outbox("Outbox", 32), full("Full", 1), open("Open", 32);
    subscribeType(full, Event::kTypeId);
    subscribeType(open, Event::kTypeId);
    MessageRouter router;
    router.registerOutbox(outbox);
    router.registerInbox(full);
    router.registerInbox(open);
    // Fills the only slot with a type the inbox never subscribed to; post itself does not check
    // subscriptions.
    ASSERT_TRUE(full.post(makeMessage(Other{})));
    (void)outbox.post(makeMessage(Event{0, 1}));
    (void)outbox.post(makeMessage(Event{0, 2}));
    // Both events are refused by the full inbox, yet neither is held back from the open one.
    router.routePass();
    EXPECT_EQ(full.takeAll().size(), 1u); // only what it held before
    const auto got = open.takeAll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(payloadOf<Event>(got[0])->seq, 1); // Outbox order kept
    EXPECT_EQ(payloadOf<Event>(got[1])->seq, 2);
}

TEST(MessageRouter, RegistrationSnapshotsSubscriptionsAndIgnoresRepeats) {
    Mailbox outbox("Outbox", 32), inbox("Inbox", 32);
    MessageRouter router;
    router.registerOutbox(outbox);
    router.registerOutbox(outbox);
    router.registerInbox(inbox); // nothing subscribed yet
    subscribeType(inbox, Event::kTypeId);
    (void)outbox.post(makeMessage(Event{}));
    router.routePass();
    // The subscription came after registration, so the event was dropped rather than delivered
    // late.
    EXPECT_TRUE(inbox.takeAll().empty());

    // Registering again picks up the new subscription. The result of one message below also shows
    // that the first event was not kept in the outbox for this pass.
    router.registerInbox(inbox);
    router.registerInbox(inbox);
    (void)outbox.post(makeMessage(Event{}));
    router.routePass();
    EXPECT_EQ(inbox.takeAll().size(), 1u); // once, although registered twice
}

TEST(MessageRouter, ClearLeavesMessagesInOutboxes) {
    Mailbox outbox("Outbox", 32), inbox("Inbox", 32);
    subscribeType(inbox, Event::kTypeId);
    MessageRouter router;
    router.registerOutbox(outbox);
    router.registerInbox(inbox);
    // Afterwards the outbox is unknown to the router, so the pass does not drain it. Had it stayed
    // registered without any inbox, the event would have been dropped instead.
    router.clear();
    (void)outbox.post(makeMessage(Event{}));
    router.routePass();
    EXPECT_EQ(outbox.takeAll().size(), 1u);
    EXPECT_TRUE(inbox.takeAll().empty());
}

TEST(MessageRouter, PeriodAndSleepArithmetic) {
    // One million microseconds divided by the rate, with the fraction cut off: 1000000 / 120 =
    // 8333.33 gives 8333. A rate of zero yields the largest period and a negative one yields 0.
    EXPECT_EQ(MessageRouter::periodMicroseconds(120.0), 8333u);
    EXPECT_EQ(MessageRouter::periodMicroseconds(30.0), 33333u);
    EXPECT_EQ(MessageRouter::periodMicroseconds(0.0), UINT32_MAX);
    EXPECT_EQ(MessageRouter::periodMicroseconds(-5.0), 0u);
    struct Case {
        int64_t start, now;
        int64_t expected;
    };
    // The sleep is what remains of the period after the time already spent. With 8333
    // microseconds, a start of 1000 and now at 1001000, one million nanoseconds have passed and
    // 7333000 remain. A pass that overran gives 0, never a negative sleep.
    for (const Case& c : {Case{0, 0, 8'333'000}, Case{1000, 1'001'000, 7'333'000}, Case{0, 8'332'999, 1},
                          Case{0, 8'333'000, 0}, Case{0, 20'000'000, 0}}) {
        EXPECT_EQ(MessageRouter::sleepNanoseconds(c.start, c.now, 8333), c.expected) << c.now;
    }
}

TEST(MessageRouter, StartAndStopAreIdempotent) {
    MessageRouter router;
    router.stop();
    EXPECT_FALSE(router.isRunning());
    router.start(1000.0);
    EXPECT_TRUE(router.isRunning());
    // Starting again while running is harmless; the test checks only that the router still runs,
    // not which rate applies.
    router.start(5.0);
    EXPECT_TRUE(router.isRunning());
    router.stop();
    router.stop();
    EXPECT_FALSE(router.isRunning());
    router.start(1000.0); // a stopped router may run again
    router.stop();
}

TEST(MessageRouter, RunningRouterDeliversEachMessageOnceInOrder) {
    constexpr int kPublishers = 4;
    constexpr int kMessages = 300;
    // Declared before the router, so the mailboxes are destroyed after it.
    std::vector<std::unique_ptr<Mailbox>> outboxes;
    std::vector<std::unique_ptr<Mailbox>> inboxes;
    MessageRouter router;
    for (int i = 0; i < kPublishers; ++i) {
        // With 32 slots for 300 messages, a publisher can finish only if the router keeps draining
        // its outbox.
        outboxes.push_back(std::make_unique<Mailbox>("Out" + std::to_string(i), 32));
        router.registerOutbox(*outboxes.back());
    }
    // Each Inbox is drained by its own thread, standing in for a kernel.
    std::vector<std::map<int, std::vector<int>>> seen(3);
    for (size_t i = 0; i < seen.size(); ++i) {
        // Far above the 1200 messages sent, because an inbox that filled up would miss some and
        // break the exact counts.
        inboxes.push_back(std::make_unique<Mailbox>("In" + std::to_string(i), 100000));
        // The handler runs inside dispatch, so seen[i] is touched only by consumer i and needs no
        // lock; the main thread reads it after the join. The index is captured by value because
        // the loop variable changes.
        inboxes.back()->subscribe(Event::kTypeId, [&seen, i](const MessagePtr& m) {
            const Event* e = payloadOf<Event>(m);
            seen[i][e->source].push_back(e->seq);
        });
        router.registerInbox(*inboxes.back());
    }
    router.start(2000.0);
    std::atomic<bool> publishing{true};
    std::vector<std::thread> consumers;
    for (size_t i = 0; i < inboxes.size(); ++i) {
        consumers.emplace_back([&, i] {
            // A lost message would keep the total below 1200 for good; the deadline turns that
            // hang into a failed assertion.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            auto total = [&] {
                size_t n = 0;
                for (const auto& [source, seqs] : seen[i]) {
                    n += seqs.size();
                }
                return n;
            };
            while (total() < static_cast<size_t>(kPublishers * kMessages) &&
                   std::chrono::steady_clock::now() < deadline) {
                inboxes[i]->dispatch();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&, p] {
            // The number advances only after an accepted post, so a refusal leaves neither a gap
            // nor a change of order.
            for (int s = 0; s < kMessages;) {
                // A full Outbox refuses; the publisher retries once the router drained it.
                if (outboxes[static_cast<size_t>(p)]->post(makeMessage(Event{p, s}))) {
                    ++s;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
        });
    }
    for (std::thread& t : publishers) {
        t.join();
    }
    publishing = false;
    for (std::thread& t : consumers) {
        t.join();
    }
    router.stop();
    for (size_t i = 0; i < seen.size(); ++i) {
        // Four sources, each with exactly 300 entries where entry s holds s, rule out loss,
        // duplicates and reordering within a publisher. Nothing is claimed about the order between
        // publishers.
        ASSERT_EQ(seen[i].size(), static_cast<size_t>(kPublishers));
        for (const auto& [source, seqs] : seen[i]) {
            ASSERT_EQ(seqs.size(), static_cast<size_t>(kMessages)) << i << " " << source;
            for (int s = 0; s < kMessages; ++s) {
                ASSERT_EQ(seqs[static_cast<size_t>(s)], s);
            }
        }
    }
}

} // namespace
