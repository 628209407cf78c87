#pragma once

#include <functional>
#include <string>

#include "connect/bgs/GrpcClient.h"

namespace vyx::apps {

// The requests the bridge makes of the background service on a partner's behalf. Each send queues
// one IPC call and returns at once; `done` (optional) runs later on "kernel0" with whether the service
// answered the call (false: unreachable or failed, already logged).
class IBackgroundService {
public:
    using SendDone = std::function<void(bool delivered)>;

    virtual ~IBackgroundService() = default;

    virtual services::ipc::SendResult sendInstallGame(const std::string& authCode, const std::string& idToken,
                                                      const std::string& corvixId,
                                                      const std::string& gameSlug, SendDone done = {}) = 0;
    virtual services::ipc::SendResult sendLaunchGame(const std::string& authCode, const std::string& idToken,
                                                     const std::string& corvixId, const std::string& offerId,
                                                     SendDone done = {}) = 0;
    virtual services::ipc::SendResult sendLaunchClient(const std::string& authCode,
                                                       const std::string& idToken,
                                                       const std::string& corvixId, SendDone done = {}) = 0;
};

} // namespace vyx::apps
