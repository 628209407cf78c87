#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>

#include "base/thread/HandOff.h"

namespace vyx::foundation {

namespace detail {

// The sender hands the box over at its address; the receiver hands back what the work did (for a
// caller that waits) at `done`, so that no one takes over more than the other side handed.
template <typename Work>
struct QueuedBox {
    std::optional<Work> work;
    char done = 0;
};

// What Qt stores and copies: only a shared pointer to the work, which the sender wrote in full
// before it handed it over. The work runs and ends on the receiving thread.
template <typename Work>
class QueuedWork {
public:
    explicit QueuedWork(std::shared_ptr<QueuedBox<Work>> box) : mBox(std::move(box)) {}
    QueuedWork(const QueuedWork&) = default;
    QueuedWork& operator=(const QueuedWork&) = delete;
    ~QueuedWork() {
        // Dropped unrun (its receiver went first), the work ends wherever the last copy goes.
        if (mBox) {
            Vey::Thread::TakeOver(mBox.get());
        }
    }

    void operator()() const {
        QueuedBox<Work>* box = mBox.get();
        Vey::Thread::TakeOver(box);
        if (box->work) {
            (*box->work)();
            box->work.reset();
        }
        Vey::Thread::HandOver(&box->done);
    }

private:
    std::shared_ptr<QueuedBox<Work>> mBox;
};

// The work in a box that the sender has written in full and handed over, and what Qt is given to
// carry it: a copyable call holding nothing but the pointer to that box.
template <typename Work>
std::shared_ptr<QueuedBox<std::decay_t<Work>>> handOverWork(Work&& work) {
    auto box = std::make_shared<QueuedBox<std::decay_t<Work>>>();
    box->work.emplace(std::forward<Work>(work));
    Vey::Thread::HandOver(box.get());
    return box;
}

template <typename Work>
bool invokeQueued(QObject* context, Work&& work, Qt::ConnectionType type) {
    using Stored = std::decay_t<Work>;
    auto box = handOverWork(std::forward<Work>(work));
    QueuedBox<Stored>* const handed = box.get();
    // A waiting caller keeps the box until it has taken back what the work did.
    const std::shared_ptr<QueuedBox<Stored>> kept =
        type == Qt::BlockingQueuedConnection ? box : std::shared_ptr<QueuedBox<Stored>>();
    bool invoked = false;
    {
        // Qt copies the call into memory that it passes to the receiving thread, and frees it on
        // either side, under its own locks and counts, which the thread checker cannot see; that
        // memory holds nothing but the pointer to the box. This side lets go of the box in here.
        const Vey::Thread::ForeignAccesses foreign;
        invoked = QMetaObject::invokeMethod(context, QueuedWork<Stored>(std::move(box)), type);
    }
    if (kept) {
        Vey::Thread::TakeOver(&handed->done); // what the work did is the caller's now
    }
    return invoked;
}

} // namespace detail

// The one way our code posts work to another thread through Qt: it marks the hand-over for the
// thread checker, which cannot see into Qt's event queues and thread pools.

// Runs `work` on the thread of `context` from its event loop, later; dropped unrun when `context`
// is destroyed first.
template <typename Work>
bool postQueued(QObject* context, Work&& work) {
    return detail::invokeQueued(context, std::forward<Work>(work), Qt::QueuedConnection);
}

// Runs `work` on the thread of `context` and waits for it. Never from that thread itself.
template <typename Work>
bool callBlocking(QObject* context, Work&& work) {
    return detail::invokeQueued(context, std::forward<Work>(work), Qt::BlockingQueuedConnection);
}

// Runs `work` on a thread of `pool`, as postQueued does on an object's thread.
template <typename Work>
void startInPool(QThreadPool& pool, Work&& work) {
    auto box = detail::handOverWork(std::forward<Work>(work));
    const Vey::Thread::ForeignAccesses foreign; // as in invokeQueued
    pool.start(std::function<void()>(detail::QueuedWork<std::decay_t<Work>>(std::move(box))));
}

} // namespace vyx::foundation
