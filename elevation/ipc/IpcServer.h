#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/util/ListenerList.h"
#include "server.pb.h"

namespace vyx::services::ipc {

class CallDataStream;

// Key, certificate chain and the CA that client certificates must come from.
struct CredentialMaterial {
    std::string privateKey;
    std::string certificateChain;
    std::string clientCaCertificates;
};

// The IPC service on "localhost:<port>" with mutual TLS, served by one thread of its own.
class IpcServer {
public:
    using Responder = std::function<void(const Response&)>;
    using RequestHandler = void (*)(IpcServer& server, const Request& request, const Responder& responder);
    class Impl;

    // Reads the credential material from the program's resources.
    explicit IpcServer(uint32_t port);
    IpcServer(uint32_t port, const CredentialMaterial& material);
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    int32_t addConnectivityListener(std::function<void(bool)> listener);
    void notifyConnectivity(bool connected);

    // Handlers by payload type URL; empty unless a program registers one.
    static std::unordered_map<std::string, RequestHandler>& requestHandlers();
    static void dispatchRequest(IpcServer& server, const Request& request, const Responder& responder);
    // Whether a stream enters or leaves the subscription registry is said by its owner, never
    // guessed from the call's state: a stream that failed before the library reported its
    // cancellation must still leave.
    enum class StreamChange : int32_t { Subscribe = 0, Unsubscribe = 1 };
    static void handleCallDataStream(Impl& impl, CallDataStream* stream, StreamChange change);

    // The port actually listened on (useful when 0 was asked for); 0 when the server could not start.
    uint16_t listeningPort() const;
    // Requests and subscriptions the server holds now.
    size_t pendingCalls() const;

private:
    void registerHandlers();

    // Locks its own entries.
    foundation::ListenerList<void(bool)> mConnectivityListeners;
    std::unique_ptr<Impl> mImpl;
};

} // namespace vyx::services::ipc
