// Gelvane: the game elevation proxy. A program without a window: one kernel ticking the elevation
// component, whose IPC server runs on a thread of its own.
#include <memory>

#include <QCoreApplication>

#include "account/machineid/MachineHash.h"
#include "elevation/component/GameElevationProxyComponent.h"
#include "foundation/core/Kernel.h"
#include "foundation/logging/Log.h"
#include "foundation/messaging/MessageRouter.h"
#include "online/app/OnlineServices.h"
#include "online/grpc/CryptoAtExit.h"
#include "online/grpc/GrpcLibraryLog.h"
#include "online/telemetry/MachineHashSource.h"
#include "shell/app/AppMainCommon.h"
#include "shell/app/TerminationSignals.h"

int main(int argc, char** argv) {
    vyx::services::ipc::leaveCryptoStateToTheExit();
    vyx::services::ipc::routeGrpcLibraryLog();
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
        // From here on, a termination signal ends the program through its shutdown, even during start-up.
        vyx::apps::quitOnTerminationSignals(*app);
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
        vyx::apps::restoreTerminationSignals();
        app.reset();
    }
    vyx::apps::setOnlineServices(nullptr);
    return result;
}
