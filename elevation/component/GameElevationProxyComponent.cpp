#include "elevation/component/GameElevationProxyComponent.h"

#include <cctype>

#include "elevation/coordinator/GameElevationProxyCoordinator.h"
#include "elevation/ipc/IpcServer.h"
#include "foundation/logging/Log.h"
#include "online/grpc/RequestLog.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::apps {

class GameElevationProxyComponent::Impl {
public:
    Impl() {
        const std::optional<uint16_t> port = configuredPort();
        if (!port) {
            return;
        }
        ipcServer = std::make_unique<services::ipc::IpcServer>(*port);
        ipcServer->addConnectivityListener([](bool isConnected) {
            VYX_LOG_DEBUG("Client connectivity changed isConnected[{}]", isConnected);
        });
    }

    // Declared first, destroyed last: the server stops after the coordinator.
    std::unique_ptr<services::ipc::IpcServer> ipcServer;
    GameElevationProxyCoordinator coordinator;
};

GameElevationProxyComponent::GameElevationProxyComponent()
    : AppComponentBase("GameElevationProxyComponent", 32, 32), mImpl(std::make_unique<Impl>()) {}

GameElevationProxyComponent::~GameElevationProxyComponent() = default;

void GameElevationProxyComponent::onTick() {
    mImpl->coordinator.tick();
    // The sums of other users' calls come out once their minute is over, even when no call follows.
    services::ipc::RequestLog::process().flushDue();
}

bool GameElevationProxyComponent::isServing() const {
    return mImpl->ipcServer != nullptr;
}

std::optional<uint16_t> GameElevationProxyComponent::configuredPort() {
    services::settings::ConfigSystem* config = services::settings::gConfigSystem;
    if (config == nullptr || !config->contains("app.gelvaneIpcPort")) {
        return uint16_t{0};
    }
    const std::string text = config->get("app.gelvaneIpcPort");
    bool digits = !text.empty() && text.size() <= 20;
    for (char c : text) {
        digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (!digits || (text.size() == 20 && text > "18446744073709551615")) {
        VYX_LOG_ERROR("Invalid app.gelvaneIpcPort [{}]: not an unsigned number",
                      services::settings::settingValueForLog("app.gelvaneIpcPort", text));
        return std::nullopt;
    }
    // A number beyond 16 bits is named by the store and gives 0, as if unset; its low 16 bits
    // would be some other program's port.
    return config->getUInt16("app.gelvaneIpcPort", 0);
}

} // namespace vyx::apps
