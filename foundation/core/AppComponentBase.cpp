/*
 * Wraps the overridable hooks in fixed sequences, so a derived component overrides just the hooks
 * it needs and leaves the handle and the Inbox to attach, tick and detach.
 */
#include "foundation/core/AppComponentBase.h"

#include <fmt/format.h>

namespace vyx::foundation::core {

// The titles use mName because `name` has been moved from by then; mName must stay declared before
// both mailboxes.
AppComponentBase::AppComponentBase(std::string name, uint64_t inboxCapacity, uint64_t outboxCapacity)
    : mName(std::move(name)), mWorkQueue(-1), mInbox(fmt::format("{} Inbox", mName), inboxCapacity),
      mOutbox(fmt::format("{} Outbox", mName), outboxCapacity) {}

AppComponentBase::~AppComponentBase() = default;

void AppComponentBase::onAttach(WorkQueueHandle) {}
void AppComponentBase::onTick() {}
void AppComponentBase::onStop() {}
void AppComponentBase::onResume() {}
void AppComponentBase::onDetach() {}

void AppComponentBase::attach(WorkQueueHandle handle) {
    // Stored first so that onAttach can already use workQueue().
    mWorkQueue = handle;
    onAttach(handle);
}

void AppComponentBase::tick() {
    mInbox.dispatch();
    onTick();
}

void AppComponentBase::detach() {
    onDetach();
    mWorkQueue = WorkQueueHandle(-1);
}

} // namespace vyx::foundation::core
