/*
 * Takes served calls from creation to release through one parallel request list. A test overrides
 * create for the calls it serves and can hand the rest to notAvailable. It must also point server
 * at its running server, because released calls go back through that pointer.
 */
#pragma once

#include "connect/requests/BasicRequests.h"
#include "connect/requests/ProcessableRequest.h"
#include "connect/server/PortavoServer.h"

namespace vyxtest {

// The connect component's bookkeeping of served calls in one request list, for tests that serve
// their own requests: every method answers "not available" unless a test's create says otherwise.
class ListedRequests : public vyx::apps::PortavoRequestManager {
public:
    using DispatchId = vyx::apps::DispatchId;
    using PortavoCallData = vyx::apps::PortavoCallData;

    PortavoCallData* create(DispatchId id) override { return notAvailable(id); }

    // Static and separate from create, so an override can fall back on it for single ids. Pausing
    // and cancelling an install have request classes of their own. An id outside the switch gives
    // null.
    static PortavoCallData* notAvailable(DispatchId id) {
        using vyx::apps::NotAvailableRequest;
        switch (id) {
        case DispatchId::AccountLink:
            return new NotAvailableRequest<vyx::apps::AccountLinkCall>(id, "AccountLink");
        case DispatchId::Install:
            return new NotAvailableRequest<vyx::apps::InstallCall>(id, "Install");
        case DispatchId::PauseInstall:
            return new vyx::apps::PauseInstallRequest();
        case DispatchId::CancelInstall:
            return new vyx::apps::CancelInstallRequest();
        case DispatchId::Launch:
            return new NotAvailableRequest<vyx::apps::LaunchCall>(id, "Launch");
        case DispatchId::GetStatus:
            return new NotAvailableRequest<vyx::apps::GetStatusCall>(id, "GetStatus");
        case DispatchId::MonitorStatus:
            return new NotAvailableRequest<vyx::apps::MonitorStatusCall>(id, "MonitorStatus");
        case DispatchId::OpenDesktop:
            return new NotAvailableRequest<vyx::apps::OpenDesktopCall>(id, "OpenDesktop");
        case DispatchId::HangUp:
            return new NotAvailableRequest<vyx::apps::HangUpCall>(id, "HangUp");
        case DispatchId::Echo:
            return new NotAvailableRequest<vyx::apps::EchoCall>(id, "Echo");
        }
        return nullptr;
    }

    void destroyRequest(PortavoCallData* call) override {
        (void)list.remove(call);
        server->release(call);
    }
    // Ended calls are tested first so that they are released and never listed again. Clearing the
    // flag suffices for a waiting call, which is already in the list.
    void onRequest(PortavoCallData* call) override {
        if (call->finished() || call->cancelled()) {
            destroyRequest(call);
        } else if (call->waiting()) {
            call->setWaiting(false);
        } else {
            list.add(call);
        }
    }
    // Doesn't release the call; onRequest does that once the call reports itself cancelled.
    void onClientCancelled(PortavoCallData* call) override {
        if (!call->finished() && !call->cancelled()) {
            (void)list.remove(call);
            call->cancel();
        }
    }

    // Not owned. Must be set before the first call ends, since destroyRequest uses it unchecked.
    vyx::apps::PortavoServer* server = nullptr;
    vyx::apps::RequestList list{vyx::apps::RequestList::Mode::Parallel};
};

} // namespace vyxtest
