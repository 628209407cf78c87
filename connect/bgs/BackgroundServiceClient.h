#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connect/bgs/GrpcClient.h"
#include "connect/bgs/IBackgroundService.h"
#include "connect/bgs/IInstallNotifications.h"
#include "foundation/core/WorkQueue.h"
#include "foundation/util/ListenerList.h"

namespace vyx::apps {

// The bridge's link to the game client's background service: owns the IPC client pointed at the
// service's local port, subscribes to the four installation notifications, turns every notification
// and answer into a plain value and hands it to its listeners on the callback queue ("kernel0").
// Payloads that fail to parse are logged and dropped, never delivered.
class BackgroundServiceClient : public IBackgroundService, public IInstallNotifications {
public:
    // Credentials from the program's resources, listeners called on "kernel0".
    BackgroundServiceClient(int32_t port, const std::string& platform);
    BackgroundServiceClient(int32_t port, const std::string& platform,
                            const services::ipc::CredentialOptions& credentials,
                            foundation::WorkQueueHandle callbackQueue);
    ~BackgroundServiceClient() override;
    BackgroundServiceClient(const BackgroundServiceClient&) = delete;
    BackgroundServiceClient& operator=(const BackgroundServiceClient&) = delete;

    services::ipc::SendResult sendInstallGame(const std::string& authCode, const std::string& idToken,
                                              const std::string& corvixId, const std::string& gameSlug,
                                              SendDone done = {}) override;
    services::ipc::SendResult sendLaunchGame(const std::string& authCode, const std::string& idToken,
                                             const std::string& corvixId, const std::string& offerId,
                                             SendDone done = {}) override;
    services::ipc::SendResult sendLaunchClient(const std::string& authCode, const std::string& idToken,
                                               const std::string& corvixId, SendDone done = {}) override;
    services::ipc::SendResult requestInstallStatusInfo() override;
    bool waitForConnection(uint64_t timeoutMs);

    // "Portavo.exe." and the partner platform.
    static std::string clientNameFor(const std::string& platform);

    // On the IPC thread: decode and post to the callback queue.
    void dispatchStreamMessage(const services::ipc::StreamMessage& message);
    void dispatchResponse(uint64_t requestId, const services::ipc::Response& response);

    foundation::ListenerList<void(uint64_t requestId)> installContentListeners;
    foundation::ListenerList<void(bool connected)> connectionListeners;

    services::ipc::GrpcClient& grpcClient() { return *mGrpcClient; }

private:
    services::ipc::SendResult send(const google::protobuf::Message& message, SendDone done);
    void post(std::function<void()> work);

    foundation::WorkQueueHandle mCallbackQueue;
    // Work posted to the callback queue may run after this object is gone; it checks this first.
    // The object is destroyed on the callback queue's thread or after that queue has stopped.
    std::shared_ptr<const bool> mAlive = std::make_shared<const bool>(true);
    std::unique_ptr<services::ipc::GrpcClient> mGrpcClient;
};

// Start-up: waits up to a second for the service, otherwise starts it through `startService`
// (the shell's service control in the program) and waits a second more. True when connected.
// `startService` returns the shell's start result code (0: started or already running).
bool startBackgroundService(BackgroundServiceClient& client, const std::function<int()>& startService);

} // namespace vyx::apps
