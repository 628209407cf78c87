/*
 * Runs the gRPC server through which a partner reaches the request manager. Starting it registers
 * one open call per served method; when one arrives, a fresh call of the same method takes its
 * place and the manager works on the arrived one. Call events, ends and client cancellations are
 * passed to the manager, which also creates the call objects. The public class only forwards to
 * Impl. Stopping drains the calls first and lets go of the manager and queues afterwards, because
 * calls still need both until then.
 */
#include "connect/server/PortavoServer.h"

#include <vector>

#include <grpcpp/server_context.h>

#include "content_control_service.grpc.pb.h"
#include "foundation/core/WorkQueue.h"
#include "foundation/logging/Log.h"
#include "shell/config/ReadFileToString.h"

namespace vyx::apps {

namespace {

using CCS = connect::ContentControlService;
// The ten served methods are taken over asynchronously; ResumeInstall and NavigateProductDetails stay
// with the generated service, which answers UNIMPLEMENTED at once.
using AsyncContentControlService = CCS::WithAsyncMethod_AccountLink<CCS::WithAsyncMethod_Install<
    CCS::WithAsyncMethod_PauseInstall<CCS::WithAsyncMethod_CancelInstall<CCS::WithAsyncMethod_Launch<
        CCS::WithAsyncMethod_GetStatus<CCS::WithAsyncMethod_MonitorStatus<CCS::WithAsyncMethod_OpenDesktop<
            CCS::WithAsyncMethod_HangUp<CCS::WithAsyncMethod_Echo<CCS::Service>>>>>>>>>>;

constexpr uint16_t kDefaultPort = 50050;
constexpr const char* kDefaultWorkQueue = "connectServer";
// Loopback only: the bridge serves the partner store on the same machine.
constexpr const char* kDefaultAddress = "localhost";

} // namespace

class PortavoServer::Impl : public services::ipc::GrpcServerBase {
public:
    // Stops here rather than in the base destructor: by then the service member would be gone and
    // virtual calls would no longer reach the overrides of this class.
    ~Impl() override { stop(); }

    bool start(const Config& config);
    void pumpWork();
    void beginShutdownServer();
    void stop();
    void release(PortavoCallData* call) { releaseCall(call); }

    bool running = false;

protected:
    void registerService(const RegisterFn& fn) override { fn(&service); }
    void onStarted(grpc::ServerCompletionQueue* calls, grpc::ServerCompletionQueue* notifications) override;
    void requestNextCall(services::ipc::GrpcCallData* arrived) override;
    void refuseCall(services::ipc::GrpcCallData* call) override;
    void onCallEvent(services::ipc::GrpcCallData* call) override;
    void onCallDone(services::ipc::GrpcCallData* call) override;
    void onCallCancelled(services::ipc::GrpcCallData* call) override;

private:
    void requestCall(DispatchId id);
    static PortavoCallData* asCall(services::ipc::GrpcCallData* call) {
        return static_cast<PortavoCallData*>(call);
    }

    AsyncContentControlService service;
    // Both queues are borrowed from the base: set in onStarted and cleared in stop.
    grpc::ServerCompletionQueue* callQueue = nullptr;
    grpc::ServerCompletionQueue* notificationQueue = nullptr;
    foundation::WorkQueueHandle workQueue;
    // Not owned. It is null before a start and after a stop, so the callbacks check it before use.
    PortavoRequestManager* manager = nullptr;
    bool shuttingDown = false;
};

// Fills in defaults for what the config leaves empty, then lets the base bring the server up. A
// port of 0 means 50050, so it can't be used to ask the system for a free port.
bool PortavoServer::Impl::start(const Config& config) {
    shuttingDown = false;
    const std::string queueName = config.workQueueName.empty() ? kDefaultWorkQueue : config.workQueueName;
    workQueue = foundation::WorkQueueHandle::fromName(queueName);
    // Has to be set before onStarted runs, since requestCall registers nothing without a manager.
    manager = config.manager;

    Options options;
    options.workQueueName = queueName;
    options.address = config.address.empty() ? kDefaultAddress : config.address;
    options.port = config.port == 0 ? kDefaultPort : config.port;
    options.maxCallsPerConnection = config.maxCallsPerConnection;
    options.maxCalls = config.maxCalls;
    if (config.enableSsl) {
        services::ipc::KeyCertPair pair;
        // Key, certificate and CA fall back one by one, so a config may replace just one of them.
        // The three must still fit together.
        pair.privateKey =
            config.privateKey.empty() ? readFileToString(":/certs/portavo-server.key") : config.privateKey;
        pair.certificateChain = config.certificateChain.empty()
                                    ? readFileToString(":/certs/portavo-server.pem")
                                    : config.certificateChain;
        options.rootCertificates = config.rootCertificates.empty()
                                       ? readFileToString(":/certs/portavo-CA.crt")
                                       : config.rootCertificates;
        if (pair.privateKey.empty() || pair.certificateChain.empty() || options.rootCertificates.empty()) {
            // Without the material the library would refuse every handshake; say why instead.
            VYX_LOG_ERROR("TLS key, certificate or CA missing: the server cannot start");
            // Undoes the assignments above, so a failed start leaves no manager or work queue
            // behind.
            manager = nullptr;
            workQueue = foundation::WorkQueueHandle();
            return false;
        }
        options.keyCertPairs.push_back(std::move(pair));
    }
    if (init(options)) {
        running = true;
        VYX_LOG_INFO("Portavo Server started");
    }
    return running;
}

void PortavoServer::Impl::onStarted(grpc::ServerCompletionQueue* calls,
                                    grpc::ServerCompletionQueue* notifications) {
    callQueue = calls;
    notificationQueue = notifications;
    // Relies on the dispatch ids running from 0 to 9 without gaps. A new method needs its id, a
    // higher kDispatchIdCount and a case in requestCall; without the case its call object would be
    // adopted but never registered with gRPC.
    for (int32_t id = 0; id < kDispatchIdCount; ++id) {
        requestCall(static_cast<DispatchId>(id));
    }
}

// Creates one call object and registers it with gRPC to receive the next call of method `id`. If
// the manager returns null, nothing is registered for that method.
void PortavoServer::Impl::requestCall(DispatchId id) {
    if (manager == nullptr) {
        return;
    }
    PortavoCallData* created = manager->create(id);
    if (created == nullptr) {
        return;
    }
    // Adopted before it is registered, because its event can come up on the completion-queue
    // thread as soon as the Request call below is made.
    adoptCall(created);
    // gRPC gives this tag back with the completion event, which is how the event finds its call
    // object.
    void* tag = static_cast<services::ipc::GrpcCallData*>(created)->tag();
    switch (id) {
    case DispatchId::AccountLink: {
        // The cast is unchecked, here and in the other cases: the manager must return the class
        // that belongs to the id, such as an InstallCall for Install. gRPC writes into the
        // context, request and writer later, so the object has to live until its event arrives.
        auto* call = static_cast<AccountLinkCall*>(created);
        service.RequestAccountLink(&call->context, &call->request, &call->writer, callQueue,
                                   notificationQueue, tag);
        break;
    }
    case DispatchId::Install: {
        auto* call = static_cast<InstallCall*>(created);
        service.RequestInstall(&call->context, &call->request, &call->writer, callQueue, notificationQueue,
                               tag);
        break;
    }
    case DispatchId::PauseInstall: {
        auto* call = static_cast<PauseInstallCall*>(created);
        service.RequestPauseInstall(&call->context, &call->request, &call->writer, callQueue,
                                    notificationQueue, tag);
        break;
    }
    case DispatchId::CancelInstall: {
        auto* call = static_cast<CancelInstallCall*>(created);
        service.RequestCancelInstall(&call->context, &call->request, &call->writer, callQueue,
                                     notificationQueue, tag);
        break;
    }
    case DispatchId::Launch: {
        auto* call = static_cast<LaunchCall*>(created);
        service.RequestLaunch(&call->context, &call->request, &call->writer, callQueue, notificationQueue,
                              tag);
        break;
    }
    case DispatchId::GetStatus: {
        auto* call = static_cast<GetStatusCall*>(created);
        service.RequestGetStatus(&call->context, &call->request, &call->writer, callQueue, notificationQueue,
                                 tag);
        break;
    }
    case DispatchId::MonitorStatus: {
        // The one streaming method: its writer sends many items, but the call is registered the
        // same way as the unary ones.
        auto* call = static_cast<MonitorStatusCall*>(created);
        service.RequestMonitorStatus(&call->context, &call->request, &call->writer, callQueue,
                                     notificationQueue, tag);
        break;
    }
    case DispatchId::OpenDesktop: {
        auto* call = static_cast<OpenDesktopCall*>(created);
        service.RequestOpenDesktop(&call->context, &call->request, &call->writer, callQueue,
                                   notificationQueue, tag);
        break;
    }
    case DispatchId::HangUp: {
        auto* call = static_cast<HangUpCall*>(created);
        service.RequestHangUp(&call->context, &call->request, &call->writer, callQueue, notificationQueue,
                              tag);
        break;
    }
    case DispatchId::Echo: {
        auto* call = static_cast<EchoCall*>(created);
        service.RequestEcho(&call->context, &call->request, &call->writer, callQueue, notificationQueue, tag);
        break;
    }
    }
}

// A registered call object receives a single call, so each arrival needs a successor. An arrived
// Launch leads to a new Launch; otherwise later Launch calls would find no open call to take them.
void PortavoServer::Impl::requestNextCall(services::ipc::GrpcCallData* arrived) {
    requestCall(asCall(arrived)->dispatchId());
}

void PortavoServer::Impl::onCallEvent(services::ipc::GrpcCallData* call) {
    if (manager != nullptr) {
        manager->onRequest(asCall(call));
    }
}

// Ends a call that the manager never gets to serve. The two known reasons give the partner a
// status it can tell apart; any other goes through cancel(), which ends the call with CANCELLED
// and also marks the request cancelled.
void PortavoServer::Impl::refuseCall(services::ipc::GrpcCallData* call) {
    PortavoCallData* request = asCall(call);
    if (call->rejectReason() == services::ipc::RejectReason::TooManyCalls) {
        request->refuse(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many pending calls"));
    } else if (call->rejectReason() == services::ipc::RejectReason::ShuttingDown) {
        request->refuse(grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down"));
    } else {
        request->cancel();
    }
}

// The manager created the object, so it gets to destroy it. Without a manager the call goes
// straight back to the base.
void PortavoServer::Impl::onCallDone(services::ipc::GrpcCallData* call) {
    if (manager != nullptr) {
        manager->destroyRequest(asCall(call));
    } else {
        releaseCall(call);
    }
}

// Only tells the manager; the call object is not released here but when onCallDone comes.
void PortavoServer::Impl::onCallCancelled(services::ipc::GrpcCallData* call) {
    if (manager != nullptr) {
        manager->onClientCancelled(asCall(call));
    }
}

void PortavoServer::Impl::pumpWork() {
    if (running) {
        // The qualified name is needed: a plain pumpWork() would call this method again without
        // end.
        GrpcServerBase::pumpWork();
    }
}

// Leaves `running` true on purpose of order: pumpWork keeps handling events after this, and stop
// still has to be called to drain and reset.
void PortavoServer::Impl::beginShutdownServer() {
    if (running) {
        shuttingDown = true;
        beginShutdown();
    }
}

void PortavoServer::Impl::stop() {
    // Makes a second stop do nothing, as when the destructor follows an explicit stop.
    if (!running) {
        return;
    }
    shuttingDown = true;
    // The last events end their calls, and the call objects left go, while everything a request
    // refers to still exists. The completion-queue thread asks for calls until it is joined.
    drain();
    callQueue = nullptr;
    notificationQueue = nullptr;
    manager = nullptr;
    workQueue = foundation::WorkQueueHandle();
    running = false;
    shuttingDown = false;
}

PortavoServer::PortavoServer() : mImpl(std::make_unique<Impl>()) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
PortavoServer::~PortavoServer() = default;

bool PortavoServer::start(const Config& config) {
    return mImpl->start(config);
}

bool PortavoServer::isRunning() const {
    return mImpl->running;
}

void PortavoServer::pumpWork() {
    mImpl->pumpWork();
}

void PortavoServer::beginShutdown() {
    mImpl->beginShutdownServer();
}

void PortavoServer::stop() {
    mImpl->stop();
}

// Hands a call back to the base, the same path onCallDone takes when there is no manager.
void PortavoServer::release(PortavoCallData* call) {
    mImpl->release(call);
}

uint16_t PortavoServer::listeningPort() const {
    return mImpl->listeningPort();
}

size_t PortavoServer::activeCalls() const {
    return mImpl->activeCalls();
}

} // namespace vyx::apps
