#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "foundation/core/WorkQueue.h"
#include "foundation/core/WorkerPool.h"

namespace vyx::test {

// The Qt application object and the work queues of a test program that drives components by
// hand: "kernel0" has no thread (the test runs it), the others have workers.
class ServiceTestProcess {
public:
    static ServiceTestProcess& instance() {
        // Never destroyed: worker threads may still hold items at exit.
        static ServiceTestProcess* process = new ServiceTestProcess();
        return *process;
    }

    static foundation::WorkQueueHandle kernelQueue() {
        return foundation::WorkQueueHandle::fromName("kernel0");
    }
    static foundation::WorkQueueHandle queue(const std::string& name) {
        return foundation::WorkQueueHandle::fromName(name);
    }

    // Runs what is queued for "kernel0" now, as a kernel tick would.
    static size_t runKernelItems() {
        std::vector<foundation::WorkItem> items;
        kernelQueue().takeUpTo(items);
        for (auto& item : items) {
            item.execute();
        }
        return items.size();
    }

    // Ticks (`tick`, then the kernel's items, with the Qt events of this thread) until `done` holds
    // or `ms` have passed.
    static bool tickUntil(const std::function<bool()>& done, const std::function<void()>& tick = {},
                          int ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            runKernelItems();
            if (tick) {
                tick();
            }
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    ServiceTestProcess() {
        static int argc = 1;
        static char name[] = "service_tests";
        static char* argv[] = {name, nullptr};
        mApp = new QCoreApplication(argc, argv);
        (void)foundation::initWorkQueues({{"kernel0", 0}, {"http-wait", 0}, {"graphql", 0}, {"network", 0}});
        mPool.reserve(6);
        mPool.start(queue("http-wait"), 2);
        mPool.start(queue("graphql"), 2);
        mPool.start(queue("network"), 2);
    }

    QCoreApplication* mApp = nullptr;
    foundation::WorkerPool mPool;
};

} // namespace vyx::test
