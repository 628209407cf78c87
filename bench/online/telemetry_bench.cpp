// Cost of TelemetryManager::send for its callers, from 1 and 8 threads, against pushing the
// same event copy into a plain mutex-guarded queue drained by a worker.
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "online/telemetry/TelemetryManager.h"

using namespace vyx;
using namespace vyx::services;
using foundation::TelemetryEvent;

namespace {

// Three attributes besides the name, so that each copy made by a benchmark has real content to
// duplicate.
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
                // Declared outside the lock's scope: the events taken are destroyed after the
                // mutex is released, so producers are held up by the swap alone.
                std::deque<TelemetryEvent> taken;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    taken.swap(mQueue);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    ~PlainQueue() {
        // The flag must be cleared before the join. The worker sees it at its next loop check,
        // about 3 ms later at worst, and events still queued are dropped with the deque.
        mRunning = false;
        mWorker.join();
    }
    void push(const TelemetryEvent& event) {
        // Copied before locking, so that the critical section holds a move and no copying.
        TelemetryEvent copy = event;
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(std::move(copy));
    }

private:
    std::mutex mMutex;
    std::deque<TelemetryEvent> mQueue;
    std::atomic<bool> mRunning{true};
    std::thread mWorker;
};

// Set in main before the benchmarks run; the benchmark functions use both pointers without a null
// check.
TelemetryManager* gManager = nullptr;
PlainQueue* gQueue = nullptr;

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

// Wall time is the measure because a thread blocked on a mutex uses almost no CPU time.
BENCHMARK(BM_TelemetryManagerSend)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainMutexQueuePush)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    TelemetryManager manager;
    // The callback ignores its arguments and reports true, so it adds no transport cost to the
    // figures.
    manager.start("", [](const std::string&, std::unordered_map<std::string, std::string>, std::string) {
        return true;
    });
    PlainQueue queue;
    gManager = &manager;
    gQueue = &queue;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    manager.stop();
    return 0;
}
