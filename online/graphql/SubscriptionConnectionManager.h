#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/clock/IClock.h"
#include "foundation/fsm/Fsm.h"
#include "online/graphql/SubscriptionTransport.h"

namespace vyx::services::graphql {

// One registered subscription; receives the manager's notifications through a machine of its own.
class SubscriptionHandle {
public:
    enum class Notification : int32_t { Started, Data, Errors, Ended, Disconnected };
    using Callback = std::function<void(Notification notification, const std::string& text)>;

    SubscriptionHandle(std::string query, Callback callback);

    // Dispatched at once when the handle's machine is idle, else queued behind the waiting ones.
    void notify(Notification notification, const std::string& text = std::string());
    const std::string& query() const { return mQuery; }

private:
    foundation::Fsm mMachine;
    std::string mQuery;
    Callback mCallback;
};

// Keeps one graphql-ws session: connects, authenticates with a bearer token when it has one,
// starts the registered subscriptions once acknowledged, routes "data" and "complete", and
// reconnects with a doubling back-off. Events are only queued by the public operations; the
// owner runs them with drive().
class SubscriptionConnectionManager {
public:
    static constexpr int64_t kInitialDelayMs = 1000;
    static constexpr int64_t kMaxDelayMs = 60000;
    static constexpr uint64_t kNoReconnect = std::numeric_limits<uint64_t>::max();

    // Takes the transport over; `clock` (the system clock when null) times reconnects.
    explicit SubscriptionConnectionManager(std::unique_ptr<ISubscriptionTransport> transport,
                                           const IClock* clock = nullptr);
    ~SubscriptionConnectionManager();
    SubscriptionConnectionManager(const SubscriptionConnectionManager&) = delete;
    SubscriptionConnectionManager& operator=(const SubscriptionConnectionManager&) = delete;

    void requestConnect();
    void requestDisconnect();
    // Queues Authenticate with the session's bearer token.
    void authenticate(const std::string& token);
    // Registers a subscription and queues its start; returns its id.
    uint32_t subscribe(const std::string& query, SubscriptionHandle::Callback callback);

    // Handles every queued event and runs the current state's update actions, under the mutex.
    void drive();

    void processMessage(const std::string& text);

    std::string stateName() const;
    int64_t reconnectDelayMs() const;
    uint64_t reconnectAtSeconds() const;
    size_t subscriptionCount() const;

private:
    struct SubscriptionMessagePayload {
        uint32_t id = 0;
        int32_t kind = 0; // 1 data, 0 errors
        std::string text;
    };

    void declareMachine();
    bool post(uint32_t eventId);
    template <typename T>
    bool post(uint32_t eventId, T payload);

    void scheduleReconnect();
    void checkReconnectTimer();
    void startSubscription(uint32_t id);
    void sendAuthenticate();
    void sendTerminate();
    void onSubscriptionMessage(const SubscriptionMessagePayload& message);
    void onSubscriptionEnded(uint32_t id);

    foundation::Fsm mMachine;
    std::unique_ptr<ISubscriptionTransport> mTransport;
    mutable std::recursive_mutex mMutex;
    std::unordered_map<uint32_t, std::unique_ptr<SubscriptionHandle>> mSubscriptions;
    int64_t mReconnectDelayMs = kInitialDelayMs;
    uint64_t mReconnectAtSeconds = kNoReconnect;
    std::string mAuthToken;
    int32_t mNextSubscriptionId = 1;
    const IClock* mClock;
};

// Builds the process-wide manager over `transport` (replacing an earlier one) and requests its
// connection.
void createSubscriptionManager(std::unique_ptr<ISubscriptionTransport> transport);
// The process-wide manager; null when there is none.
SubscriptionConnectionManager* subscriptionManager();
// Requests the disconnection and destroys the process-wide manager; nothing when there is none.
void shutdownGraphQlSubscriptions();

} // namespace vyx::services::graphql
