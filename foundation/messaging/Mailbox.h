#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/messaging/Message.h"

namespace vyx::foundation::messaging {

using MessageHandler = std::function<void(const MessagePtr&)>;

// A bounded queue of messages with per-type handlers. post and takeAll may be called from any
// thread; subscribe only before the mailbox is shared, dispatch only on the owning thread.
class Mailbox {
public:
    Mailbox(std::string name, uint64_t capacity);
    virtual ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    virtual uint64_t capacity() const;
    // An empty handler only marks the type as subscribed.
    virtual void subscribe(uint64_t typeId, MessageHandler handler);
    // False, and nothing queued, when the mailbox is full.
    [[nodiscard]] virtual bool post(MessagePtr message);
    // Hands every message queued now to its handlers, outside the lock; messages posted meanwhile
    // wait for the next dispatch.
    virtual void dispatch();
    virtual std::vector<MessagePtr> takeAll();
    virtual std::unordered_set<uint64_t> subscribedTypes() const;

    const std::string& name() const { return mName; }

    // Subscribes a handler that receives the payload of T.
    template <typename T, typename F>
    void subscribeTo(F handler) {
        subscribe(messageTypeId<T>(), [handler = std::move(handler)](const MessagePtr& message) {
            if (const T* payload = payloadOf<T>(message)) {
                handler(*payload);
            }
        });
    }

private:
    const std::string mName;
    const uint64_t mCapacity;
    Vey::Thread::StdMutex mMutex;
    std::vector<MessagePtr> mQueue VEY_GUARDED_BY(mMutex);
    // Written only before the mailbox is shared.
    std::unordered_set<uint64_t> mSubscribedTypes;
    std::unordered_map<uint64_t, std::vector<MessageHandler>> mHandlers;
};

} // namespace vyx::foundation::messaging
