/*
 * Exercises typed messages and the bounded mailbox that carries them. makeMessage wraps a payload
 * under its kTypeId, post queues it or returns false when the box is full, and the queue is
 * emptied either by takeAll, which hands the messages over, or by dispatch, which runs the
 * subscribed handlers on the calling thread. The tests pin down arrival order, refusal at
 * capacity, handlers that post to their own box, and posting from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/messaging/Mailbox.h"
#include "foundation/messaging/MessageTypeIds.h"

namespace {

using vyx::foundation::messaging::Mailbox;
using vyx::foundation::messaging::makeMessage;
using vyx::foundation::messaging::MessagePtr;
using vyx::foundation::messaging::payloadOf;

struct Ping {
    static constexpr uint64_t kTypeId = 0x1001;
    int value = 0;
};
struct Pong {
    static constexpr uint64_t kTypeId = 0x1002;
    std::string text;
};
// No test subscribes to this type, so it stands for a message that dispatch has to pass over.
struct Unknown {
    static constexpr uint64_t kTypeId = 0x9999;
};
struct Ready {
    static constexpr uint64_t kTypeId = vyx::domain::messages::qt::kQtApplicationReadyTypeId;
};

TEST(Message, CarriesPayloadAndTypeId) {
    const MessagePtr ping = makeMessage(Ping{7});
    EXPECT_EQ(ping->typeId(), 0x1001u);
    ASSERT_NE(payloadOf<Ping>(ping), nullptr);
    EXPECT_EQ(payloadOf<Ping>(ping)->value, 7);
    // Asking for the wrong payload type gives null instead of a miscast pointer, and an empty
    // MessagePtr gives null too.
    EXPECT_EQ(payloadOf<Pong>(ping), nullptr);
    EXPECT_EQ(payloadOf<Ping>(MessagePtr()), nullptr);
    EXPECT_EQ(makeMessage(Ready{})->typeId(), 0x013BB38D613B6F71u);
}

TEST(Mailbox, FullMailboxRefusesUntilEmptied) {
    // With capacity 0 the filling loops do not run, so the very first post must already be
    // refused.
    for (const uint64_t capacity : {0u, 1u, 32u}) {
        Mailbox box("Test Inbox", capacity);
        EXPECT_EQ(box.capacity(), capacity);
        for (uint64_t i = 0; i < capacity; ++i) {
            EXPECT_TRUE(box.post(makeMessage(Ping{static_cast<int>(i)})));
        }
        EXPECT_FALSE(box.post(makeMessage(Ping{-1}))) << capacity;
        const auto taken = box.takeAll();
        ASSERT_EQ(taken.size(), capacity);
        for (uint64_t i = 0; i < capacity; ++i) {
            EXPECT_EQ(payloadOf<Ping>(taken[i])->value, static_cast<int>(i)); // arrival order
        }
        EXPECT_TRUE(box.takeAll().empty());
        // A full second round fits only if takeAll released every slot.
        for (uint64_t i = 0; i < capacity; ++i) {
            EXPECT_TRUE(box.post(makeMessage(Ping{})));
        }
        EXPECT_FALSE(box.post(makeMessage(Ping{})));
    }
}

TEST(Mailbox, DispatchCallsHandlersInSubscriptionOrderAndSkipsOthers) {
    Mailbox box("Test Inbox", 32);
    std::vector<std::string> calls;
    box.subscribe(Ping::kTypeId, [&](const MessagePtr& m) {
        calls.push_back("a" + std::to_string(payloadOf<Ping>(m)->value));
    });
    box.subscribe(Ping::kTypeId, [&](const MessagePtr& m) {
        calls.push_back("b" + std::to_string(payloadOf<Ping>(m)->value));
    });
    box.subscribe(Pong::kTypeId, nullptr); // subscribed, but nothing handles it
    box.subscribeTo<Ready>([&](const Ready&) { calls.push_back("ready"); });

    // A null handler still counts as a subscription, and the two Ping handlers yield one entry.
    EXPECT_EQ(box.subscribedTypes(),
              (std::unordered_set<uint64_t>{Ping::kTypeId, Pong::kTypeId, Ready::kTypeId}));

    (void)box.post(makeMessage(Ping{1}));
    (void)box.post(makeMessage(Pong{"nobody"}));
    (void)box.post(makeMessage(Ready{}));
    (void)box.post(makeMessage(Ping{2}));
    (void)box.post(makeMessage(Unknown{}));
    (void)box.post(makeMessage(Ping{3}));
    // One call works through all six messages: Ping 1 reaches both handlers before Ready is looked
    // at, while Pong and Unknown are used up without a call.
    box.dispatch();
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "ready", "a2", "b2", "a3", "b3"}));
    EXPECT_TRUE(box.takeAll().empty());
}

TEST(Mailbox, MessagesPostedByHandlersWaitForNextDispatch) {
    Mailbox box("Self Inbox", 32);
    int handled = 0;
    box.subscribe(Ping::kTypeId, [&](const MessagePtr& m) {
        ++handled;
        const int v = payloadOf<Ping>(m)->value;
        // Values 0 to 3 are handled, one in each of four dispatches; value 3 posts nothing, so the
        // fifth dispatch finds an empty box.
        if (v < 3) {
            (void)box.post(makeMessage(Ping{v + 1}));
        }
    });
    (void)box.post(makeMessage(Ping{0}));
    for (int expected = 1; expected <= 4; ++expected) {
        box.dispatch();
        EXPECT_EQ(handled, expected);
    }
    box.dispatch();
    EXPECT_EQ(handled, 4);
}

TEST(Mailbox, ConcurrentPostsNeverExceedCapacityAndLoseNothingAccepted) {
    constexpr uint64_t kCapacity = 100;
    Mailbox box("Shared", kCapacity);
    std::atomic<int> accepted{0};
    std::atomic<int> received{0};
    std::atomic<bool> producing{true};
    std::thread taker([&] {
        // A message can be taken before its producer has added it to accepted, so received may
        // briefly run ahead. The two counts are comparable only once the producers have finished.
        while (producing || received < accepted) {
            const auto taken = box.takeAll();
            EXPECT_LE(taken.size(), kCapacity);
            received += static_cast<int>(taken.size());
            if (!producing && taken.empty()) {
                break;
            }
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                accepted += box.post(makeMessage(Ping{i})) ? 1 : 0;
            }
        });
    }
    for (std::thread& t : producers) {
        t.join();
    }
    // Cleared only after the joins, so that accepted is final when the taker sees the flag.
    producing = false;
    taker.join();
    // The taker can find the box empty just before the last posts arrive and then leave because
    // the flag has dropped, so the remainder is collected here.
    received += static_cast<int>(box.takeAll().size());
    EXPECT_EQ(received.load(), accepted.load());
    EXPECT_GT(accepted.load(), 0);
}

} // namespace
