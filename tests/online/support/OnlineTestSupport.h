#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "foundation/core/WorkQueue.h"
#include "foundation/core/WorkerPool.h"
#include "tests/support/PeerProcess.h"

extern char** environ;

namespace vyx::testing {

using PeerProcess = vyx::test::PeerProcess;

inline std::string supportFile(const std::string& name) {
    return std::string(VEY_TEST_SOURCE_DIR) + "/tests/online/support/" + name;
}

// The Qt application object, the work queues and their workers of a test program.
class OnlineProcess {
public:
    static OnlineProcess& instance() {
        // Never destroyed: worker threads may still hold items at exit.
        static OnlineProcess* process = new OnlineProcess();
        return *process;
    }
    foundation::WorkQueueHandle queue(const std::string& name) const {
        return foundation::WorkQueueHandle::fromName(name);
    }

private:
    OnlineProcess() {
        static int argc = 1;
        static char name[] = "online_tests";
        static char* argv[] = {name, nullptr};
        mApp = new QCoreApplication(argc, argv);
        (void)foundation::initWorkQueues({{"http-wait", 0}, {"callbacks", 0}, {"graphql", 0}});
        mPool.reserve(5);
        mPool.start(foundation::WorkQueueHandle::fromName("http-wait"), 2);
        mPool.start(foundation::WorkQueueHandle::fromName("callbacks"), 1);
        mPool.start(foundation::WorkQueueHandle::fromName("graphql"), 2);
    }

    QCoreApplication* mApp = nullptr;
    foundation::WorkerPool mPool;
};

// Waits until `done` holds, for at most `ms`, spinning the main thread's event loop.
inline bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace vyx::testing
