#pragma once

#include <functional>
#include <memory>

#include "foundation/core/AppComponentBase.h"

namespace vyx::apps {

class PortavoServer;

// The kernel component "Connect": owns the content-control server and the request lists; on
// attach it starts them and opens the main window, on every tick it runs the server's queued work
// and steps the requests, on detach it drains and stops the server.
class ConnectComponent : public foundation::core::AppComponentBase {
public:
    // Opens the main window and posts it to the Outbox; empty when the program has no window.
    using MainWindowOpener = std::function<void(foundation::messaging::Mailbox& outbox)>;

    ConnectComponent();
    ~ConnectComponent() override;

    void setMainWindowOpener(MainWindowOpener opener);

    void onAttach(foundation::WorkQueueHandle handle) override;
    void onTick() override;
    void onStop() override {}
    void onResume() override {}
    void onDetach() override;

    PortavoServer& server();

    class Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace vyx::apps
