/*
 * Copies a login session into an AuthInfo of its own, so a later refresh of the shared token does
 * not change the record.
 */
#include "account/model/AuthModels.h"

namespace vyx::domain::model::auth {

AuthInfo AuthInfo::fromSession(const session::LoginSession& session) {
    AuthInfo info;
    info.loggedIn = true;
    info.loginAsInvisible = session.loginAsInvisible;
    info.authCode = session.authCode;
    info.loginSessionId = session.loginSessionId;
    info.cid = session.cid;
    // Without a token the record still says signed in, with a lifetime of 0.
    if (session.accessToken) {
        info.accessToken = session.accessToken->accessToken;
        info.expiresInMs = session.accessToken->expiresInMs;
    }
    return info;
}

} // namespace vyx::domain::model::auth
