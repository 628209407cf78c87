// Installation notifications through the bridge: from the background service's stand-in over the IPC
// client, the status tracker and a status stream to a partner, against the stand-in's own send rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "connect/bgs/BackgroundServiceClient.h"
#include "connect/offers/BigStoreIdMapper.h"
#include "connect/server/PortavoServer.h"
#include "connect/status/ContentStatusTracker.h"
#include "connect/status/StatusRequests.h"
#include "content_control_service.grpc.pb.h"
#include "foundation/core/WorkQueue.h"
#include "tests/connect/bgs/StandIn.h"

namespace {

using Clock = std::chrono::steady_clock;

// The second field of statm is the resident size in pages: with 4096-byte pages the factor is 4,
// so 2500 pages give 10,000. It measures this process, which here holds the bridge's parts and the
// partner's reader together.
long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The bridge's side, stepped on one "kernel" thread as the connect component does.
class Bridge : public vyx::apps::PortavoRequestManager {
public:
    Bridge() {
        // Writing to a socket the other end has closed would otherwise end the process.
        std::signal(SIGPIPE, SIG_IGN);
        // A function-local static, so the queues are set up once. The client and the server below
        // refer to this queue by the same name.
        static const bool queues = vyx::foundation::initWorkQueues({{"kernel0", 0}});
        (void)queues;
        (void)vyx::apps::BigStoreIdMapper::indexDocument(
            R"({"offers":[{"pallackId":"A","microsoftId":"MA","gameSlug":"a"}]})");
        standIn =
            std::make_unique<vyxtest::StandIn>("/tmp/status_bench_" + std::to_string(getpid()) + ".jsonl");
        client = std::make_unique<vyx::apps::BackgroundServiceClient>(
            standIn->port(), "bench", vyxtest::testCredentials(),
            vyx::foundation::WorkQueueHandle::fromName("kernel0"));
        (void)client->waitForConnection(30000);
        tracker = std::make_unique<vyx::apps::ContentStatusTracker>(*client);
        tracker->start();
        vyx::apps::PortavoServer::Config config;
        config.manager = this;
        config.workQueueName = "kernel0";
        config.port = vyxtest::freePort();
        config.enableSsl = false;
        (void)server.start(config);
        // This thread alone steps the server and the requests while the bridge runs. Its pause of
        // 200 microseconds is part of every measured latency.
        kernel = std::thread([this] {
            while (!stop) {
                server.pumpWork();
                requests.step();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // Subscriptions in place before anything is pushed.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        // Waits for four recorded subscriptions, or 60 s at most. A notification pushed earlier
        // could find no subscriber.
        while (standIn->recordsOf("subscribe").size() < 4 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stub = vyx::connect::ContentControlService::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(server.listeningPort()), grpc::InsecureChannelCredentials()));
        // Read blocks until a message comes or the stream ends. The context is a member so that
        // the destructor can cancel the stream from another thread.
        reader = std::thread([this] {
            vyx::connect::MonitorStatusRequest request;
            request.add_content_id("MA");
            auto stream = stub->MonitorStatus(&context, request);
            vyx::connect::ContentStatus status;
            while (stream->Read(&status)) {
                lastNumerator = status.progress_numerator();
                ++received;
            }
            (void)stream->Finish();
        });
    }
    ~Bridge() override {
        context.TryCancel();
        reader.join();
        stop = true;
        kernel.join();
        server.beginShutdown();
        requests.cancelAll();
        server.pumpWork();
        server.stop();
        tracker.reset();
        client.reset();
        standIn.reset();
    }

    // A notification with a new progress value; true once the stream has it.
    bool pushAndWait(int64_t value) {
        (void)standIn->send({{"cmd", "push"},
                             {"type", "DownloadProgressNotif"},
                             {"message", {{"slug", "a"}, {"bytesDownloaded", value}, {"bytesTotal", 1}}}});
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        // The value must differ from the last one received, or the wait would end before the
        // notification arrived.
        while (lastNumerator.load() != value) {
            if (Clock::now() > deadline) {
                return false;
            }
            // Yields instead of sleeping, so that no sleep interval is added to the latency.
            std::this_thread::yield();
        }
        return true;
    }
    // A burst from the stand-in; the seconds the stand-in itself took to send it.
    double burst(int count) {
        // The number of earlier records tells this burst's record from old ones: with 2 before,
        // the loop below waits for a third.
        const size_t before = standIn->recordsOf("burst").size();
        // A burst of the same size leaves its count here, so without the reset a second
        // burst(1000) would count as delivered at once.
        lastNumerator = -1;
        (void)standIn->send({{"cmd", "burst"}, {"slug", "a"}, {"offerId", "A"}, {"count", count}});
        const auto deadline = Clock::now() + std::chrono::seconds(300);
        // Only the final value matters: the burst is through when the stream shows count, even if
        // values in between were merged.
        while (lastNumerator.load() != count && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        for (;;) {
            const auto bursts = standIn->recordsOf("burst");
            if (bursts.size() > before || Clock::now() > deadline) {
                return bursts.empty() ? 0.0 : bursts.back().value("seconds", 0.0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Only status streams are served here; any other method gets no request object.
    vyx::apps::PortavoCallData* create(vyx::apps::DispatchId id) override {
        return id == vyx::apps::DispatchId::MonitorStatus ? new vyx::apps::MonitorStatusRequest(*tracker)
                                                          : nullptr;
    }
    // Taken off the list before the release, so that a later step can't reach a released call.
    void destroyRequest(vyx::apps::PortavoCallData* call) override {
        (void)requests.remove(call);
        server.release(call);
    }
    // The same call can come here more than once. A finished or cancelled one is released, a
    // waiting one is set going again, and a new one joins the list that the kernel thread steps.
    void onRequest(vyx::apps::PortavoCallData* call) override {
        if (call->finished() || call->cancelled()) {
            destroyRequest(call);
        } else if (call->waiting()) {
            call->setWaiting(false);
        } else {
            requests.add(call);
        }
    }
    // Stops the stepping but does not release the call; that is left to onRequest, whose first
    // case takes cancelled calls.
    void onClientCancelled(vyx::apps::PortavoCallData* call) override {
        if (!call->finished() && !call->cancelled()) {
            (void)requests.remove(call);
            call->cancel();
        }
    }

    std::unique_ptr<vyxtest::StandIn> standIn;
    std::unique_ptr<vyx::apps::BackgroundServiceClient> client;
    std::unique_ptr<vyx::apps::ContentStatusTracker> tracker;
    vyx::apps::PortavoServer server;
    vyx::apps::RequestList requests{vyx::apps::RequestList::Mode::Parallel};
    std::unique_ptr<vyx::connect::ContentControlService::Stub> stub;
    grpc::ClientContext context;
    std::thread kernel;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> lastNumerator{-1};
    std::atomic<int64_t> received{0};
};

// Built by the first benchmark that asks, before its timed loop, and shared by all of them.
Bridge& bridge() {
    static Bridge* instance = new Bridge(); // left for the process exit: streams end with it
    return *instance;
}

// One notification at a time: from the command to the stand-in until the partner's stream has it.
void BM_NotificationToStreamLatency(benchmark::State& state) {
    Bridge& b = bridge();
    std::vector<double> micros;
    // The values run from 10,000,001 upwards, far above the largest burst of 100,000, so none
    // equals a value left by a burst.
    int64_t value = 10'000'000;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!b.pushAndWait(++value)) {
            state.SkipWithError("notification lost");
            return;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    // With 300 samples these are the sorted entries 150 and 297.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_NotificationToStreamLatency)->Iterations(300)->UseRealTime();

// A burst: notifications per second through the bridge against the stand-in's own send rate.
void BM_BurstThroughput(benchmark::State& state) {
    Bridge& b = bridge();
    const int count = static_cast<int>(state.range(0));
    double standInSeconds = 0.0;
    for (auto _ : state) {
        standInSeconds += b.burst(count);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["standin_per_s"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()) /
                           std::max(standInSeconds, 1e-9));
}
BENCHMARK(BM_BurstThroughput)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident memory after 100,000 notifications, compared with before: a long-lived stream keeps only
// what it has not written yet.
void BM_MemoryAfterManyNotifications(benchmark::State& state) {
    Bridge& b = bridge();
    (void)b.burst(10000);
    // Read after a first burst, so what that one allocates is not counted as growth.
    const long before = residentKb();
    for (auto _ : state) {
        (void)b.burst(100000);
    }
    state.counters["rss_before_kb"] = static_cast<double>(before);
    state.counters["rss_growth_kb"] = static_cast<double>(residentKb() - before);
}
// Iterations(1) keeps the load at exactly one burst of 100,000, which the growth figure refers to.
BENCHMARK(BM_MemoryAfterManyNotifications)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
