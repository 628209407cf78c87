#include "account/signin/PageHost.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "account/signin/AuthViewController.h"
#include "foundation/core/QueuedCall.h"
#include "ui/qtutils/ObjectMigrator.h"

namespace vyx::components::auth {

struct PageHost::Slot {
    mutable Vey::Thread::StdMutex mutex;
    uint64_t attempt VEY_GUARDED_BY(mutex) = 0;
    AuthViewController* view VEY_GUARDED_BY(mutex) = nullptr; // owned; destroyed on its own thread
};

namespace {

// A page is a UI object: its window is hidden and the page destroyed on its own thread, never on
// the caller's; an attempt that ends takes its window away with it, whoever ended it.
void disposeView(AuthViewController* view) {
    if (view != nullptr) {
        foundation::postQueued(view, [view] {
            view->dismiss();
            view->deleteLater();
        });
    }
}

} // namespace

PageHost::PageHost()
    : mMigrator(std::make_unique<services::qtUtils::ObjectMigrator>()), mSlot(std::make_shared<Slot>()) {}

PageHost::~PageHost() {
    release();
}

void PageHost::moveToApplicationThread() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || mMigrator->thread() == app->thread()) {
        return;
    }
    // Qt moves an object only from the thread it lives on.
    if (mMigrator->thread() == QThread::currentThread()) {
        mMigrator->moveToThread(app->thread());
    }
}

uint64_t PageHost::open(SetUp setUp) {
    release();
    const uint64_t attempt = ++mNext;
    mCurrent = attempt;
    {
        Vey::Thread::LockGuard lock(mSlot->mutex);
        mSlot->attempt = attempt;
    }
    std::weak_ptr<Slot> weakSlot = mSlot;
    std::shared_ptr<services::windowing::IWindow> window = mMainWindow;
    services::qtUtils::migrate(*mMigrator, nullptr, [weakSlot, attempt, window, setUp](QThread*) {
        const auto slot = weakSlot.lock();
        if (!slot) {
            return;
        }
        {
            Vey::Thread::LockGuard lock(slot->mutex);
            if (slot->attempt != attempt) {
                return; // ended before its page was built
            }
        }
        auto* view = new AuthViewController(window);
        {
            Vey::Thread::LockGuard lock(slot->mutex);
            if (slot->attempt != attempt) {
                disposeView(view);
                return;
            }
            disposeView(slot->view);
            slot->view = view;
        }
        if (setUp) {
            setUp(*view, attempt);
        }
    });
    return attempt;
}

void PageHost::release() {
    mCurrent = 0;
    AuthViewController* view = nullptr;
    {
        Vey::Thread::LockGuard lock(mSlot->mutex);
        mSlot->attempt = 0;
        view = mSlot->view;
        mSlot->view = nullptr;
    }
    disposeView(view);
}

AuthViewController* PageHost::view() const {
    Vey::Thread::LockGuard lock(mSlot->mutex);
    return mSlot->view;
}

} // namespace vyx::components::auth
