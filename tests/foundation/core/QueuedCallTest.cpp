/*
 * Checks handing work to the thread of a Qt object, either queued or with the caller waiting for
 * it. A fixture runs a worker thread with an object living on it. The posted work writes to a
 * Journal which thread it ran on, and an EndProbe among its captures notes where those captures
 * were destroyed. The tests wait on the journal's condition variable instead of sleeping.
 */
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include "foundation/core/QueuedCall.h"

using vyx::foundation::callBlocking;
using vyx::foundation::postQueued;

namespace {

QCoreApplication& application() {
    // Static, because QCoreApplication refers to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "foundation_core_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// What the work did and where its captures ended, shared by both threads.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, QThread*>> ran;
    std::vector<QThread*> ended;

    // Notified under the lock: the waiter may end the journal as soon as it sees the change.
    void record(int index) {
        const std::lock_guard<std::mutex> lock(mutex);
        ran.emplace_back(index, QThread::currentThread());
        changed.notify_all();
    }
    void recordEnd() {
        const std::lock_guard<std::mutex> lock(mutex);
        ended.push_back(QThread::currentThread());
        changed.notify_all();
    }
    bool waitFor(size_t runs, size_t ends) {
        std::unique_lock<std::mutex> lock(mutex);
        // The time limit turns lost work into a failed test instead of a hang. Runs and ends are
        // counted apart, since captures end after the work has run, or without it running at all.
        return changed.wait_for(lock, std::chrono::seconds(15),
                                [&] { return ran.size() >= runs && ended.size() >= ends; });
    }
};

// A move-only capture that notes the thread it is destroyed on.
class EndProbe {
public:
    explicit EndProbe(Journal& journal) : mJournal(&journal) {}
    // Moving empties the source, so however often the work is moved on its way, only the last
    // holder reports an end.
    EndProbe(EndProbe&& other) noexcept : mJournal(std::exchange(other.mJournal, nullptr)) {}
    EndProbe(const EndProbe&) = delete;
    EndProbe& operator=(const EndProbe&) = delete;
    EndProbe& operator=(EndProbe&&) = delete;
    ~EndProbe() {
        if (mJournal != nullptr) {
            mJournal->recordEnd();
        }
    }

private:
    Journal* mJournal;
};

class QueuedCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)application();
        // Moved before the thread starts and while the object still belongs to this thread, as Qt
        // lets an object be moved away only from its own thread.
        onWorker.moveToThread(&worker);
        worker.start();
    }
    void TearDown() override {
        // quit() only asks the event loop to end, and wait() blocks until the thread has finished.
        // A QThread must not be destroyed while it is running, and onWorker is destroyed here, on
        // the test thread.
        worker.quit();
        worker.wait();
    }

    QThread worker;
    QObject onWorker;
};

TEST_F(QueuedCallTest, PostedWorkRunsInOrderOnTheObjectsThreadAndEndsThere) {
    Journal journal;
    for (int i = 0; i < 3; ++i) {
        // The probe cannot be copied, so this also requires that move-only work is accepted.
        ASSERT_TRUE(postQueued(&onWorker, [&journal, i, probe = EndProbe(journal)] { journal.record(i); }));
    }
    ASSERT_TRUE(journal.waitFor(3, 3));
    const std::lock_guard<std::mutex> lock(journal.mutex);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(journal.ran[i].first, i);
        EXPECT_EQ(journal.ran[i].second, &worker);
        EXPECT_EQ(journal.ended[i], &worker);
    }
}

TEST_F(QueuedCallTest, BlockingCallReturnsWithWhatTheWorkDid) {
    // Plain data on purpose: the caller reads it without a lock once the call is back.
    std::vector<int> filled;
    QThread* ranOn = nullptr;
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(callBlocking(&onWorker, [&filled, &ranOn, round] {
            filled.push_back(round);
            ranOn = QThread::currentThread();
        }));
        // Checked right after each call: had it returned early, the size would still be round - 1.
        ASSERT_EQ(filled.size(), static_cast<size_t>(round));
        EXPECT_EQ(filled.back(), round);
        EXPECT_EQ(ranOn, &worker);
    }
}

TEST_F(QueuedCallTest, WorkForAnObjectGoneFirstEndsUnrun) {
    Journal journal;
    auto target = std::make_unique<QObject>(); // this thread's, whose events wait for processEvents
    ASSERT_TRUE(postQueued(target.get(), [&journal, probe = EndProbe(journal)] { journal.record(0); }));
    // Qt drops the events still queued for an object when it is destroyed, and the work's captures
    // end with them.
    target.reset();
    // Would run the work if its event were still queued, so an empty run list proves something.
    QCoreApplication::processEvents();
    ASSERT_TRUE(journal.waitFor(0, 1));
    const std::lock_guard<std::mutex> lock(journal.mutex);
    EXPECT_TRUE(journal.ran.empty());
    EXPECT_EQ(journal.ended.size(), 1U);
}

} // namespace
