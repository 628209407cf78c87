#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/core/AppComponentBase.h"
#include "foundation/core/WorkQueue.h"

namespace vyx::foundation::core {

// A thread that, at a fixed rate, runs the work queued for it and then ticks its components in
// name order. Its work queue is the queue of the same name.
class Kernel {
public:
    enum State : int32_t { Created = 0, Running = 1, Paused = 2, Exiting = 3 };
    using ComponentMap = std::map<std::string, std::shared_ptr<AppComponentBase>>;

    Kernel(std::string name, double tickRate);
    // The owner terminates a launched kernel first; a forgotten one is still stopped and joined.
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // Keeps the component already stored under `name`, if any. Called before launch.
    std::pair<ComponentMap::iterator, bool> addComponent(const std::string& name,
                                                         std::shared_ptr<AppComponentBase> component);
    // Attaches every component on the calling thread, then starts the kernel thread (once).
    void launch();
    void run();
    void pause();
    // Ends and joins the kernel thread, then detaches every component on the calling thread.
    void terminate();

    State state() const { return static_cast<State>(mState.load()); }
    const std::string& name() const { return mName; }
    double tickRate() const { return mTickRate; }
    WorkQueueHandle workQueue() const { return mWorkQueue; }

    // Whole microseconds to sleep after a tick that took `elapsedNs`; 0 when it overran. Each
    // tick's deadline counts from its own start, so lost time is never made up.
    static uint32_t sleepMicroseconds(double period, int64_t elapsedNs);

private:
    void threadMain();
    void runTicks();
    void setState(State next, bool onlyFromCreatedOrPaused, bool keepExiting);

    const std::string mName;
    const double mTickRate;
    const double mPeriod;
    std::thread mThread;
    bool mLaunched = false;
    // Orders state changes with the thread's waits; the state itself is atomic.
    Vey::Thread::StdMutex mMutex;
    std::condition_variable mCondition;
    std::atomic<int32_t> mState{Created};
    const WorkQueueHandle mWorkQueue;
    std::vector<WorkItem> mPendingWork;
    ComponentMap mComponents;
};

// The program's kernels by name.
class KernelRegistry {
public:
    KernelRegistry() = default;
    ~KernelRegistry();
    KernelRegistry(const KernelRegistry&) = delete;
    KernelRegistry& operator=(const KernelRegistry&) = delete;

    // A kernel already stored under `name` is replaced and released.
    std::weak_ptr<Kernel> createKernel(const std::string& name, double tickRate);
    void launchAll();
    void runAll();
    void pauseAll();
    void terminateAll();

    const std::map<std::string, std::shared_ptr<Kernel>>& kernels() const { return mKernels; }

private:
    std::map<std::string, std::shared_ptr<Kernel>> mKernels;
};

} // namespace vyx::foundation::core
