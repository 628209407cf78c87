#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/util/ListenerList.h"
#include "server.pb.h"

namespace vyx::services::ipc {

// What a send or a subscription got: its local request id and an error word (always 0: starting a
// call never fails at once, failures show later).
struct SendResult {
    uint64_t requestId = 0;
    int32_t error = 0;
};

// PEM texts of a mutual-TLS channel.
struct CredentialOptions {
    std::string rootCertificates; // what the service's certificate must chain to
    std::string privateKey;       // the client's key
    std::string certificateChain; // the client's certificate chain
};

// An asynchronous client of the background service's IPC interface on "localhost:<port>": one channel,
// one completion queue and its thread, which runs every listener. Payloads stay packed: requests and
// subscriptions arrive as envelopes and responses and stream messages are handed on as envelopes.
// The channel is watched every second; subscriptions that a restart of the service (or its absence
// at start) ended are made again once the channel is ready.
class GrpcClient {
public:
    // The final outcome of one unary call: true when it was answered with status OK.
    using Completion = std::function<void(uint64_t requestId, bool delivered)>;

    static constexpr int64_t kPollIntervalMs = 1000;
    // Largest message accepted from the service.
    static constexpr int32_t kMaxReceiveBytes = 4 * 1024 * 1024;

    GrpcClient(const CredentialOptions& credentials, int32_t port, std::string clientName);
    ~GrpcClient();
    GrpcClient(const GrpcClient&) = delete;
    GrpcClient& operator=(const GrpcClient&) = delete;

    // Starts one CreateRequest call; `done` (optional) runs on the client's thread when it ends.
    SendResult sendRequest(const Request& request, Completion done = {});
    // Starts one SubscribeEvent call for the type packed in `message` and keeps it: a subscription
    // that ends while the channel fails is made again when the channel is ready.
    SendResult subscribe(const StreamMessage& message);
    // Blocks at most `timeoutMs` and reports whether the channel is ready; asks it to connect.
    bool waitForConnected(uint64_t timeoutMs);

    // Live subscription streams, for diagnostics and tests.
    size_t liveSubscriptions() const;
    const std::string& target() const;

    foundation::ListenerList<void(uint64_t requestId, const Response& response)> responseListeners;
    foundation::ListenerList<void(const StreamMessage& message)> streamListeners;
    // Called on a change of the channel's readiness, and with true again when the subscriptions had
    // to be made again while it stayed ready (the service came back between two polls).
    foundation::ListenerList<void(bool connected)> connectionListeners;

    class Connection;

private:
    std::string mClientName;
    std::unique_ptr<Connection> mConnection;
};

} // namespace vyx::services::ipc
