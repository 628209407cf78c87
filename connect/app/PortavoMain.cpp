#include "connect/app/PortavoMain.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QtWebEngine>

#include "account/machineid/MachineHash.h"
#include "account/personae/PersonaeComponent.h"
#include "account/signin/AuthComponent.h"
#include "connect/app/ConnectViewDelegate.h"
#include "connect/component/ConnectComponent.h"
#include "connect/messages/AppMessages.h"
#include "foundation/core/Kernel.h"
#include "foundation/logging/Log.h"
#include "foundation/messaging/Message.h"
#include "foundation/messaging/MessageRouter.h"
#include "online/app/OnlineServices.h"
#include "online/grpc/CryptoAtExit.h"
#include "online/grpc/GrpcLibraryLog.h"
#include "online/telemetry/MachineHashSource.h"
#include "shell/app/AppMainCommon.h"
#include "shell/app/Application.h"
#include "shell/app/DisplayLoss.h"
#include "shell/app/TerminationSignals.h"
#include "shell/cmdline/CommandLine.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::apps {

namespace {

std::unique_ptr<foundation::messaging::MessageRouter> gRouter;
std::unique_ptr<foundation::core::KernelRegistry> gKernels;

int runEventLoop(const std::shared_ptr<ConnectComponent>& connect) {
    const int result = QCoreApplication::exec();
    (void)connect->outbox().post(
        foundation::messaging::makeMessage(domain::messages::qt::QtApplicationTerminated{}));
    return result;
}

} // namespace

void registerCommandLineSwitches(CommandLine& commandLine) {
    commandLine.parse({CommandLineFlag{{"allowRemoteConnection"}}}, {});
}

std::function<int()> createKernels(const CommandLine&) {
    const foundation::WorkQueueHandle networkQueue = foundation::WorkQueueHandle::fromName("network");
    gRouter = std::make_unique<foundation::messaging::MessageRouter>();
    gKernels = std::make_unique<foundation::core::KernelRegistry>();
    std::shared_ptr<foundation::core::Kernel> kernel = gKernels->createKernel("kernel0", 30.0).lock();
    auto connect = std::make_shared<ConnectComponent>();
    connect->setMainWindowOpener(&openMainWindow);
    auto auth = std::make_shared<components::auth::AuthComponent>();
    auto personae = std::make_shared<components::personae::PersonaeComponent>(networkQueue);
    kernel->addComponent("Connect", connect);
    kernel->addComponent("Auth", auth);
    kernel->addComponent("Personae", personae);
    // Attach hooks run here, on the main thread, in name order: "Auth", "Connect", "Personae".
    gKernels->launchAll();
    // Registered after attach, so that each component's subscriptions are known.
    const std::vector<foundation::core::AppComponentBase*> components = {auth.get(), connect.get(),
                                                                         personae.get()};
    for (foundation::core::AppComponentBase* component : components) {
        gRouter->registerInbox(component->inbox());
    }
    for (foundation::core::AppComponentBase* component : components) {
        gRouter->registerOutbox(component->outbox());
    }
    return [connect] { return runEventLoop(connect); };
}

void startKernels() {
    gRouter->start(120.0);
    gKernels->runAll();
}

void stopKernels() {
    gKernels->pauseAll();
    gRouter->stop();
}

void destroyKernels() {
    gRouter->clear();
    gKernels->terminateAll();
    gRouter.reset();
    gKernels.reset();
}

int app_main(int argc, char** argv) {
    services::ipc::leaveCryptoStateToTheExit();
    services::ipc::routeGrpcLibraryLog();
    std::unique_ptr<IOnlineServices> online = services::makeOnlineServices();
    setOnlineServices(online.get());
    // Telemetry carries the machine fingerprint of the identity side.
    services::setMachineHashProvider([] { return machineid::getMachineHash(); });
    std::unique_ptr<CommandLine> commandLine = getCommandLine(argc, argv);
    registerCommandLineSwitches(*commandLine);

    AppMainCommonConfig config;
    config.argc = argc;
    config.argv = argv;
    config.workQueues = {{"kernel0", 0}, {"connectServer", 0}};
    config.resourceBundles = {{"zentha.rcc.enc", ""}, {"assets.rcc.enc", ""}, {"binary-assets.rcc.enc", ""}};
    const CommandLine* parsed = commandLine.get();
    config.applyExtendedConfigurationFn = [parsed](services::settings::ConfigSystem& store) {
        applyCommandLineOverrides(*parsed, store);
    };

    int result = -1;
    {
        AppMainCommon appMain(config);
        appMain.init();
        const int port = services::settings::gConfigSystem != nullptr
                             ? portFromText(services::settings::gConfigSystem->get("grpcPort", ""))
                             : 0;
        if (port == 0) {
            VYX_LOG_ERROR("Got invalid argument on launch: port->'%d'", port);
        } else {
            // The start-up keeps Qt's library paths to the program's folder; the platform plugins
            // of the installed Qt are needed as well.
            QCoreApplication::addLibraryPath(QLibraryInfo::location(QLibraryInfo::PluginsPath));
            // The main window's page is a web view: its GL contexts are shared from the start.
            QtWebEngine::initialize();
            createApplication(*services::settings::gConfigSystem);
            QGuiApplication::setQuitOnLastWindowClosed(false);
            if (QCoreApplication* app = QCoreApplication::instance()) {
                quitOnTerminationSignals(*app);
            }
            std::function<int()> run = createKernels(*commandLine);
            startKernels();
            // A lost display ends the program as a HangUp does, without the rest of this path:
            // Qt cannot return into its event loop from there.
            endInOrderOnDisplayLoss(
                [&appMain] {
                    stopKernels();
                    destroyKernels();
                    appMain.finishMachineSettingsWrites();
                },
                0);
            result = run();
            restoreDisplayLossHandling();
            // Lets the router deliver the last messages.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stopKernels();
            destroyKernels();
            // Windows released off the main thread during shutdown are deleted here, while the
            // application object still exists.
            QCoreApplication::sendPostedEvents();
            restoreTerminationSignals();
            // Requests still in flight end (aborted, logged) only while the application object
            // exists: without it Qt delivers no events to the network thread.
            appMain.stopOnlineServices();
            destroyApplication();
        }
        appMain.term();
    }
    commandLine.reset();
    services::setMachineHashProvider({});
    setOnlineServices(nullptr);
    return result;
}

} // namespace vyx::apps
