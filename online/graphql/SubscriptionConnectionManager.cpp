/*
 * Keeps GraphQL subscriptions going over one transport with an event-driven state machine. Public
 * requests and transport handlers queue events under a recursive mutex, and drive() processes
 * them, so it has to be called repeatedly for anything to move. The normal path leads from
 * disconnected through connecting and authenticating to authenticated, where subscriptions are
 * started and messages are routed by id to a SubscriptionHandle, which calls the subscriber. A
 * failed or lost connection schedules a retry. The free functions at the end own the single
 * process-wide manager.
 */
#include "online/graphql/SubscriptionConnectionManager.h"

#include <new>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/clock/DefaultClock.h"
#include "foundation/logging/Log.h"

namespace vyx::services::graphql {

namespace {

// An id ties together an event's registration, its transitions and its posts, so the values must
// stay distinct within the machine.
constexpr uint32_t kSubscribe = 0xc5197005;
constexpr uint32_t kUnsubscribe = 0x26677d52;
constexpr uint32_t kConnect = 0xc2665ab4;
constexpr uint32_t kReconnect = 0xe166af41;
constexpr uint32_t kDisconnect = 0x447bf74e;
constexpr uint32_t kAuthenticate = 0xa23c1a16;
constexpr uint32_t kConnected = 0x83d37257;
constexpr uint32_t kDisconnected = 0xd1b29756;
constexpr uint32_t kAuthenticated = 0x29dae3bf;
constexpr uint32_t kSubscriptionMessage = 0x2cb1addc;
constexpr uint32_t kSubscriptionEnded = 0xe22647db;
constexpr uint32_t kError = 0x1b6ec1ab;

// The machine knows a payload only by size, alignment and this function, which gives it the
// destructor of the type behind the raw pointer.
template <typename T>
void destroyPayload(void* payload) {
    static_cast<T*>(payload)->~T();
}

template <typename T>
void registerWithPayload(foundation::Fsm& machine, uint32_t id, const char* name) {
    machine.registerEvent(id, sizeof(T), alignof(T), &destroyPayload<T>,
                          std::string("vyx::services::graphql::") + name, name);
}

// For events without data: one byte is declared as the payload, nothing is constructed in it and
// there is no destructor to run.
void registerBare(foundation::Fsm& machine, uint32_t id, const char* name) {
    machine.registerEvent(id, 1, 1, nullptr, std::string("vyx::services::graphql::") + name, name);
}

std::string compact(const nlohmann::json& value) {
    // Replacing invalid UTF-8 keeps a bad query or token from throwing out of the machine action
    // that is sending it.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Guards the pointer alone; calls on the manager are guarded by its own mutex.
std::mutex gManagerMutex;
std::unique_ptr<SubscriptionConnectionManager> gManager;

} // namespace

// ---- SubscriptionHandle ------------------------------------------------------------------------

namespace {
// Indexed by the Notification value in notify(), so the enum must run from 0 to 4 in this order.
// The names below and the action table in the constructor follow the same order.
constexpr uint32_t kNotificationIds[] = {1, 2, 3, 4, 5};
const char* const kNotificationNames[] = {"Started", "Data", "Errors", "Ended", "Disconnected"};
} // namespace

// Builds a machine with a single state, in which each notification kind is an event that runs one
// action and stays in that state. The machine is started last, once its events, actions and
// transitions are declared.
SubscriptionHandle::SubscriptionHandle(std::string query, Callback callback)
    : mQuery(std::move(query)), mCallback(std::move(callback)) {
    mMachine.setHost(this);
    mMachine.setName("GraphQLSubscriptionHandle");
    std::vector<foundation::Fsm::Handle> actions;
    for (size_t i = 0; i < 5; ++i) {
        registerWithPayload<std::string>(mMachine, kNotificationIds[i], kNotificationNames[i]);
    }
    const foundation::Fsm::Handle active = mMachine.addState("active");
    // One action per notification kind; the payload is the notification's text.
    const foundation::Fsm::ActionFn fns[] = {
        [](void* host, void* p) {
            auto* h = static_cast<SubscriptionHandle*>(host);
            // A handle without a callback takes the notification and drops it.
            if (h->mCallback)
                h->mCallback(Notification::Started, *static_cast<std::string*>(p));
        },
        [](void* host, void* p) {
            auto* h = static_cast<SubscriptionHandle*>(host);
            if (h->mCallback)
                h->mCallback(Notification::Data, *static_cast<std::string*>(p));
        },
        [](void* host, void* p) {
            auto* h = static_cast<SubscriptionHandle*>(host);
            if (h->mCallback)
                h->mCallback(Notification::Errors, *static_cast<std::string*>(p));
        },
        [](void* host, void* p) {
            auto* h = static_cast<SubscriptionHandle*>(host);
            if (h->mCallback)
                h->mCallback(Notification::Ended, *static_cast<std::string*>(p));
        },
        [](void* host, void* p) {
            auto* h = static_cast<SubscriptionHandle*>(host);
            if (h->mCallback)
                h->mCallback(Notification::Disconnected, *static_cast<std::string*>(p));
        },
    };
    for (size_t i = 0; i < 5; ++i) {
        // The index joins the three tables: 1 gives the action "onData" for event id 2 with the
        // second function, which reports Notification::Data.
        const auto action =
            mMachine.addAction(std::string("on") + kNotificationNames[i], kNotificationIds[i], fns[i]);
        mMachine.addTransition(active, kNotificationIds[i], {}, {action}, active);
    }
    mMachine.setInitialState(active);
    mMachine.start();
}

// Delivers a notification on the calling thread before it returns. With nothing pending the event
// is dispatched directly; otherwise it is queued behind the earlier ones, and the whole queue is
// processed, to keep their order.
void SubscriptionHandle::notify(Notification notification, const std::string& text) {
    const uint32_t id = kNotificationIds[static_cast<int32_t>(notification)];
    if (mMachine.pendingEvents() == 0) {
        std::string payload = text;
        mMachine.dispatchEvent(id, &payload);
        return;
    }
    // No memory means the event was not queued: this notification is lost, but those already
    // pending are still processed below.
    if (void* memory = mMachine.postEvent(id)) {
        ::new (memory) std::string(text);
    }
    mMachine.processEvents(mMachine.pendingEvents());
}

// ---- SubscriptionConnectionManager -------------------------------------------------------------

SubscriptionConnectionManager::SubscriptionConnectionManager(
    std::unique_ptr<ISubscriptionTransport> transport, const IClock* clock)
    : mTransport(std::move(transport)), mClock(clock != nullptr ? clock : &DefaultClock::instance()) {
    // Comes before the listeners are added, so that the machine is declared and running when the
    // first transport event arrives.
    declareMachine();
    mTransport->addStatusListener([this](ISubscriptionTransport::ConnectionStatus status) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mMachine.isRunning()) {
            // Only queues, so the transport's thread does not run transitions or subscriber
            // callbacks. A status other than Connected counts as a lost connection.
            post(status == ISubscriptionTransport::Connected ? kConnected : kDisconnected);
        }
    });
    mTransport->addMessageListener([this](const std::string& text) { processMessage(text); });
}

SubscriptionConnectionManager::~SubscriptionConnectionManager() {
    // The transport goes first so that none of its handlers runs into a half-destroyed manager.
    mTransport.reset();
    // Taken after the transport is gone. If it were held during the reset, a handler waiting for
    // this mutex and a transport waiting for that handler would block each other.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mAuthToken.clear();
    mSubscriptions.clear();
    mMachine.clearEvents();
}

// Declares events, guard, actions, states and transitions in that order, since the transitions
// need the handles the other steps return. The actions get the manager back through the host
// pointer and run while drive() holds the mutex.
void SubscriptionConnectionManager::declareMachine() {
    using Self = SubscriptionConnectionManager;
    using H = foundation::Fsm::Handle;
    auto& m = mMachine;
    m.setHost(this);
    m.setName("GraphQLSubscriptionConnectionManager");

    // The type given here must be the one post() constructs for the same id and the one the action
    // casts to. The payload is raw memory, so a mismatch would not be caught by the compiler.
    registerWithPayload<uint32_t>(m, kSubscribe, "Subscribe");
    registerWithPayload<uint32_t>(m, kUnsubscribe, "Unsubscribe");
    registerBare(m, kConnect, "Connect");
    registerBare(m, kReconnect, "Reconnect");
    registerBare(m, kDisconnect, "Disconnect");
    registerWithPayload<std::string>(m, kAuthenticate, "Authenticate");
    registerBare(m, kConnected, "Connected");
    registerBare(m, kDisconnected, "Disconnected");
    registerBare(m, kAuthenticated, "Authenticated");
    registerWithPayload<SubscriptionMessagePayload>(m, kSubscriptionMessage, "SubscriptionMessage");
    registerWithPayload<uint32_t>(m, kSubscriptionEnded, "SubscriptionEnded");
    registerWithPayload<std::string>(m, kError, "Error");

    // An empty token means that authenticate() has not supplied one yet.
    const H hasAuthToken = m.addGuard(
        "hasAuthToken", 0, [](void* host, void*) { return !static_cast<Self*>(host)->mAuthToken.empty(); });

    const H doResetReconnectTimer = m.addAction("doResetReconnectTimer", 0, [](void* host, void*) {
        static_cast<Self*>(host)->mReconnectDelayMs = kInitialDelayMs;
    });
    const H doIncreaseReconnectDelay = m.addAction("doIncreaseReconnectDelay", 0, [](void* host, void*) {
        auto* self = static_cast<Self*>(host);
        // The doubled value is what gets compared, so the delay stops exactly at kMaxDelayMs and
        // does not overshoot it.
        self->mReconnectDelayMs =
            self->mReconnectDelayMs * 2 > kMaxDelayMs ? kMaxDelayMs : self->mReconnectDelayMs * 2;
    });
    const H doCheckReconnectTimer = m.addAction("doCheckReconnectTimer", 0, [](void* host, void*) {
        static_cast<Self*>(host)->checkReconnectTimer();
    });
    const H doScheduleReconnect = m.addAction(
        "doScheduleReconnect", 0, [](void* host, void*) { static_cast<Self*>(host)->scheduleReconnect(); });
    const H doSetAuthToken = m.addAction("doSetAuthToken", kAuthenticate, [](void* host, void* payload) {
        static_cast<Self*>(host)->mAuthToken = *static_cast<std::string*>(payload);
    });
    const H doConnect = m.addAction(
        "doConnect", 0, [](void* host, void*) { static_cast<Self*>(host)->mTransport->connect(); });
    const H doDisconnect = m.addAction(
        "doDisconnect", 0, [](void* host, void*) { static_cast<Self*>(host)->mTransport->disconnect(); });
    const H doAuthenticate = m.addAction(
        "doAuthenticate", 0, [](void* host, void*) { static_cast<Self*>(host)->sendAuthenticate(); });
    const H doTerminateSession = m.addAction(
        "doTerminateSession", 0, [](void* host, void*) { static_cast<Self*>(host)->sendTerminate(); });
    const H doStartAllSubscriptions = m.addAction("doStartAllSubscriptions", 0, [](void* host, void*) {
        auto* self = static_cast<Self*>(host);
        // Starting a subscription calls its subscriber, which may subscribe again and change the
        // map, so the ids are copied first. An entry added meanwhile is not in the copy; its own
        // Subscribe event starts it.
        std::vector<uint32_t> ids;
        for (const auto& entry : self->mSubscriptions) {
            ids.push_back(entry.first);
        }
        for (uint32_t id : ids) {
            self->startSubscription(id);
        }
    });
    const H doDisconnectSubscriptions = m.addAction("doDisconnectSubscriptions", 0, [](void* host, void*) {
        // A subscriber may subscribe again from its callback, which changes the map: walk the ids
        // as they were. Subscriptions made meanwhile were never connected and hear nothing.
        auto* self = static_cast<Self*>(host);
        std::vector<uint32_t> ids;
        ids.reserve(self->mSubscriptions.size());
        for (const auto& entry : self->mSubscriptions) {
            ids.push_back(entry.first);
        }
        for (uint32_t id : ids) {
            const auto it = self->mSubscriptions.find(id);
            if (it != self->mSubscriptions.end()) {
                // The entry stays in the map: the subscription is only paused, and
                // doStartAllSubscriptions starts it again after the next acknowledgement.
                it->second->notify(SubscriptionHandle::Notification::Disconnected);
            }
        }
    });
    const H doRequestSubscription =
        m.addAction("doRequestSubscription", kSubscribe, [](void* host, void* payload) {
            static_cast<Self*>(host)->startSubscription(*static_cast<uint32_t*>(payload));
        });
    const H onSubscriptionMessage =
        m.addAction("onSubscriptionMessage", kSubscriptionMessage, [](void* host, void* payload) {
            static_cast<Self*>(host)->onSubscriptionMessage(
                *static_cast<SubscriptionMessagePayload*>(payload));
        });
    const H onSubscriptionEnded =
        m.addAction("onSubscriptionEnded", kSubscriptionEnded, [](void* host, void* payload) {
            static_cast<Self*>(host)->onSubscriptionEnded(*static_cast<uint32_t*>(payload));
        });

    const H disconnected = m.addState("disconnected");
    const H connecting = m.addState("connecting");
    const H connected = m.addState("connected");
    const H authenticating = m.addState("authenticating");
    const H authenticated = m.addState("authenticated");
    // drive() calls update() after the events, so the reconnect time is checked on each pass, but
    // only in this state.
    m.setUpdateActions(disconnected, {doCheckReconnectTimer});

    // The order matters: the current delay is used for this retry and then doubled for the next.
    // With a first delay d, failed attempts wait d, 2d, 4d and so on up to the limit.
    const std::vector<H> retry = {doScheduleReconnect, doIncreaseReconnectDelay};
    // Losing a working session starts the delays afresh, so the first reconnect is scheduled with
    // the initial delay. The reset has to come before the scheduling, which reads the delay.
    const std::vector<H> sessionLost = {doDisconnectSubscriptions, doResetReconnectTimer,
                                        doScheduleReconnect};

    // Stores the token for a later connection and does not itself connect.
    m.addTransition(disconnected, kAuthenticate, {}, {doSetAuthToken, doResetReconnectTimer}, disconnected);
    m.addTransition(disconnected, kConnect, {}, {doResetReconnectTimer, doConnect}, connecting);
    // Unlike Connect, a timed retry leaves the delay as it is. Resetting it here would stop the
    // delays from growing.
    m.addTransition(disconnected, kReconnect, {}, {doConnect}, connecting);

    m.addTransition(connecting, kAuthenticate, {}, {doSetAuthToken}, connecting);
    // The guard and its negation split the Connected event. Without a token the machine waits in
    // connected until Authenticate arrives; with one it authenticates at once.
    m.addTransition(connecting, kConnected, hasAuthToken.negated(), {}, connected);
    m.addTransition(connecting, kConnected, hasAuthToken, {doAuthenticate}, authenticating);
    m.addTransition(connecting, kError, {}, retry, disconnected);
    m.addTransition(connecting, kDisconnected, {}, retry, disconnected);
    // A requested disconnect schedules no retry. A Disconnected event that the transport reports
    // afterwards finds no transition in the disconnected state, so it schedules none either.
    m.addTransition(connecting, kDisconnect, {}, {doDisconnect}, disconnected);

    m.addTransition(connected, kAuthenticate, {}, {doSetAuthToken, doAuthenticate}, authenticating);
    m.addTransition(connected, kError, {}, retry, disconnected);
    m.addTransition(connected, kDisconnected, {}, retry, disconnected);
    m.addTransition(connected, kDisconnect, {}, {doDisconnect}, disconnected);

    // The acknowledgement starts what is in the map, both subscriptions made before the connection
    // was ready and those kept from an earlier session.
    m.addTransition(authenticating, kAuthenticated, {}, {doStartAllSubscriptions}, authenticated);
    m.addTransition(authenticating, kError, {}, retry, disconnected);
    m.addTransition(authenticating, kDisconnected, {}, retry, disconnected);
    m.addTransition(authenticating, kDisconnect, {}, {doDisconnect}, disconnected);

    // Subscribe, message and ended events have a transition in this state alone. A subscription
    // made in an earlier state is picked up from the map on authentication instead.
    m.addTransition(authenticated, kSubscribe, {}, {doRequestSubscription}, authenticated);
    m.addTransition(authenticated, kSubscriptionMessage, {}, {onSubscriptionMessage}, authenticated);
    m.addTransition(authenticated, kSubscriptionEnded, {}, {onSubscriptionEnded}, authenticated);
    // A new token replaces the session on the same connection: subscribers hear Disconnected, the
    // old session is terminated and the new token is sent. The token is stored first because
    // doAuthenticate reads it.
    m.addTransition(authenticated, kAuthenticate, {},
                    {doSetAuthToken, doDisconnectSubscriptions, doTerminateSession, doAuthenticate},
                    authenticating);
    m.addTransition(authenticated, kError, {}, sessionLost, disconnected);
    m.addTransition(authenticated, kDisconnected, {}, sessionLost, disconnected);
    // The terminate message goes out before the disconnect because it needs the open connection.
    m.addTransition(authenticated, kDisconnect, {},
                    {doDisconnectSubscriptions, doTerminateSession, doDisconnect}, disconnected);

    m.setInitialState(disconnected);
    m.start();
}

// The caller must hold the mutex. False means that the machine gave no memory and the event was
// not queued.
bool SubscriptionConnectionManager::post(uint32_t eventId) {
    return mMachine.postEvent(eventId) != nullptr;
}

// The payload is constructed straight into the machine's memory, which is why T must be the type
// registered for the event. The caller must hold the mutex.
template <typename T>
bool SubscriptionConnectionManager::post(uint32_t eventId, T payload) {
    void* memory = mMachine.postEvent(eventId);
    if (memory == nullptr) {
        return false;
    }
    ::new (memory) T(std::move(payload));
    return true;
}

// Queues the request and returns; the transport is asked to connect from a later drive().
void SubscriptionConnectionManager::requestConnect() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mMachine.isRunning()) {
        post(kConnect);
    }
}

void SubscriptionConnectionManager::requestDisconnect() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mMachine.isRunning()) {
        post(kDisconnect);
    }
}

void SubscriptionConnectionManager::authenticate(const std::string& token) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mMachine.isRunning()) {
        post(kAuthenticate, token);
    }
}

uint32_t SubscriptionConnectionManager::subscribe(const std::string& query,
                                                  SubscriptionHandle::Callback callback) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const auto id = static_cast<uint32_t>(mNextSubscriptionId++);
    // The entry is stored before the event is posted, because the action looks the id up in the
    // map. It also outlasts the event when no session exists yet.
    mSubscriptions[id] = std::make_unique<SubscriptionHandle>(query, std::move(callback));
    if (mMachine.isRunning()) {
        post(kSubscribe, id);
    }
    return id;
}

// Subscriber callbacks run inside this call with the mutex held; since it is recursive, they may
// call subscribe() or authenticate() on the same thread. update() comes last, so a Reconnect it
// posts is queued behind this batch.
void SubscriptionConnectionManager::drive() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mMachine.processEvents(mMachine.pendingEvents());
    mMachine.update();
}

std::string SubscriptionConnectionManager::stateName() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mMachine.currentStateName();
}

int64_t SubscriptionConnectionManager::reconnectDelayMs() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mReconnectDelayMs;
}

uint64_t SubscriptionConnectionManager::reconnectAtSeconds() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mReconnectAtSeconds;
}

size_t SubscriptionConnectionManager::subscriptionCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mSubscriptions.size();
}

void SubscriptionConnectionManager::scheduleReconnect() {
    // The clock counts whole seconds, so the division drops the rest: at 1000 with a delay of 2500
    // ms the retry is due at 1002.
    mReconnectAtSeconds =
        static_cast<uint64_t>(mClock->nowSeconds()) + static_cast<uint64_t>(mReconnectDelayMs / 1000);
    VYX_LOG_DEBUG("Scheduled reconnect for {}", mReconnectAtSeconds);
}

void SubscriptionConnectionManager::checkReconnectTimer() {
    if (static_cast<uint64_t>(mClock->nowSeconds()) < mReconnectAtSeconds) {
        return;
    }
    VYX_LOG_DEBUG("Attempting reconnect");
    // Cleared before the event is posted, so one scheduled time gives one Reconnect. The check
    // above treats it as "no timer" only because it lies beyond the clock's values.
    mReconnectAtSeconds = kNoReconnect;
    if (mMachine.isRunning()) {
        post(kReconnect);
    }
}

void SubscriptionConnectionManager::sendAuthenticate() {
    // The double braces make a one-member object; single ones would make an array of two strings.
    // The token "abc" is sent as {"payload":{"authorization":"Bearer
    // abc"},"type":"connection_init"}.
    const nlohmann::json message = {{"payload", {{"authorization", "Bearer " + mAuthToken}}},
                                    {"type", "connection_init"}};
    mTransport->send(compact(message));
}

void SubscriptionConnectionManager::sendTerminate() {
    mTransport->send(compact(nlohmann::json{{"type", "connection_terminate"}}));
}

void SubscriptionConnectionManager::startSubscription(uint32_t id) {
    // An id without an entry is passed over and nothing is sent.
    auto it = mSubscriptions.find(id);
    if (it == mSubscriptions.end()) {
        return;
    }
    const nlohmann::json message = {{"id", id},
                                    {"payload",
                                     {{"extensions", nullptr},
                                      {"operationName", nullptr},
                                      {"query", it->second->query()},
                                      {"variables", nullptr}}},
                                    {"type", "start"}};
    mTransport->send(compact(message));
    // Started tells the subscriber that the request was handed to the transport, not that the
    // server accepted it.
    it->second->notify(SubscriptionHandle::Notification::Started);
}

// Checks a received text and turns it into an event, leaving the subscribers to drive(). Parsing
// and the shape checks need no shared state, so they are done before the mutex is taken.
void SubscriptionConnectionManager::processMessage(const std::string& text) {
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        VYX_LOG_ERROR("Unexpected message received on GraphQL subscription socket:\n```\n%s\n```", text);
        return;
    }
    const auto typeMember = message.is_object() ? message.find("type") : message.end();
    const auto idMember = message.is_object() ? message.find("id") : message.end();
    // Both members may be absent, but a present one must have the right type: an id of "7" or -1
    // is rejected. A missing type becomes "unknown" and ends in the last branch, and a missing id
    // becomes 0.
    if (!message.is_object() || (typeMember != message.end() && !typeMember->is_string()) ||
        (idMember != message.end() && !idMember->is_number_unsigned())) {
        VYX_LOG_ERROR("Malformed message received on GraphQL subscription socket:\n```\n%s\n```", text);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const std::string type = typeMember != message.end() ? typeMember->get<std::string>() : "unknown";
    const auto id = idMember != message.end() ? static_cast<uint32_t>(idMember->get<uint64_t>()) : 0u;
    if (type == "ka") {
        VYX_LOG_DEBUG("GraphQL keepalive received");
    } else if (type == "connection_ack") {
        if (mMachine.isRunning()) {
            post(kAuthenticated);
        }
    } else if (type == "data") {
        // With the payload {"data":{"a":1}} the kind is 1 and the text is {"a":1}. A payload that
        // has both data and errors counts as data; one with neither is reported as errors with the
        // text "[]".
        SubscriptionMessagePayload payload;
        payload.id = id;
        const auto body = message.find("payload");
        const bool hasPayload = body != message.end() && body->is_object();
        if (hasPayload && body->contains("data")) {
            payload.kind = 1;
            payload.text = compact(body->at("data"));
        } else {
            payload.kind = 0;
            payload.text = hasPayload && body->contains("errors") ? compact(body->at("errors")) : "[]";
        }
        if (mMachine.isRunning()) {
            post(kSubscriptionMessage, std::move(payload));
        }
    } else if (type == "complete") {
        if (mMachine.isRunning()) {
            post(kSubscriptionEnded, id);
        }
    } else {
        VYX_LOG_ERROR(
            "Unknown message type [%s] received on GraphQL subscription socket.  Full message: \n%s", type,
            text);
    }
}

void SubscriptionConnectionManager::onSubscriptionMessage(const SubscriptionMessagePayload& message) {
    auto it = mSubscriptions.find(message.id);
    // Messages for an id that is no longer in the map are logged and dropped, for example data
    // queued behind the event that ended the subscription.
    if (it == mSubscriptions.end()) {
        VYX_LOG_WARN("Received {} message for unknown handle {}: {}", message.kind == 1 ? "DATA" : "ERROR",
                     message.id, message.text);
        return;
    }
    it->second->notify(message.kind == 1 ? SubscriptionHandle::Notification::Data
                                         : SubscriptionHandle::Notification::Errors,
                       message.text);
}

void SubscriptionConnectionManager::onSubscriptionEnded(uint32_t id) {
    auto it = mSubscriptions.find(id);
    if (it == mSubscriptions.end()) {
        VYX_LOG_WARN("Unknown subscription ended {}", id);
        return;
    }
    // Notified before the erase, because the callback belongs to the handle that the erase
    // destroys.
    it->second->notify(SubscriptionHandle::Notification::Ended);
    // The callback may have subscribed and so moved the map's entries: erase by id.
    mSubscriptions.erase(id);
}

void createSubscriptionManager(std::unique_ptr<ISubscriptionTransport> transport) {
    auto manager = std::make_unique<SubscriptionConnectionManager>(std::move(transport));
    // Declared outside the locked block, so the old manager and its transport are destroyed after
    // the mutex is released. Other threads can then still reach the new manager.
    std::unique_ptr<SubscriptionConnectionManager> previous;
    {
        std::lock_guard<std::mutex> lock(gManagerMutex);
        previous = std::move(gManager);
        gManager = std::move(manager);
        // This only queues the Connect event; the connection starts when drive() is called.
        gManager->requestConnect();
    }
}

// The pointer is borrowed: it stays valid until createSubscriptionManager() or
// shutdownGraphQlSubscriptions() takes the manager away. Null when there is none.
SubscriptionConnectionManager* subscriptionManager() {
    std::lock_guard<std::mutex> lock(gManagerMutex);
    return gManager.get();
}

void shutdownGraphQlSubscriptions() {
    std::unique_ptr<SubscriptionConnectionManager> manager;
    {
        std::lock_guard<std::mutex> lock(gManagerMutex);
        // From here on subscriptionManager() gives null, and a second shutdown finds nothing to
        // do. The local owner destroys the manager at the end of the function, outside the lock.
        manager = std::move(gManager);
    }
    if (manager) {
        manager->requestDisconnect();
    }
}

} // namespace vyx::services::graphql
