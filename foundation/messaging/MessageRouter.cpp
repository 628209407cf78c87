/*
 * Carries messages from outboxes to the inboxes subscribed to their types. Registration builds a
 * table from type id to inboxes; each pass empties the outboxes in turn and posts the same shared
 * message to every inbox listed for its type. A thread repeats the pass and sleeps for what is
 * left of the period. One lock guards the table and the outbox list, a second one only the sleep.
 */
#include "foundation/messaging/MessageRouter.h"

#include <algorithm>
#include <chrono>

#include "base/thread/ThreadStartHooks.h"

namespace vyx::foundation::messaging {

namespace {

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool contains(const std::vector<Mailbox*>& list, const Mailbox* box) {
    return std::find(list.begin(), list.end(), box) != list.end();
}

} // namespace

MessageRouter::MessageRouter() = default;

MessageRouter::~MessageRouter() {
    // The owner stops the router first; joining here keeps a forgotten stop from terminating.
    stop();
}

void MessageRouter::registerInbox(Mailbox& inbox) {
    const std::unordered_set<uint64_t> types = inbox.subscribedTypes();
    Vey::Thread::LockGuard lock(mMutex);
    for (const uint64_t type : types) {
        std::vector<Mailbox*>& inboxes = mSubscribers[type];
        if (!contains(inboxes, &inbox)) {
            inboxes.push_back(&inbox);
        }
    }
}

void MessageRouter::registerOutbox(Mailbox& outbox) {
    Vey::Thread::LockGuard lock(mMutex);
    if (!contains(mOutboxes, &outbox)) {
        mOutboxes.push_back(&outbox);
    }
}

// Waits for a running pass, which holds the same lock; once this returns, the router no longer
// touches the old mailboxes and they may be destroyed.
void MessageRouter::clear() {
    Vey::Thread::LockGuard lock(mMutex);
    mSubscribers.clear();
    mOutboxes.clear();
}

void MessageRouter::routePass() {
    // Lock order: the router's lock first, then one mailbox's own lock at a time inside takeAll
    // and post.
    Vey::Thread::LockGuard lock(mMutex);
    for (Mailbox* outbox : mOutboxes) {
        std::vector<MessagePtr> messages = outbox->takeAll();
        for (const MessagePtr& message : messages) {
            if (!message) {
                continue;
            }
            const auto it = mSubscribers.find(message->typeId());
            if (it == mSubscribers.end()) {
                continue; // nobody subscribed: dropped
            }
            for (Mailbox* inbox : it->second) {
                (void)inbox->post(message); // a full Inbox misses it; the others still receive it
            }
        }
    }
}

int64_t MessageRouter::sleepNanoseconds(int64_t startNs, int64_t nowNs, uint32_t periodMicroseconds) {
    // With a period of 8333 and a pass of 2,000,000 ns, 6,333,000 ns remain; a pass of 9,000,000
    // ns gives -667,000 and so no sleep. The period is widened first because the product can
    // exceed 32 bits.
    const int64_t remaining = startNs + static_cast<int64_t>(periodMicroseconds) * 1000 - nowNs;
    return remaining >= 1 ? remaining : 0;
}

uint32_t MessageRouter::periodMicroseconds(double rate) {
    // A rate of 0 divides to infinity and ends at the UINT32_MAX cap below, about 71 minutes per
    // pass.
    const double period = 1.0 / rate * 1'000'000.0;
    // A rate of 0, a negative or a NaN one would make the conversion undefined.
    if (!(period >= 0.0)) {
        return 0;
    }
    return period >= 4'294'967'295.0 ? UINT32_MAX : static_cast<uint32_t>(period);
}

void MessageRouter::start(double rate) {
    if (mThread.joinable()) {
        return;
    }
    const uint32_t period = periodMicroseconds(rate);
    // Reset before the thread exists; a flag left over from an earlier stop would end the new
    // thread at once.
    mStopRequested.store(false);
    mThread = std::thread([this, period] { threadMain(period); });
}

void MessageRouter::stop() {
    if (!mThread.joinable()) {
        return;
    }
    {
        // Setting the flag under the sleep lock keeps it from falling between the thread's check
        // and its wait, where the notification would be lost.
        Vey::Thread::LockGuard lock(mSleepMutex);
        mStopRequested.store(true);
    }
    mSleepCondition.notify_all();
    mThread.join();
    mThread = std::thread();
}

bool MessageRouter::isRunning() const {
    return mThread.joinable();
}

void MessageRouter::threadMain(uint32_t periodMicroseconds) {
    Vey::Thread::RunThreadStartHooks();
    while (!mStopRequested.load()) {
        const int64_t start = steadyNowNs();
        routePass();
        const int64_t sleepNs = sleepNanoseconds(start, steadyNowNs(), periodMicroseconds);
        if (sleepNs > 0) {
            // A stop cuts the sleep short instead of waiting out the period.
            Vey::Thread::UniqueLock lock(mSleepMutex);
            lock.waitFor(mSleepCondition, std::chrono::nanoseconds(sleepNs),
                         [this] { return mStopRequested.load(); });
        }
    }
}

} // namespace vyx::foundation::messaging
