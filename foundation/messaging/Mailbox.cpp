/*
 * Queues posted messages under a lock until they are drained; dispatch takes the whole queue in
 * one step and runs the handlers for each message's type, in posting order and then in
 * subscription order.
 */
#include "foundation/messaging/Mailbox.h"

namespace vyx::foundation::messaging {

Mailbox::Mailbox(std::string name, uint64_t capacity) : mName(std::move(name)), mCapacity(capacity) {}

Mailbox::~Mailbox() = default;

uint64_t Mailbox::capacity() const {
    return mCapacity;
}

void Mailbox::subscribe(uint64_t typeId, MessageHandler handler) {
    // Recorded even without a handler, so a router still delivers the type here for takeAll to
    // fetch.
    mSubscribedTypes.insert(typeId);
    if (handler) {
        mHandlers[typeId].push_back(std::move(handler));
    }
}

bool Mailbox::post(MessagePtr message) {
    Vey::Thread::LockGuard lock(mMutex);
    // A capacity of 0 refuses every message.
    if (mQueue.size() >= mCapacity) {
        return false;
    }
    mQueue.push_back(std::move(message));
    return true;
}

std::vector<MessagePtr> Mailbox::takeAll() {
    std::vector<MessagePtr> taken;
    Vey::Thread::LockGuard lock(mMutex);
    if (mQueue.empty()) {
        return taken;
    }
    taken.swap(mQueue);
    // One allocation now instead of regrowing from nothing with the next posts.
    mQueue.reserve(taken.size());
    return taken;
}

void Mailbox::dispatch() {
    // The batch is local before handlers run, so a handler may post to this mailbox without
    // deadlock or a longer loop.
    const std::vector<MessagePtr> messages = takeAll();
    for (const MessagePtr& message : messages) {
        if (!message) {
            continue;
        }
        const auto it = mHandlers.find(message->typeId());
        if (it == mHandlers.end()) {
            continue;
        }
        for (const MessageHandler& handler : it->second) {
            handler(message);
        }
    }
}

std::unordered_set<uint64_t> Mailbox::subscribedTypes() const {
    return mSubscribedTypes;
}

} // namespace vyx::foundation::messaging
