#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace vyx::foundation::messaging {

// An immutable bus message; travels as a shared pointer to const and lives while any mailbox or
// handler holds it.
class Message {
public:
    virtual ~Message() = default;
    virtual uint64_t typeId() const = 0;
};

using MessagePtr = std::shared_ptr<const Message>;

// The fixed 64-bit id a payload type declares as `static constexpr uint64_t kTypeId`.
template <typename T>
constexpr uint64_t messageTypeId() {
    return T::kTypeId;
}

namespace detail {

template <typename T>
class ConcreteMessage final : public Message {
public:
    explicit ConcreteMessage(T payload) : mPayload(std::move(payload)) {}
    uint64_t typeId() const override { return messageTypeId<T>(); }
    const T& payload() const { return mPayload; }

private:
    const T mPayload;
};

} // namespace detail

// One allocation for the message and its reference count.
template <typename T>
MessagePtr makeMessage(T payload) {
    return std::make_shared<const detail::ConcreteMessage<std::decay_t<T>>>(std::move(payload));
}

// The payload when the message carries a T, else null.
template <typename T>
const T* payloadOf(const MessagePtr& message) {
    if (!message || message->typeId() != messageTypeId<T>()) {
        return nullptr;
    }
    return &static_cast<const detail::ConcreteMessage<T>&>(*message).payload();
}

} // namespace vyx::foundation::messaging
