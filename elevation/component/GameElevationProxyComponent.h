#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/core/AppComponentBase.h"

namespace vyx::apps {

// The elevation proxy's one component: the launch coordinator, ticked by the kernel, and the IPC
// server on a thread of its own. It exchanges no bus messages.
class GameElevationProxyComponent : public foundation::core::AppComponentBase {
public:
    GameElevationProxyComponent();
    ~GameElevationProxyComponent() override;

    void onAttach(foundation::WorkQueueHandle) override {}
    void onTick() override;
    void onStop() override {}
    void onResume() override {}
    void onDetach() override {}

    // False when the configured port could not be read; the server is not started then.
    bool isServing() const;

    // The port from `app.gelvaneIpcPort`: 0 when unset or beyond 16 bits; empty when the value is
    // not a number.
    static std::optional<uint16_t> configuredPort();

    class Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace vyx::apps
