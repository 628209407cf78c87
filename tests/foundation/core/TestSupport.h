#pragma once

// Helpers shared by the runtime's tests.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/WorkQueue.h"

namespace vyx::testing {

// Builds the work-queue table for one test and destroys it afterwards.
class WorkQueueTable {
public:
    explicit WorkQueueTable(const std::vector<std::string>& names) {
        std::vector<foundation::WorkQueueSpec> specs;
        for (const std::string& name : names) {
            specs.push_back({name, 0});
        }
        ok = foundation::initWorkQueues(specs);
    }
    ~WorkQueueTable() { foundation::destroyWorkQueues(); }
    bool ok = false;
};

// Polls `condition` until it holds or `limit` passes; the result is the condition's last value.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace vyx::testing
