// Router pass and publish-to-handler cost.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "foundation/messaging/MessageRouter.h"

namespace {

using vyx::foundation::messaging::Mailbox;
using vyx::foundation::messaging::makeMessage;
using vyx::foundation::messaging::MessagePtr;
using vyx::foundation::messaging::MessageRouter;
using vyx::foundation::messaging::payloadOf;

// Measures the message bus by moving messages from Outboxes through a routing pass into Inboxes.
// Bus builds the 16 x 16 set-up and feeds either MessageRouter or the hash-set variant, so both do
// the same work. Two further benchmarks follow a single message to its handler on one thread and
// compare that with a direct std::function call. The last one runs the router and a subscriber on
// their own threads and measures the delay from the timestamp carried in Tick to the handler.
struct Tick {
    static constexpr uint64_t kTypeId = 0x5449434B;
    int64_t sentNs = 0;
};
// Has no subscriber in these benchmarks, so each pass also pays for looking up a type and finding
// nothing.
struct Unrouted {
    static constexpr uint64_t kTypeId = 0x554E524F;
};

// The steady clock never steps backwards, so the difference of two readings in this process is a
// valid duration.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The router as its tables are first described: hash sets of Inboxes per type and of Outboxes.
class HashSetRouter {
public:
    // Reads the subscribed types once, at registration. An Inbox must therefore subscribe first; a
    // type added later would not reach mSubscribers.
    void registerInbox(Mailbox& inbox) {
        for (uint64_t type : inbox.subscribedTypes()) {
            mSubscribers[type].insert(&inbox);
        }
    }
    void registerOutbox(Mailbox& outbox) { mOutboxes.insert(&outbox); }
    void routePass() {
        std::lock_guard<std::mutex> lock(mMutex);
        for (Mailbox* outbox : mOutboxes) {
            // Every Outbox is emptied on each pass, including messages whose type nobody
            // subscribes to; those are dropped by the continue below.
            for (const MessagePtr& message : outbox->takeAll()) {
                const auto it = mSubscribers.find(message->typeId());
                if (it == mSubscribers.end()) {
                    continue;
                }
                // Subscribers receive the same MessagePtr, and a refused post is ignored, so one
                // Inbox cannot hold up the others.
                for (Mailbox* inbox : it->second) {
                    (void)inbox->post(message);
                }
            }
        }
    }

private:
    std::mutex mMutex;
    // The tables hold plain pointers and own nothing, so the Mailboxes must outlive the router's
    // use of them.
    std::unordered_map<uint64_t, std::unordered_set<Mailbox*>> mSubscribers;
    std::unordered_set<Mailbox*> mOutboxes;
};

constexpr int kBoxes = 16;
constexpr int kPerOutbox = 2; // 16 x 2 messages reach each Inbox: its full capacity of 32

struct Bus {
    Bus() {
        for (int i = 0; i < kBoxes; ++i) {
            outboxes.push_back(std::make_unique<Mailbox>(fmt::format("C{} Outbox", i), 32));
            inboxes.push_back(std::make_unique<Mailbox>(fmt::format("C{} Inbox", i), 32));
            // No handler is needed, because drain() empties the Inboxes with takeAll() and never
            // dispatches.
            inboxes.back()->subscribe(Tick::kTypeId, nullptr);
        }
        message = makeMessage(Tick{});
    }
    template <typename Router>
    void registerWith(Router& router) {
        for (int i = 0; i < kBoxes; ++i) {
            router.registerOutbox(*outboxes[static_cast<size_t>(i)]);
            router.registerInbox(*inboxes[static_cast<size_t>(i)]);
        }
    }
    // Puts three messages in each Outbox, two Tick and one Unrouted, so a pass takes 48 messages
    // and 32 of them have subscribers. The same two message objects are posted every time, which
    // keeps payload creation out of the timing.
    void publish() {
        for (auto& box : outboxes) {
            for (int m = 0; m < kPerOutbox; ++m) {
                (void)box->post(message);
            }
            (void)box->post(unrouted);
        }
    }
    // Must run after each pass: the Inboxes are full by then and need room for the next round. The
    // sum is 16 Inboxes x 32 messages = 512 when everything arrived.
    size_t drain() {
        size_t n = 0;
        for (auto& box : inboxes) {
            n += box->takeAll().size();
        }
        return n;
    }
    // Held by unique_ptr so that a Mailbox keeps its address while the vectors grow; the routers
    // are given references to them.
    std::vector<std::unique_ptr<Mailbox>> outboxes, inboxes;
    MessagePtr message;
    MessagePtr unrouted = makeMessage(Unrouted{});
};

// One pass over 16 Outboxes x 16 Inboxes, 512 deliveries; publishing and draining included.
void BM_Router_Pass16x16(benchmark::State& state) {
    Bus bus;
    MessageRouter router;
    bus.registerWith(router);
    size_t delivered = 0;
    for (auto _ : state) {
        bus.publish();
        router.routePass();
        delivered += bus.drain();
    }
    // Counts real deliveries rather than an assumed 512 per iteration, so lost messages would show
    // up as a lower rate.
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
}
BENCHMARK(BM_Router_Pass16x16);

void BM_HashSetRouter_Pass16x16(benchmark::State& state) {
    Bus bus;
    HashSetRouter router;
    bus.registerWith(router);
    size_t delivered = 0;
    for (auto _ : state) {
        bus.publish();
        router.routePass();
        delivered += bus.drain();
    }
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
}
BENCHMARK(BM_HashSetRouter_Pass16x16);

// Publish, one pass, dispatch, handler: the bus's own cost per message, no waiting.
void BM_Bus_PublishToHandlerSync(benchmark::State& state) {
    Mailbox outbox("P Outbox", 32), inbox("S Inbox", 32);
    uint64_t handled = 0;
    inbox.subscribe(Tick::kTypeId, [&handled](const MessagePtr&) { ++handled; });
    MessageRouter router;
    router.registerOutbox(outbox);
    router.registerInbox(inbox);
    for (auto _ : state) {
        (void)outbox.post(makeMessage(Tick{}));
        router.routePass();
        inbox.dispatch();
    }
    benchmark::DoNotOptimize(handled);
}
BENCHMARK(BM_Bus_PublishToHandlerSync);

// Baseline for the above: a std::function call with a freshly made shared payload.
void BM_DirectCall_PublishToHandler(benchmark::State& state) {
    uint64_t handled = 0;
    std::function<void(const MessagePtr&)> handler = [&handled](const MessagePtr&) { ++handled; };
    for (auto _ : state) {
        // The message is made inside the loop so that this baseline pays for creating the payload,
        // as the bus benchmark does.
        handler(makeMessage(Tick{}));
    }
    benchmark::DoNotOptimize(handled);
}
BENCHMARK(BM_DirectCall_PublishToHandler);

// Latency with the router thread running at range(0) passes per second and a subscriber
// dispatching its Inbox every 100 us; reported as mean latency in microseconds. The pass period
// dominates: about half a period on average.
void BM_Bus_PublishToHandlerLive(benchmark::State& state) {
    Mailbox outbox("P Outbox", 32), inbox("S Inbox", 32);
    // -1 means that no message has been handled since the last reset. It is atomic because the
    // subscriber thread writes it while the benchmark thread polls it.
    std::atomic<int64_t> lastLatency{-1};
    inbox.subscribe(Tick::kTypeId,
                    [&](const MessagePtr& m) { lastLatency = nowNs() - payloadOf<Tick>(m)->sentNs; });
    MessageRouter router;
    router.registerOutbox(outbox);
    router.registerInbox(inbox);
    router.start(static_cast<double>(state.range(0)));
    std::atomic<bool> running{true};
    std::thread subscriber([&] {
        while (running) {
            inbox.dispatch();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    int64_t total = 0;
    const int64_t periodUs = MessageRouter::periodMicroseconds(static_cast<double>(state.range(0)));
    // A fixed seed gives every run the same sequence of publishing points.
    uint64_t seed = 0x9E3779B97F4A7C15ULL;
    for (auto _ : state) {
        // Publish at a random point of the pass period, as a kernel tick would.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift leaves 31 bits, so the cast cannot go negative and the remainder lies between
        // 0 and periodUs - 1.
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(seed >> 33) % periodUs));
        // The reset has to come before the post. Done afterwards, it could overwrite a latency
        // already stored, and the loop below would wait forever.
        lastLatency = -1;
        (void)outbox.post(makeMessage(Tick{nowNs()}));
        // This polling does not add to the reported latency, since the handler takes the end time
        // itself.
        while (lastLatency.load() < 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        total += lastLatency.load();
    }
    // The subscriber uses running and inbox by reference, so it must be joined before those locals
    // go away.
    running = false;
    subscriber.join();
    router.stop();
    // Nanoseconds are summed, divided by 1000 for microseconds and then by the iterations; the
    // lower bound of 1 avoids a division by zero. At 120 passes per second a period is about 8333
    // us, so a mean near 4200 us is expected.
    state.counters["mean_latency_us"] =
        static_cast<double>(total) / 1000.0 / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
// Most of the time is spent asleep or on other threads, so wall time is the meaningful measure.
// The fixed 60 iterations bound the run length.
BENCHMARK(BM_Bus_PublishToHandlerLive)
    ->Arg(120)
    ->Arg(2000)
    ->Iterations(60)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
