#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/messaging/Mailbox.h"

namespace vyx::foundation::messaging {

// Moves every message from each registered Outbox to every registered Inbox subscribed to its
// type, on a thread of its own at a fixed pass rate. Holds plain references: a registered mailbox
// must outlive its registration (clear the router first).
class MessageRouter {
public:
    MessageRouter();
    ~MessageRouter();
    MessageRouter(const MessageRouter&) = delete;
    MessageRouter& operator=(const MessageRouter&) = delete;

    // Routes the types the Inbox has subscribed so far; registering again adds only what is new.
    void registerInbox(Mailbox& inbox) VEY_EXCLUDES(mMutex);
    void registerOutbox(Mailbox& outbox) VEY_EXCLUDES(mMutex);
    void clear() VEY_EXCLUDES(mMutex);

    // `rate` in passes per second; nothing happens while the thread runs.
    void start(double rate);
    // Ends and joins the routing thread; messages left in Outboxes stay there.
    void stop();
    bool isRunning() const;

    // One routing pass, as the thread makes it.
    void routePass() VEY_EXCLUDES(mMutex);

    // Whole microseconds per pass: 120 passes per second give 8333.
    static uint32_t periodMicroseconds(double rate);
    // Nanoseconds to sleep after a pass that began at `startNs` and ended at `nowNs`; 0 when the
    // pass overran. Late passes are not made up.
    static int64_t sleepNanoseconds(int64_t startNs, int64_t nowNs, uint32_t periodMicroseconds);

private:
    void threadMain(uint32_t periodMicroseconds);

    Vey::Thread::StdMutex mMutex;
    // Each Inbox at most once per type, each Outbox at most once; their order carries no meaning.
    std::unordered_map<uint64_t, std::vector<Mailbox*>> mSubscribers VEY_GUARDED_BY(mMutex);
    std::vector<Mailbox*> mOutboxes VEY_GUARDED_BY(mMutex);

    std::thread mThread;
    std::atomic<bool> mStopRequested{false};
    // Orders a stop request with the routing thread's sleep.
    Vey::Thread::StdMutex mSleepMutex;
    std::condition_variable mSleepCondition;
};

} // namespace vyx::foundation::messaging
