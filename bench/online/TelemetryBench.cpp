// Telemetry cost and capacity:
// - the caller's cost of TelemetryManager::send from 1 and 8 threads, against pushing the same
//   event copy into a plain mutex-guarded queue drained by a worker;
// - the whole in-process pipeline (manager, dispatcher, both senders building their bodies) per
//   event from 8 threads, against a plain nlohmann::json dump of the same event;
// - events per second delivered over HTTPS to the loopback stand-in from 8 threads;
// - resident memory after 1,000,000 events with the stand-in down.
// Run by hand: online_telemetry_bench --benchmark_repetitions=5
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "online/app/OnlineServices.h"
#include "online/http/HttpClient.h"
#include "online/telemetry/TelemetryDispatcher.h"
#include "online/telemetry/TelemetryManager.h"
#include "shell/app/AppMainCommon.h"
#include "shell/config/ConfigSystem.h"
#include "tests/online/support/OnlineTestSupport.h"
#include "tests/support/TempDir.h"

using namespace vyx;
using namespace vyx::services;
using foundation::TelemetryEvent;

namespace {

// Measures telemetry at four depths: the cost of one send call, the pipeline with a transport that
// accepts everything, real delivery over HTTPS, and memory while the server is gone. The same
// sample event feeds them all. The send benchmarks share one long-lived manager and one plain
// queue, which main sets up and publishes through globals. The others start a manager of their own
// per iteration and push events through pumpEvents from this many threads; where posts are
// awaited, CountingTransport tells when enough have finished. The two server addresses must be set
// before the benchmarks run.
constexpr int kProducers = 8;

// The one event name is listed under two services, and the benchmarks that wait for posts expect
// two per event because of it. The name must stay equal to the one in sampleEvent.
const char* const kRegistry = R"({
  "vorn": [ { "taxonomy": "hwin.wfrm.load" } ],
  "skell": [ { "taxonomy": "hwin.wfrm.load", "config": { "span": "double" } } ]
})";

TelemetryEvent sampleEvent() {
    TelemetryEvent event("hwin.wfrm.load");
    event.attributes.set("span", "1234");
    event.attributes.set("checkpoint", "window_load_started");
    event.attributes.set("context", "https://example.test/page");
    return event;
}

// Baseline: a mutex queue with a consumer that empties it every 3 ms.
class PlainQueue {
public:
    PlainQueue() {
        mWorker = std::thread([this] {
            while (mRunning) {
                std::deque<TelemetryEvent> taken;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    // Swapping holds the lock for a moment only, however long the queue is. The
                    // events taken are destroyed at the end of the pass, outside the lock, so
                    // producers do not wait for that.
                    taken.swap(mQueue);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    // The join can take one sleep of about 3 ms. Events pushed after the last swap are simply
    // destroyed with the queue.
    ~PlainQueue() {
        mRunning = false;
        mWorker.join();
    }
    void push(const TelemetryEvent& event) {
        // The copy, with its allocations, is made before the lock is taken, so threads contend
        // only for the short move into the queue.
        TelemetryEvent copy = event;
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(std::move(copy));
    }

private:
    std::mutex mMutex;
    std::deque<TelemetryEvent> mQueue;
    std::atomic<bool> mRunning{true};
    // Started in the constructor's body, when all other members already exist for the thread to
    // use.
    std::thread mWorker;
};

TelemetryManager* gManager = nullptr;
PlainQueue* gQueue = nullptr;

// With 8 threads, all of them share the one manager while each holds its own event, so contention
// is confined to send.
void BM_TelemetryManagerSend(benchmark::State& state) {
    const TelemetryEvent event = sampleEvent();
    for (auto _ : state) {
        gManager->send(event);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainMutexQueuePush(benchmark::State& state) {
    const TelemetryEvent event = sampleEvent();
    for (auto _ : state) {
        gQueue->push(event);
    }
    state.SetItemsProcessed(state.iterations());
}

// Wall-clock time makes waiting for a lock count, which CPU time would hide in the runs with 8
// threads.
BENCHMARK(BM_TelemetryManagerSend)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainMutexQueuePush)->Threads(1)->Threads(8)->UseRealTime();

// Counts the posts a transport has finished; the real transport behind it is optional.
struct CountingTransport {
    std::atomic<uint64_t> finished{0};
    TelemetryTransport inner;
    // The returned function keeps a pointer to this object, so the object must outlive the manager
    // that uses it. The benchmarks declare it before the manager and stop the manager at the end
    // of each iteration.
    TelemetryTransport transport() {
        return [this](const std::string& url, std::unordered_map<std::string, std::string> headers,
                      std::string body) {
            const bool done = inner ? inner(url, std::move(headers), std::move(body)) : true;
            // Counted after the inner transport returns and whatever its result, so a failed post
            // also counts as finished. Without an inner transport each post succeeds at once.
            finished.fetch_add(1);
            return done;
        };
    }
};

// `perThread` events from each of 8 threads; returns once `expected()` posts have finished.
double pumpEvents(TelemetryManager& manager, int perThread, const std::function<bool()>& finished) {
    const TelemetryEvent event = sampleEvent();
    // The clock starts before the threads are created, so their start-up is part of the result.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                manager.send(event);
            }
        });
    }
    for (auto& p : producers) {
        p.join();
    }
    // The deadline counts from the start of the sending and keeps a post that never finishes from
    // blocking the run for good.
    const auto deadline = start + std::chrono::minutes(5);
    while (!finished() && std::chrono::steady_clock::now() < deadline) {
        // The check runs about every 200 microseconds, so the result can be late by roughly that
        // much.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Manager, dispatcher and both senders, with a transport that takes every body at once.
void BM_PipelinePerEvent(benchmark::State& state) {
    const int perThread = static_cast<int>(state.range(0));
    for (auto _ : state) {
        CountingTransport counting;
        TelemetryManager manager;
        manager.start(kRegistry, counting.transport());
        // For 2000 events per thread this is 2 * 8 * 2000 = 32000 posts. The items reported below
        // are events, so 16000 per iteration. The 2ull makes the multiplication 64 bits wide.
        const uint64_t expected = 2ull * kProducers * perThread; // one post per service
        // Only the time from pumpEvents is reported; starting and stopping the manager stay out of
        // it.
        state.SetIterationTime(
            pumpEvents(manager, perThread, [&] { return counting.finished.load() >= expected; }));
        manager.stop();
    }
    state.SetItemsProcessed(state.iterations() * kProducers * perThread);
}
BENCHMARK(BM_PipelinePerEvent)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: the same event as one nlohmann::json document, dumped.
void BM_PlainJsonDump(benchmark::State& state) {
    const TelemetryEvent event = sampleEvent();
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::object();
        doc["en"] = event.name;
        for (const auto& [key, value] : event.attributes) {
            doc[key] = value;
        }
        std::string text = doc.dump();
        // Keeps the compiler from dropping the dump as an unused result.
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainJsonDump);

std::string gStandInUrl;
std::string gDownUrl;

// Events delivered per second over HTTPS to the stand-in.
void BM_DeliveredToStandIn(benchmark::State& state) {
    const int perThread = static_cast<int>(state.range(0));
    settings::gConfigSystem->set("telemetry.skell.url", gStandInUrl + "/ok/skell",
                                 settings::ConfigScope::Application);
    settings::gConfigSystem->set("telemetry.vorn.url", gStandInUrl + "/ok/vorn",
                                 settings::ConfigScope::Application);
    for (auto _ : state) {
        CountingTransport counting;
        // Set before transport() is handed to the manager, so the first post already goes over the
        // network.
        counting.inner = &apps::sendTelemetryRequest;
        TelemetryManager manager;
        manager.start(kRegistry, counting.transport());
        // With 100 events per thread this is 1600 posts for 800 events.
        const uint64_t expected = 2ull * kProducers * perThread;
        state.SetIterationTime(
            pumpEvents(manager, perThread, [&] { return counting.finished.load() >= expected; }));
        manager.stop();
    }
    state.SetItemsProcessed(state.iterations() * kProducers * perThread);
}
BENCHMARK(BM_DeliveredToStandIn)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

long residentKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the 6 characters of "VmRSS:"; atol then passes over the blanks and stops at
            // the unit. A line with 20480 kB gives 20480, which the caller shows as 20 MiB.
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// 1,000,000 events while nothing answers: the queues stay bounded.
void BM_MemoryWithStandInDown(benchmark::State& state) {
    settings::gConfigSystem->set("telemetry.skell.url", gDownUrl + "/skell",
                                 settings::ConfigScope::Application);
    settings::gConfigSystem->set("telemetry.vorn.url", gDownUrl + "/vorn",
                                 settings::ConfigScope::Application);
    for (auto _ : state) {
        TelemetryManager manager;
        manager.start(kRegistry, &apps::sendTelemetryRequest);
        const long before = residentKiB();
        // 125000 events from each of 8 threads. The condition is true at once, so this returns
        // when the last send has returned and does not wait for delivery.
        pumpEvents(manager, 1000000 / kProducers, [] { return true; });
        // Read before the manager stops, so whatever it still holds in its queues is included.
        const long after = residentKiB();
        state.counters["rss_before_MiB"] = before / 1024.0;
        state.counters["rss_after_MiB"] = after / 1024.0;
        state.counters["dropped"] = static_cast<double>(manager.droppedEvents());
        manager.stop();
    }
}
BENCHMARK(BM_MemoryWithStandInDown)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    vyx::testing::OnlineProcess::instance();
    settings::ConfigSystem config;
    // The benchmarks write their server addresses through this pointer, so it must be set before
    // they run. It is cleared again before config goes out of scope.
    settings::gConfigSystem = &config;
    config.set("telemetry.correlationId", "bench", settings::ConfigScope::Application);

    // The stand-in with a CA of its own, and a port where nothing listens.
    vyx::test::TempDir dir;
    const std::string ca = dir.file("ca.crt");
    const std::string key = dir.file("ca.key");
    vyx::test::runQuietly("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          key + "' -out '" + ca + "'");
    std::ifstream caIn(ca);
    const std::string caPem((std::istreambuf_iterator<char>(caIn)), std::istreambuf_iterator<char>());
    vyx::testing::PeerProcess standIn(
        {"/usr/bin/python3", TELEMETRY_STANDIN, ca, key, dir.file("posts.jsonl")});
    gStandInUrl = "https://127.0.0.1:" + std::to_string(standIn.port());
    {
        // Started only to obtain a port number; it goes away at the end of this scope.
        vyx::testing::PeerProcess gone(
            {"/usr/bin/python3", TELEMETRY_STANDIN, ca, key, dir.file("gone.jsonl")});
        gDownUrl = "https://127.0.0.1:" + std::to_string(gone.port());
    }
    std::unique_ptr<apps::IOnlineServices> online = makeOnlineServices();
    apps::setOnlineServices(online.get());
    HttpClient client;
    // Replaces the client's list with the one generated certificate, and must be set before
    // init().
    client.caCertificates = {caPem};
    client.callbackQueue = foundation::WorkQueueHandle::fromName("http-wait");
    client.init();

    TelemetryManager manager;
    // This manager has an empty registry and a transport that accepts everything, so
    // BM_TelemetryManagerSend involves no network.
    manager.start("", [](const std::string&, std::unordered_map<std::string, std::string>, std::string) {
        return true;
    });
    PlainQueue queue;
    gManager = &manager;
    gQueue = &queue;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The manager is stopped while the HTTP client still exists, and the services pointer is
    // cleared before the object it points to is destroyed.
    manager.stop();
    HttpClient::term();
    apps::setOnlineServices(nullptr);
    settings::gConfigSystem = nullptr;
    return 0;
}
