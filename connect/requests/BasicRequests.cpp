/*
 * Answers the simple partner calls in onStart, without authentication or later steps. Each reply
 * carries its result code and text in its own status message, and echo returns the request's text
 * there. Hang-up also asks the Qt event loop to quit, while cancelling or pausing an install is
 * answered as not implemented.
 */
#include "connect/requests/BasicRequests.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "connect/requests/RequestTelemetry.h"
#include "foundation/core/QueuedCall.h"
#include "foundation/logging/Log.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::apps {

namespace {

// Works for any reply type with a `status` holding code and message. The code is part of the
// reply's content, unlike NotAvailableRequest, which refuses with a gRPC status.
template <typename Reply>
Reply replyWith(int32_t code, const std::string& message) {
    Reply reply;
    reply.mutable_status()->set_code(code);
    reply.mutable_status()->set_message(message);
    return reply;
}

} // namespace

void EchoRequest::onStart() {
    sendRequestTelemetryStart(*this, "connect.echo");
    reply(replyWith<connect::EchoReply>(connect::OK, request.message()));
    sendRequestTelemetryEnd(*this, "connect.echo", connect::OK, request.message());
}

void HangUpRequest::onStart() {
    sendRequestTelemetryStart(*this, "connect.hangUp");
    std::string platform;
    if (services::settings::gConfigSystem != nullptr) {
        platform = services::settings::gConfigSystem->get("connectPlatform", "");
    }
    VYX_LOG_INFO("%s Requested HangUp", platform.c_str());
    reply(replyWith<connect::HangUpReply>(connect::OK, "Shutdown request received"));
    // The reply is queued first; quitting from the kernel thread goes through the event loop.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        (void)vyx::foundation::postQueued(app, [] { QCoreApplication::quit(); });
    }
}

void CancelInstallRequest::onStart() {
    reply(replyWith<connect::CancelInstallReply>(connect::ERROR_NOT_IMPLEMENTED, "not implemented"));
}

void PauseInstallRequest::onStart() {
    reply(replyWith<connect::PauseInstallReply>(connect::ERROR_NOT_IMPLEMENTED, "not implemented"));
}

} // namespace vyx::apps
