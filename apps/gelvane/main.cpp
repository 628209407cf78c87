// Gelvane: the game elevation proxy. A program without a window: one kernel ticking the elevation
// component, whose IPC server runs on a thread of its own.
#include <csignal>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "account/machineid/MachineHash.h"
#include "elevation/component/GameElevationProxyComponent.h"
#include "foundation/core/Kernel.h"
#include "foundation/logging/Log.h"
#include "foundation/messaging/MessageRouter.h"
#include "online/app/OnlineServices.h"
#include "online/telemetry/MachineHashSource.h"
#include "shell/app/AppMainCommon.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(gSignalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop so that shutdown runs (a launch in progress is released).
void quitOnTerminationSignals(QCoreApplication& app) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] { app.quit(); });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    std::unique_ptr<vyx::apps::IOnlineServices> online = vyx::services::makeOnlineServices();
    vyx::apps::setOnlineServices(online.get());
    // Telemetry carries the machine fingerprint of the identity side.
    vyx::services::setMachineHashProvider([] { return vyx::machineid::getMachineHash(); });

    vyx::apps::AppMainCommonConfig config;
    config.argc = argc;
    config.argv = argv;
    config.workQueues = {{"kernel0", 0}};
    config.networkThreadCount = config.httpWaitThreadCount = config.fileSystemThreadCount =
        config.dialogThreadCount = config.graphqlThreadCount = 1;
    int result = 0;
    {
        vyx::apps::AppMainCommon appMain(config);
        auto app = std::make_unique<QCoreApplication>(argc, argv);
        appMain.init();

        auto router = std::make_unique<vyx::foundation::messaging::MessageRouter>();
        auto kernels = std::make_unique<vyx::foundation::core::KernelRegistry>();
        std::shared_ptr<vyx::foundation::core::Kernel> kernel = kernels->createKernel("kernel0", 30).lock();
        auto component = std::make_shared<vyx::apps::GameElevationProxyComponent>();
        if (!component->isServing()) {
            // The port setting is unusable: nothing can be served, so the program ends here.
            result = 1;
        } else {
            kernel->addComponent("GameElevationProxy", component);
            kernel.reset();
            kernels->launchAll();
            router->start(120);
            kernels->runAll();
            quitOnTerminationSignals(*app);
            app->exec();
            kernels->pauseAll();
            router->stop();
        }
        router->clear();
        kernels->terminateAll();
        component.reset();
        kernel.reset();
        router.reset();
        kernels.reset();
        appMain.term();
        app.reset();
    }
    vyx::apps::setOnlineServices(nullptr);
    return result;
}
