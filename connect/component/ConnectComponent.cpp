/*
 * Runs the server that takes partners' requests and ties it to authentication, the background
 * service and content status. The component forwards its attach, tick and detach calls to Impl,
 * which is also the server's request manager: it creates a call object for each kind of request,
 * files it in a parallel or a serial list, and later removes and releases it. Each tick pumps the
 * server, updates authentication and then steps both lists. Attaching builds the authenticator
 * before the server starts, and detaching cancels the listed requests before the server stops.
 */
#include "connect/component/ConnectComponent.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QtWebEngine/QQuickWebEngineProfile>

#include "connect/auth/AccountLinkRequest.h"
#include "connect/auth/RequestAuthenticator.h"
#include "connect/bgs/BackgroundServiceClient.h"
#include "connect/messages/AppMessages.h"
#include "connect/offers/BigStoreIdMapper.h"
#include "connect/requests/BasicRequests.h"
#include "connect/requests/ContentRequests.h"
#include "connect/requests/ProcessableRequest.h"
#include "connect/server/PortavoServer.h"
#include "connect/status/ContentStatusTracker.h"
#include "connect/status/StatusRequests.h"
#include "foundation/core/QueuedCall.h"
#include "foundation/logging/Log.h"
#include "foundation/messaging/Message.h"
#include "online/webprofile/CookieJar.h"
#include "online/webprofile/WebEngineUrlRequestInterceptor.h"
#include "shell/cmdline/CommandLine.h"
#include "shell/config/ConfigSystem.h"
#include "shell/launch/BackgroundService.h"
#include "ui/windowing/WebProfileHooks.h"

namespace vyx::apps {

class ConnectComponent::Impl : public PortavoRequestManager {
public:
    explicit Impl(ConnectComponent* owner);
    ~Impl() override;

    void onInit(foundation::WorkQueueHandle handle);
    void onTick();
    void onDetach();
    void installWebProfileObjects();

    PortavoCallData* create(DispatchId id) override;
    void destroyRequest(PortavoCallData* call) override;
    void onRequest(PortavoCallData* call) override;
    void onClientCancelled(PortavoCallData* call) override;

    // Not owned: the component owns this object and so outlives it.
    ConnectComponent* component;
    PortavoServer server;
    std::unique_ptr<RequestAuthenticator> authenticator;
    RequestList parallelRequests{RequestList::Mode::Parallel};
    RequestList serialRequests{RequestList::Mode::Serial};
    MainWindowOpener mainWindowOpener;
    // Process-wide objects of the web views, installed once the server runs.
    std::unique_ptr<services::qtUtils::WebEngineUrlRequestInterceptor> interceptor;
    std::unique_ptr<services::qtUtils::CookieJar> cookieJar;
    std::unique_ptr<BackgroundServiceClient> backgroundService;
    // Declared after backgroundService, which it is built on, so it is destroyed first.
    std::unique_ptr<ContentStatusTracker> statusTracker;

private:
    // These four kinds are also the ones create builds with the authenticator. A new kind not
    // named here goes to the parallel list.
    static bool isSerialRequest(DispatchId id) {
        return id == DispatchId::AccountLink || id == DispatchId::Install || id == DispatchId::Launch ||
               id == DispatchId::OpenDesktop;
    }
    // Adding and removing both choose the list here, so a call is always looked for in the list it
    // was put in.
    RequestList& listOf(PortavoCallData* call) {
        return isSerialRequest(call->dispatchId()) ? serialRequests : parallelRequests;
    }
};

// Without a configuration the port is 0 and the platform is empty. Both objects exist from
// construction on, so create can dereference them as soon as the server runs.
ConnectComponent::Impl::Impl(ConnectComponent* owner) : component(owner) {
    services::settings::ConfigSystem* config = services::settings::gConfigSystem;
    // A TCP port: a number beyond 16 bits is named and gives the default, never its low 16 bits.
    const uint16_t bgsPort = config != nullptr ? config->getUInt16("app.bgsIpcPort", 0) : 0;
    const std::string platform = config != nullptr ? config->get("connectPlatform", "") : std::string();
    backgroundService = std::make_unique<BackgroundServiceClient>(int32_t{bgsPort}, platform);
    statusTracker = std::make_unique<ContentStatusTracker>(*backgroundService);
}

// When the server does not start, this returns early: no web hooks are installed, the background
// service is not started and the tracker stays idle. onTick then ends the application.
void ConnectComponent::Impl::onInit(foundation::WorkQueueHandle handle) {
    services::settings::ConfigSystem* config = services::settings::gConfigSystem;
    PortavoServer::Config serverConfig;
    serverConfig.manager = this;
    serverConfig.workQueueName = "connectServer";
    // Without a configuration, the port and the SSL choice keep the defaults of
    // PortavoServer::Config.
    if (config != nullptr) {
        // Out of range is 0 (refused by the server), never the low 16 bits of the number.
        serverConfig.port = static_cast<uint16_t>(portFromText(config->get("grpcPort", "")));
        serverConfig.enableSsl = config->getBool("app.enablePortavoSsl", true);
    }
    // Subscribed before the Inbox is registered with the router, whether or not the server starts.
    authenticator = std::make_unique<RequestAuthenticator>(handle, component->inbox(), component->outbox());
    authenticator->subscribe();
    if (!server.start(serverConfig)) {
        VYX_LOG_ERROR("Connect Component failed to initialize");
        return;
    }
    installWebProfileObjects();
    (void)component->outbox().post(
        foundation::messaging::makeMessage(domain::messages::qt::QtApplicationReady{}));
    // The opener is optional and is called once, after the ready message has been posted.
    if (mainWindowOpener) {
        mainWindowOpener(component->outbox());
    }
    BigStoreIdMapper::init();
    (void)startBackgroundService(*backgroundService, [] { return static_cast<int>(startBgService()); });
    // The lambda takes a plain pointer to the client. The client holds the listener list itself,
    // so the pointer is good for as long as the list can call it.
    BackgroundServiceClient* service = backgroundService.get();
    (void)backgroundService->connectionListeners.addListener([service](bool connected) {
        // A lost connection is only logged; a new status request waits for the next true.
        if (!connected) {
            VYX_LOG_ERROR("Background Service not connected");
            return;
        }
        // The service appeared after start-up or came back after a restart: what it knows now
        // replaces whatever the table kept, games it no longer reports included.
        VYX_LOG_INFO("[Portavo] Background service connected; asking for the installation status");
        (void)service->requestInstallStatusInfo();
    });
    statusTracker->start();
}

ConnectComponent::Impl::~Impl() {
    // Skipped when installWebProfileObjects never ran, which leaves the process-wide settings
    // untouched.
    if (cookieJar || interceptor) {
        // Views that outlive the component find no hooks and skip them.
        services::windowing::setWebProfileHooks({});
        // This body runs before the members are destroyed, so the process-wide pointers are
        // cleared while the interceptor and the jar still exist.
        services::qtUtils::setProcessUrlRequestInterceptor(nullptr);
        services::qtUtils::setProcessCookieJar(nullptr);
    }
}

// Only plain pointers are handed out here; Impl keeps ownership, and its destructor withdraws
// them.
void ConnectComponent::Impl::installWebProfileObjects() {
    interceptor = std::make_unique<services::qtUtils::WebEngineUrlRequestInterceptor>();
    services::qtUtils::setProcessUrlRequestInterceptor(interceptor.get());
    cookieJar = std::make_unique<services::qtUtils::CookieJar>();
    services::qtUtils::setProcessCookieJar(cookieJar.get());
    services::qtUtils::CookieJar* jar = cookieJar.get();
    services::windowing::setWebProfileHooks(services::windowing::WebProfileHooks{
        [jar](QQuickWebEngineProfile* profile) { jar->attachProfile(profile); },
        [](QQuickWebEngineProfile* profile) { services::qtUtils::installUrlRequestInterceptor(profile); },
        [jar] { jar->disconnectAll(); }});
}

void ConnectComponent::Impl::onTick() {
    if (!server.isRunning()) {
        // The server never started: end the event loop (again on every tick until paused).
        if (QCoreApplication* app = QCoreApplication::instance()) {
            (void)vyx::foundation::postQueued(app, [] { QCoreApplication::exit(-2); });
        }
        return;
    }
    // The order matters within a tick: requests are stepped last, so they see what this tick's
    // server work and authentication update brought.
    server.pumpWork();
    // Also without requests: an authentication whose partners all left ends at once.
    authenticator->update();
    parallelRequests.step();
    serialRequests.step();
}

// New work is shut off first, then the listed requests are cancelled. The pump in between gives
// the server one more round to deal with the cancelled calls before it stops. This sequence also
// runs when the server never started.
void ConnectComponent::Impl::onDetach() {
    server.beginShutdown();
    parallelRequests.cancelAll();
    serialRequests.cancelAll();
    server.pumpWork();
    server.stop();
    BigStoreIdMapper::clear();
}

// Returns a new object that destroyRequest later gives back through server.release, or null for an
// id outside the switch. The authenticator is dereferenced here, so onInit must have made it
// before the server can ask for calls.
PortavoCallData* ConnectComponent::Impl::create(DispatchId id) {
    switch (id) {
    case DispatchId::AccountLink:
        return new AccountLinkRequest(*authenticator);
    case DispatchId::Install:
        return new InstallRequest(*backgroundService, *statusTracker, *authenticator);
    case DispatchId::PauseInstall:
        return new PauseInstallRequest();
    case DispatchId::CancelInstall:
        return new CancelInstallRequest();
    case DispatchId::Launch:
        return new LaunchRequest(*statusTracker, *backgroundService, *authenticator);
    case DispatchId::GetStatus:
        return new GetStatusRequest(*statusTracker);
    case DispatchId::MonitorStatus:
        return new MonitorStatusRequest(*statusTracker);
    case DispatchId::OpenDesktop:
        return new OpenDesktopRequest(*backgroundService, *authenticator);
    case DispatchId::HangUp:
        return new HangUpRequest();
    case DispatchId::Echo:
        return new EchoRequest();
    }
    return nullptr;
}

void ConnectComponent::Impl::destroyRequest(PortavoCallData* call) {
    (void)listOf(call).remove(call);
    // Comes after the removal, so that no list keeps a pointer to a released call. The call may
    // already be out of its list, for instance after a client's cancellation, so the result of the
    // removal is ignored.
    server.release(call);
}

// Handles a call according to its state: a finished or cancelled one is destroyed, a waiting one
// is only marked as no longer waiting, and any other is put in its list for onTick to step.
void ConnectComponent::Impl::onRequest(PortavoCallData* call) {
    if (call->finished() || call->cancelled()) {
        destroyRequest(call);
        return;
    }
    if (call->waiting()) {
        // Clearing the flag is enough; returning here keeps the call from being added to its list
        // a second time.
        call->setWaiting(false);
        return;
    }
    listOf(call).add(call);
    if (!call->started()) {
        call->logArrival();
    }
    // The checks run from left to right, so the configuration is tested for null before it is
    // read, and the setting is looked up only for calls that have not started.
    if (!call->started() && call->linesWritten() && services::settings::gConfigSystem != nullptr &&
        services::settings::gConfigSystem->getBool("qa.portavoLogRequests", false)) {
        VYX_LOG_INFO("Received request: %s", call->describe().c_str());
    }
}

// A call that has finished or was already cancelled is left alone, so cancel runs at most once
// from here. Otherwise the call leaves its list first, so no later tick steps it. It is not
// released here; onRequest does that when it sees a cancelled call.
void ConnectComponent::Impl::onClientCancelled(PortavoCallData* call) {
    if (call->finished() || call->cancelled()) {
        return;
    }
    (void)listOf(call).remove(call);
    call->cancel();
}

// Impl's constructor only stores the component pointer; the inbox and outbox are first used in
// onInit.
ConnectComponent::ConnectComponent()
    : AppComponentBase("ConnectComponent", 32, 32), mImpl(std::make_unique<Impl>(this)) {}

// Defined here because destroying mImpl needs the complete Impl type.
ConnectComponent::~ConnectComponent() = default;

// Must be called before onAttach: the opener is read only during onInit, so one set later is never
// called.
void ConnectComponent::setMainWindowOpener(MainWindowOpener opener) {
    mImpl->mainWindowOpener = std::move(opener);
}

void ConnectComponent::onAttach(foundation::WorkQueueHandle handle) {
    mImpl->onInit(handle);
}

void ConnectComponent::onTick() {
    mImpl->onTick();
}

void ConnectComponent::onDetach() {
    mImpl->onDetach();
}

PortavoServer& ConnectComponent::server() {
    return mImpl->server;
}

} // namespace vyx::apps
