#pragma once

#include <cstdint>
#include <string>

#include "foundation/core/WorkQueue.h"
#include "foundation/messaging/Mailbox.h"

namespace vyx::foundation::core {

// Base of every component: a name, the kernel's work-queue handle while attached, an Inbox and an
// Outbox. Between attach and detach the tick, the Inbox handlers and the kernel's work items all
// run on the kernel thread, so component state needs no lock.
class AppComponentBase {
public:
    AppComponentBase(std::string name, uint64_t inboxCapacity, uint64_t outboxCapacity);
    virtual ~AppComponentBase();
    AppComponentBase(const AppComponentBase&) = delete;
    AppComponentBase& operator=(const AppComponentBase&) = delete;

    virtual void onAttach(WorkQueueHandle handle);
    virtual void onTick();
    virtual void onStop();
    virtual void onResume();
    virtual void onDetach();

    // Stores the handle, then calls onAttach.
    void attach(WorkQueueHandle handle);
    // Dispatches the Inbox, then calls onTick.
    void tick();
    // Calls onDetach, then forgets the handle.
    void detach();

    const std::string& name() const { return mName; }
    WorkQueueHandle workQueue() const { return mWorkQueue; }
    messaging::Mailbox& inbox() { return mInbox; }
    messaging::Mailbox& outbox() { return mOutbox; }

protected:
    std::string mName;
    WorkQueueHandle mWorkQueue;
    // Destroyed Outbox first, then Inbox, then the name.
    messaging::Mailbox mInbox;
    messaging::Mailbox mOutbox;
};

} // namespace vyx::foundation::core
