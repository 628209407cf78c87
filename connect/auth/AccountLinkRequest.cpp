/*
 * Serves one account link call by driving a RequestAuthState. onStart rejects a missing token or
 * records the sign-in to run, and onUpdate then advances it one step per call until it succeeds or
 * fails. Each outcome goes through answer, which sends the reply and then the closing telemetry.
 */
#include "connect/auth/AccountLinkRequest.h"

#include "connect/requests/RequestTelemetry.h"

namespace vyx::apps {

namespace {
constexpr const char* kEventName = "connect.accountLink";
}

void AccountLinkRequest::onStart() {
    sendRequestTelemetryStart(*this, kEventName);
    if (!request.has_auth() || request.auth().token().empty()) {
        answer(connect::ERROR_INVALID_ARGUMENT, "token is empty");
        return;
    }
    // The third argument forces a new sign-in, even when the current user already has this token.
    mAuth.startToken(request.auth().token(), request.silent(), true,
                     linesWritten() ? ReplyLines::Written : ReplyLines::Withheld);
}

void AccountLinkRequest::onUpdate() {
    mAuth.step();
    if (mAuth.succeeded()) {
        answer(kLinkEstablished, "account link established");
    } else if (mAuth.failed()) {
        answer(connect::ERROR_UNKNOWN, "authentication failed");
    }
}

void AccountLinkRequest::answer(int32_t code, const std::string& message) {
    connect::AccountLinkReply result;
    result.mutable_status()->set_code(code);
    result.mutable_status()->set_message(message);
    reply(result);
    sendRequestTelemetryEnd(*this, kEventName, code, message);
}

} // namespace vyx::apps
