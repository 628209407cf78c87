#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/thread/ThreadAnnotations.h"

namespace vyx::services::qtUtils {
class ObjectMigrator;
}
namespace vyx::services::windowing {
class IWindow;
}

namespace vyx::components::auth {

class AuthViewController;

// The page of one sign-in or sign-out attempt, handed between a coordinator's kernel thread and
// the UI thread. The kernel thread opens and releases attempts; the page is built, driven and
// destroyed on the UI thread. Every attempt has its own number, so what an old page reports
// after its attempt ended is told apart from the current page's result.
class PageHost {
public:
    using SetUp = std::function<void(AuthViewController& view, uint64_t attempt)>;

    PageHost();
    ~PageHost();
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    // Kernel thread: the window pages go into (empty: each page builds its own).
    void setMainWindow(std::shared_ptr<services::windowing::IWindow> window) {
        mMainWindow = std::move(window);
    }
    // Makes the UI work run on the application's thread (once the application object exists).
    void moveToApplicationThread();

    // Kernel thread: ends any open attempt and starts a new one whose page is built on the UI
    // thread and handed to `setUp` there. Returns the attempt's number.
    uint64_t open(SetUp setUp);
    // Kernel thread: whether `attempt` is the one open now.
    bool isCurrent(uint64_t attempt) const { return attempt != 0 && attempt == mCurrent; }
    uint64_t current() const { return mCurrent; }
    // Kernel thread: ends the open attempt; its page is destroyed on the UI thread.
    void release();

    // UI thread: the open attempt's page, if it has been built.
    AuthViewController* view() const;

    struct Slot;

private:
    std::unique_ptr<services::qtUtils::ObjectMigrator> mMigrator;
    std::shared_ptr<Slot> mSlot;
    std::shared_ptr<services::windowing::IWindow> mMainWindow;
    uint64_t mNext = 0;
    uint64_t mCurrent = 0;
};

} // namespace vyx::components::auth
