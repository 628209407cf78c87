#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QWebSocket;

namespace vyx::services::graphql {

// Moves text frames to and from a GraphQL subscription endpoint and reports connection changes.
// Listeners run on the transport's thread, outside the list locks.
class ISubscriptionTransport {
public:
    enum ConnectionStatus : int32_t { Disconnected = 0, Connected = 1 };
    using StatusListener = std::function<void(ConnectionStatus)>;
    using MessageListener = std::function<void(const std::string& text)>;

    virtual ~ISubscriptionTransport() = default;
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual void send(const std::string& text) = 0;

    int32_t addStatusListener(StatusListener listener);
    int32_t addMessageListener(MessageListener listener);

protected:
    void notifyStatus(ConnectionStatus status);
    void notifyMessage(const std::string& text);

private:
    template <typename Fn>
    struct Entry {
        Fn callback;
        int32_t id = 0;
    };

    std::mutex mStatusMutex;
    std::vector<Entry<StatusListener>> mStatusListeners;
    std::mutex mMessageMutex;
    std::vector<Entry<MessageListener>> mMessageListeners;
};

// graphql-ws over a WebSocket to "graphql.subscriptionUrl". The socket lives on the thread that
// builds the transport; open, close and sends run there.
class WebsocketSubscriptionTransport final : public ISubscriptionTransport {
public:
    WebsocketSubscriptionTransport();
    ~WebsocketSubscriptionTransport() override;

    void connect() override;
    void disconnect() override;
    void send(const std::string& text) override;

    std::string url() const;

private:
    void onConnected();
    void onDisconnected();
    void onError();
    void onMessage(const std::string& text);

    mutable std::mutex mUrlMutex;
    std::string mUrl;
    QWebSocket* mSocket = nullptr;
};

// The text of a graphql-ws message for a log line: the authorization of "connection_init" masked.
std::string messageForLog(const std::string& text);

} // namespace vyx::services::graphql
