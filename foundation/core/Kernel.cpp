/*
 * Runs components on a dedicated thread whose loop is steered by one atomic state. Control calls
 * change that state under the mutex and signal the condition; the thread sleeps on the same
 * condition while created or paused, and between ticks. A kernel is filled with components,
 * launched, and then run, since launching alone leaves its thread waiting. The registry applies
 * each control call to its kernels in name order.
 */
#include "foundation/core/Kernel.h"

#include <chrono>

#include "base/thread/ThreadStartHooks.h"

namespace vyx::foundation::core {

namespace {

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The queue is looked up here, once: a kernel built before initWorkQueues keeps an invalid handle
// and never receives queued work.
Kernel::Kernel(std::string name, double tickRate)
    : mName(std::move(name)), mTickRate(tickRate), mPeriod(1.0 / tickRate),
      mWorkQueue(WorkQueueHandle::fromName(mName)) {}

Kernel::~Kernel() {
    if (mThread.joinable()) {
        setState(Exiting, false, false);
        mThread.join();
    }
}

std::pair<Kernel::ComponentMap::iterator, bool>
Kernel::addComponent(const std::string& name, std::shared_ptr<AppComponentBase> component) {
    return mComponents.emplace(name, std::move(component));
}

void Kernel::launch() {
    if (mLaunched) {
        return;
    }
    mLaunched = true;
    for (auto& [key, component] : mComponents) {
        component->attach(mWorkQueue);
    }
    mThread = std::thread([this] { threadMain(); });
}

// The checks and the store share one lock, so the state cannot change between them, and the thread
// cannot miss a change between testing its wait condition and falling asleep. One notify is enough
// because only the kernel thread waits here.
void Kernel::setState(State next, bool onlyFromCreatedOrPaused, bool keepExiting) {
    {
        Vey::Thread::LockGuard lock(mMutex);
        const int32_t current = mState.load();
        if (onlyFromCreatedOrPaused && current != Created && current != Paused) {
            return;
        }
        if (keepExiting && current == Exiting) {
            return;
        }
        mState.store(next);
    }
    mCondition.notify_one();
}

void Kernel::run() {
    setState(Running, true, false);
}

void Kernel::pause() {
    // Keeps Exiting, so a late pause cannot stop the thread from ending.
    setState(Paused, false, true);
}

void Kernel::terminate() {
    // Joining before detaching means that no tick can overlap onDetach.
    setState(Exiting, false, false);
    if (mThread.joinable()) {
        mThread.join();
        mThread = std::thread();
    }
    for (auto& [key, component] : mComponents) {
        component->detach();
    }
}

uint32_t Kernel::sleepMicroseconds(double period, int64_t elapsedNs) {
    const double remaining = period - static_cast<double>(elapsedNs) / 1'000'000'000.0;
    // Written as a negation so that a NaN also gives 0. A period of 0.02 s and 5,000,000 ns
    // elapsed leave 15,000 microseconds.
    if (!(remaining > 0.0)) {
        return 0;
    }
    const double micros = remaining * 1'000'000.0;
    // Converting a double beyond the uint32_t range is undefined, hence the cap.
    return micros >= 4'294'967'295.0 ? UINT32_MAX : static_cast<uint32_t>(micros);
}

void Kernel::threadMain() {
    Vey::Thread::RunThreadStartHooks();
    while (mState.load() != Exiting) {
        {
            Vey::Thread::UniqueLock lock(mMutex);
            lock.wait(mCondition, [this] {
                const int32_t s = mState.load();
                return s != Created && s != Paused;
            });
        }
        runTicks();
    }
}

void Kernel::runTicks() {
    while (mState.load() == Running) {
        const int64_t start = steadyNowNs();

        (void)mWorkQueue.takeUpTo(mPendingWork, WorkQueueHandle::kAll);
        // The batch has already left the queue, so work posted by these items waits for the next
        // tick.
        for (WorkItem& item : mPendingWork) {
            item.execute();
        }
        mPendingWork.clear();

        for (auto& [key, component] : mComponents) {
            component->tick();
        }

        const uint32_t sleepUs = sleepMicroseconds(mPeriod, steadyNowNs() - start);
        if (sleepUs > 0) {
            // Only terminate cuts the sleep short; pause takes effect after it.
            Vey::Thread::UniqueLock lock(mMutex);
            lock.waitFor(mCondition, std::chrono::microseconds(sleepUs),
                         [this] { return mState.load() == Exiting; });
        }
    }
}

KernelRegistry::~KernelRegistry() = default;

std::weak_ptr<Kernel> KernelRegistry::createKernel(const std::string& name, double tickRate) {
    auto kernel = std::make_shared<Kernel>(name, tickRate);
    // The registry holds the owning reference; callers get a weak one that expires once the kernel
    // is released.
    mKernels[name] = kernel;
    return kernel;
}

void KernelRegistry::launchAll() {
    for (auto& [name, kernel] : mKernels) {
        kernel->launch();
    }
}

void KernelRegistry::runAll() {
    for (auto& [name, kernel] : mKernels) {
        kernel->run();
    }
}

void KernelRegistry::pauseAll() {
    for (auto& [name, kernel] : mKernels) {
        kernel->pause();
    }
}

void KernelRegistry::terminateAll() {
    for (auto& [name, kernel] : mKernels) {
        // Joins each kernel before going on to the next, so later ones keep ticking meanwhile.
        kernel->terminate();
    }
}

} // namespace vyx::foundation::core
