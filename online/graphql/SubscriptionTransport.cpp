/*
 * Carries text frames between a QWebSocket and the registered listeners. Outgoing operations are
 * handed to the socket's thread and report no result to the caller; what happens comes back as a
 * Qt signal, whose handler logs it and passes it on through notifyStatus or notifyMessage. The URL
 * and the two listener lists each have their own mutex. Nothing is replayed to a late listener, so
 * listeners belong in place before connect().
 */
#include "online/graphql/SubscriptionTransport.h"

#include <atomic>

#include <QNetworkRequest>
#include <QUrl>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include "foundation/logging/Log.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::services::graphql {

namespace {
std::atomic<int32_t> gNextStatusListener{0};
std::atomic<int32_t> gNextMessageListener{0};
} // namespace

int32_t ISubscriptionTransport::addStatusListener(StatusListener listener) {
    // Ids start at 1 and are unique across all transports, but message listeners count separately,
    // so one of each kind can share a number.
    const int32_t id = ++gNextStatusListener;
    std::lock_guard<std::mutex> lock(mStatusMutex);
    mStatusListeners.push_back({std::move(listener), id});
    return id;
}

int32_t ISubscriptionTransport::addMessageListener(MessageListener listener) {
    const int32_t id = ++gNextMessageListener;
    std::lock_guard<std::mutex> lock(mMessageMutex);
    mMessageListeners.push_back({std::move(listener), id});
    return id;
}

void ISubscriptionTransport::notifyStatus(ConnectionStatus status) {
    std::vector<Entry<StatusListener>> copy;
    {
        // The mutex isn't recursive: calling listeners from a copy lets one add another without
        // deadlock. The newcomer is first called on the next notification.
        std::lock_guard<std::mutex> lock(mStatusMutex);
        copy = mStatusListeners;
    }
    for (const auto& entry : copy) {
        if (entry.callback) {
            entry.callback(status);
        }
    }
}

void ISubscriptionTransport::notifyMessage(const std::string& text) {
    std::vector<Entry<MessageListener>> copy;
    {
        std::lock_guard<std::mutex> lock(mMessageMutex);
        copy = mMessageListeners;
    }
    for (const auto& entry : copy) {
        if (entry.callback) {
            entry.callback(text);
        }
    }
}

std::string messageForLog(const std::string& text) {
    if (text.find("connection_init") == std::string::npos) {
        return text;
    }
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) {
        return text;
    }
    // Only an authorization directly inside the payload is masked, and none is added when absent:
    // {"authorization":"abc"} is logged as {"authorization":"***"}. The dump is compact with
    // sorted keys, so it can differ from the frame sent.
    auto payload = message.find("payload");
    if (payload != message.end() && payload->is_object() && payload->contains("authorization")) {
        (*payload)["authorization"] = "***";
    }
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

WebsocketSubscriptionTransport::WebsocketSubscriptionTransport()
    : mSocket(new QWebSocket(QString(), QWebSocketProtocol::Version13, nullptr)) {
    // With the socket as context object, the handlers run on its thread and the connections end
    // with it.
    QObject::connect(mSocket, &QWebSocket::connected, mSocket, [this] { onConnected(); });
    QObject::connect(mSocket, &QWebSocket::disconnected, mSocket, [this] { onDisconnected(); });
    QObject::connect(mSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), mSocket,
                     [this](QAbstractSocket::SocketError) { onError(); });
    QObject::connect(mSocket, &QWebSocket::textMessageReceived, mSocket,
                     [this](const QString& text) { onMessage(text.toStdString()); });
}

WebsocketSubscriptionTransport::~WebsocketSubscriptionTransport() {
    // A socket closing on destruction must not call back into a half-destroyed owner.
    QObject::disconnect(mSocket, nullptr, nullptr, nullptr);
    // The socket has no parent, so it is deleted here. Operations still queued for it are dropped
    // with it.
    delete mSocket;
}

std::string WebsocketSubscriptionTransport::url() const {
    std::lock_guard<std::mutex> lock(mUrlMutex);
    return mUrl;
}

void WebsocketSubscriptionTransport::connect() {
    std::string endpoint;
    if (auto* config = settings::gConfigSystem) {
        // Read on every connect, so a reconnect picks up a changed setting. Without a config
        // system the endpoint is empty.
        endpoint = config->get("graphql.subscriptionUrl", "");
    }
    {
        std::lock_guard<std::mutex> lock(mUrlMutex);
        mUrl = endpoint;
    }
    QNetworkRequest request{QUrl(QString::fromStdString(endpoint))};
    request.setRawHeader("Sec-WebSocket-Protocol", "graphql-ws");
    QWebSocket* socket = mSocket;
    // Runs at once on the socket's thread, otherwise queued there. The lambda holds copies, not
    // `this`, so it doesn't depend on the transport when it runs.
    QMetaObject::invokeMethod(
        socket, [socket, request] { socket->open(request); }, Qt::AutoConnection);
    VYX_LOG_DEBUG("Connecting to graphql subscription endpoint [{}]", endpoint);
}

void WebsocketSubscriptionTransport::disconnect() {
    VYX_LOG_DEBUG("Disconnecting from graphql endpoint [{}]", url());
    QWebSocket* socket = mSocket;
    QMetaObject::invokeMethod(
        socket, [socket] { socket->close(); }, Qt::AutoConnection);
}

void WebsocketSubscriptionTransport::send(const std::string& text) {
    VYX_LOG_DEBUG("Sending graphql websocket message to endpoint [{}]: {}", url(), messageForLog(text));
    QWebSocket* socket = mSocket;
    // Converted before queuing, because the caller's text may be gone when the lambda runs.
    const QString frame = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    QMetaObject::invokeMethod(
        socket, [socket, frame] { socket->sendTextMessage(frame); }, Qt::AutoConnection);
}

void WebsocketSubscriptionTransport::onConnected() {
    VYX_LOG_DEBUG("Connected to graphql endpoint [{}]", url());
    notifyStatus(Connected);
}

void WebsocketSubscriptionTransport::onDisconnected() {
    VYX_LOG_DEBUG("Disconnected from graphql endpoint [{}]", url());
    notifyStatus(Disconnected);
}

void WebsocketSubscriptionTransport::onError() {
    VYX_LOG_ERROR("Error in connection to graphql endpoint [{}]", url());
    // An error is reported as Disconnected. The socket may also signal its own disconnection, so
    // listeners must tolerate hearing it twice.
    onDisconnected();
}

void WebsocketSubscriptionTransport::onMessage(const std::string& text) {
    VYX_LOG_DEBUG("Received graphql websocket message from endpoint [{}]: {}", url(), messageForLog(text));
    notifyMessage(text);
}

} // namespace vyx::services::graphql
