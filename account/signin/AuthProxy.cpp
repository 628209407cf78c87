/*
 * Passes the page's calls about sign-in and sign-out on as Qt signals with unchanged arguments,
 * while the first-run steps end in the debug log.
 */
#include "account/signin/AuthProxy.h"

#include "foundation/logging/Log.h"

namespace vyx::components::auth {

void AuthProxy::onLoginSuccess(const QString& successUrl) {
    emit loginSuccess(successUrl);
}

void AuthProxy::onAuthenticationError(const QString& error, const QString& cids) {
    emit loginError(error, cids);
}

void AuthProxy::onLogoutSuccess() {
    emit logoutSuccess();
}

// No signal follows from the three step calls, so they cannot move a sign-in forward or end it.
void AuthProxy::onNuxBegin(const QString& step) {
    VYX_LOG_DEBUG("NUX begin step: {}", step.toStdString());
}

void AuthProxy::onNuxCancel(const QString& step) {
    VYX_LOG_DEBUG("NUX cancel step: {}", step.toStdString());
}

void AuthProxy::onNuxEnd(const QString& step) {
    VYX_LOG_DEBUG("NUX end step: {}", step.toStdString());
}

} // namespace vyx::components::auth
