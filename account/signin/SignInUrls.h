#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyx {

// What a sign-in page is opened for.
struct AuthCodeRequest {
    int32_t flow = 0; // 0 plain sign-in ("/connect/auth"), 1 partner linking ("/connect/linking/ondevice")
    int32_t linkingType = 0; // vyx::AccountLinkingType
    std::string externalToken;
};

namespace auth {

// The only address a sign-in page may hand its result to.
inline constexpr const char* kRedirectUri = "qrc:///html/login_successful.html";
// Longer redirect texts are not sign-in results.
inline constexpr size_t kMaxRedirectBytes = 64 * 1024;

// Everything the sign-in address is built from besides the request.
struct AuthUrlInputs {
    std::string loginUrl; // "app.login.url"
    std::string clientId; // "app.clientId"
    std::string codeChallenge;
    std::string locale;
    std::string nonce;
    std::string pcSign;
};

// The sign-in page's address. It may carry the partner's token: never log it.
std::string buildAuthUrl(const AuthCodeRequest& request, const AuthUrlInputs& inputs);
// The sign-out page's address: "/connect/logout" with the one parameter "client_id".
std::string buildLogoutUrl(const std::string& loginUrl, const std::string& clientId);

// The identity service's locale for a user-interface language code; "" when the code is unknown.
std::string authLocaleFor(const std::string& language);

enum class RedirectStatus : int32_t {
    Accepted = 0,
    WrongAddress = 1, // not the redirect URI the page was opened with
    TooLong = 2,
};

// Reads "code" and "id_token" of a sign-in page's result (in its fragment or query; missing ones
// read empty). Only a result for kRedirectUri is accepted.
[[nodiscard]] RedirectStatus parseSignInRedirect(const std::string& url, std::string& code,
                                                 std::string& idToken);

} // namespace auth
} // namespace vyx
