#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connect/server/PortavoCallData.h"

namespace vyx::apps {

// Makes, advances and destroys the call objects of the content-control server; the connect
// component is the one implementation.
class PortavoRequestManager {
public:
    virtual ~PortavoRequestManager() = default;
    // Called on the server's completion-queue thread as well: only builds the object.
    virtual PortavoCallData* create(DispatchId id) = 0;
    virtual void destroyRequest(PortavoCallData* call) = 0;
    virtual void onRequest(PortavoCallData* call) = 0;
    // The client cancelled the call or its deadline passed while it was held.
    virtual void onClientCancelled(PortavoCallData* call) = 0;
};

// Serves vyx.connect.ContentControlService: one pending call object per served method, asked for
// again as each call arrives; every event of an admitted call handed to the request manager on the
// thread that pumps the work queue. Refused calls are answered at once, and their objects deleted,
// on the server's completion-queue thread: they never reach the manager.
class PortavoServer {
public:
    struct Config {
        PortavoRequestManager* manager = nullptr;
        std::string workQueueName; // empty: "connectServer"
        std::string address;       // empty: every interface
        uint16_t port = 0;         // 0: 50050
        bool enableSsl = true;
        // TLS material; empty texts are read from the program's resources.
        std::string privateKey;
        std::string certificateChain;
        std::string rootCertificates;
        // Calls one connection keeps open (more wait on it), and calls held at once in all (shared
        // by user, see CallerShares; past a share, RESOURCE_EXHAUSTED).
        size_t maxCallsPerConnection = services::ipc::kMaxHeldStreamsPerConnection;
        size_t maxCalls = services::ipc::CallLimiter::kDefaultTotal;
    };

    PortavoServer();
    ~PortavoServer();
    PortavoServer(const PortavoServer&) = delete;
    PortavoServer& operator=(const PortavoServer&) = delete;

    [[nodiscard]] bool start(const Config& config);
    bool isRunning() const;
    void pumpWork();
    void beginShutdown();
    void stop();
    // Hands a call the manager is done with back to the server, which deletes it when safe.
    void release(PortavoCallData* call);

    uint16_t listeningPort() const;
    size_t activeCalls() const;

    class Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace vyx::apps
