#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vyx::domain::model::session {

// The token set of a session, shared by every holder of the session; a refresh writes into it.
struct AccessToken {
    std::string accessToken;
    std::string idToken;
    std::string tokenType;
    std::string refreshToken;
    int64_t expiresInMs = 0;
};

// What the access token coordinator reports when a session starts or is refreshed.
struct LoginSession {
    bool loginAsInvisible = false;
    std::string authCode;
    std::string loginSessionId;
    std::string cid;
    std::string cidFirst;
    std::shared_ptr<AccessToken> accessToken;
};

} // namespace vyx::domain::model::session

namespace vyx::domain::model::auth {

// The signed-in user's authentication state; stored in the data store, never changed after.
struct AuthInfo {
    static constexpr const char* kTypeName = "vyx::domain::model::auth::AuthInfo";

    bool loggedIn = false;
    bool loginAsInvisible = false;
    std::string accessToken;
    std::string authCode;
    std::string loginSessionId;
    std::string cid;
    int64_t expiresInMs = 0;

    // A signed-in record of the session.
    static AuthInfo fromSession(const session::LoginSession& session);
    // The data-store key text: the access token (empty for a signed-out record).
    const std::string& storeKeyText() const { return accessToken; }
};

} // namespace vyx::domain::model::auth

namespace vyx {

// The result of a sign-in page.
struct AuthData {
    std::string code;
    std::string idToken;
    std::string codeVerifier;
};

enum class AccountLinkingType : int32_t { None = 0, Xbox = 1 };

enum class AccessTokenError : int32_t {
    TokenRequestFailed = 1, // the authorization-code grant failed at the HTTP level
    RefreshGaveUp = 2,      // seven refresh failures in a row
    ResponseNotUsable = 3,  // a token response without the expected fields
};

enum class LogoutResult : int32_t { Success = 0, Error = 1 };

} // namespace vyx
