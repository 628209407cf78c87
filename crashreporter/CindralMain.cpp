#include "crashreporter/CindralMain.h"

#include <memory>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>

#include "crashreporter/CrashReporterComponent.h"
#include "crashreporter/CrashReporterData.h"
#include "crashreporter/CrashReporterUploader.h"
#include "crashreporter/kelvry/SdkReportNetwork.h"
#include "foundation/core/Kernel.h"
#include "foundation/logging/Log.h"
#include "foundation/messaging/MessageRouter.h"
#include "online/app/OnlineServices.h"
#include "shell/app/AppMainCommon.h"
#include "shell/app/Application.h"
#include "shell/app/DisplayProbe.h"
#include "shell/config/ConfigSystem.h"
#include "ui/windowing/WindowFactory.h"

namespace vyx::apps {

void ReportServiceSettings::read(const services::settings::ConfigSystem& store) {
    mReportBase[0] = store.get("app.crashReportUrlThird", "");
    mReportBase[1] = store.get("app.crashReportUrlTest", "");
    mReportBase[2] = store.get("app.crashReportUrlProd", "");
    mEvents[0] = store.get("app.crashEventUrlTest", "");
    mEvents[1] = store.get("app.crashEventUrlProd", "");
}

Vey::Kelvry::KelvryEnvironment
ReportServiceSettings::environment(Vey::Kelvry::IReportNetwork* network) const {
    Vey::Kelvry::KelvryEnvironment environment;
    environment.network = network;
    // An unset address stays null: the library then posts nothing there and reports a failure.
    for (int i = 0; i < 3; ++i) {
        environment.addresses.reportBase[i] = mReportBase[i].empty() ? nullptr : mReportBase[i].c_str();
    }
    for (int i = 0; i < 2; ++i) {
        environment.addresses.telemetry[i] = mEvents[i].empty() ? nullptr : mEvents[i].c_str();
    }
    return environment;
}

namespace {

// Everything after start-up, once a display to show the report on is known.
void runReporter(AppMainCommon& appMain, int argc, char** argv) {
    if (services::settings::gConfigSystem != nullptr) {
        createApplication(*services::settings::gConfigSystem);
    }
    // Closing the consent window does not end the program: the flow decides when it quits.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    if (fillCrashReporterData(argc, argv)) {
        sendCrashTelemetryEvent(crashReporterData.appVersion, crashReporterData.categoryIdString,
                                crashReporterData.shutdownFlag);
    } else {
        VYX_LOG_ERROR("Crash telemetry event was not attempted to send because of missing data.");
    }
    services::windowing::registerBridgedEnums();

    // The report goes out through the SDK to the addresses of the settings.
    Vey::Kelvry::SdkReportNetwork network;
    ReportServiceSettings addresses;
    if (services::settings::gConfigSystem != nullptr) {
        addresses.read(*services::settings::gConfigSystem);
    }
    setReportEnvironment(addresses.environment(&network));

    auto router = std::make_unique<foundation::messaging::MessageRouter>();
    auto kernels = std::make_unique<foundation::core::KernelRegistry>();
    std::shared_ptr<foundation::core::Kernel> kernel = kernels->createKernel("kernel0", 30).lock();
    auto component = std::make_shared<CrashReporterComponent>(argc, argv);
    if (kernel) {
        kernel->addComponent("CrashReporter", component);
    }
    kernel.reset();
    kernels->launchAll();
    router->start(120);
    kernels->runAll();

    (void)component->mainLoop();

    kernels->pauseAll();
    router->stop();
    router->clear();
    kernels->terminateAll();
    component.reset();
    router.reset();
    kernels.reset();
    setReportEnvironment(Vey::Kelvry::KelvryEnvironment());
    appMain.term();
    destroyApplication();
}

} // namespace

int app_main(int argc, char** argv) {
    std::unique_ptr<IOnlineServices> online = services::makeOnlineServices();
    setOnlineServices(online.get());

    AppMainCommonConfig config;
    config.argc = argc;
    config.argv = argv;
    config.workQueues = {{"kernel0", 0}};
    config.networkThreadCount = config.httpWaitThreadCount = config.fileSystemThreadCount =
        config.dialogThreadCount = config.graphqlThreadCount = 1;
    config.resourceBundles = {{"zentha.rcc.enc", ""}, {"assets.rcc.enc", ""}, {"binary-assets.rcc.enc", ""}};
    int result = 0;
    {
        AppMainCommon appMain(config);
        appMain.init();
        // The start-up keeps Qt's library paths to the program's folder; the platform plugins of
        // the installed Qt are needed as well.
        QCoreApplication::addLibraryPath(QLibraryInfo::location(QLibraryInfo::PluginsPath));
        std::string why;
        if (findUsableDisplay(why)) {
            runReporter(appMain, argc, argv);
        } else {
            // Before the hand-over file is read (which takes it away): a later run on a display
            // can still show the report.
            VYX_LOG_ERROR("No display to show the crash report on: {}. The hand-over file is kept.", why);
            appMain.term();
            result = kExitNoDisplay;
        }
    }
    setOnlineServices(nullptr);
    return result;
}

} // namespace vyx::apps
