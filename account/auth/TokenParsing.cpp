/*
 * Turns a token endpoint's JSON answer and the payload of an id token into session fields, and
 * works out how long to wait before a refresh. Parsing runs with exceptions off, so text that is
 * not JSON ends as missing fields or a false return. Two configuration keys can replace the
 * lifetime and the refresh delay, and for both -1 means not set. Seconds are bounded before they
 * are multiplied into milliseconds.
 */
#include "account/auth/TokenParsing.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "foundation/logging/Log.h"
#include "foundation/strings/StringUtils.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::auth {

namespace {

// Lifetimes beyond this many seconds (about 31 years) are not lifetimes; they would overflow
// when turned into milliseconds.
constexpr int64_t kMaxSeconds = 1'000'000'000;

std::string stringMember(const nlohmann::json& object, const char* name) {
    // A failed parse gives a discarded value, which is no object either, so
    // parseRequestTokensResponse can pass its result in unchecked.
    if (!object.is_object()) {
        return std::string();
    }
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t configInt64(const char* key, int64_t defaultValue) {
    // Without a configuration system the default stands, just as for a key that is not set.
    const auto* config = services::settings::gConfigSystem;
    return config != nullptr ? config->getInt64(key, defaultValue) : defaultValue;
}

} // namespace

bool parseRequestTokensResponse(const std::string& body, domain::model::session::AccessToken& token) {
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    token.accessToken = stringMember(json, "access_token");
    token.tokenType = stringMember(json, "token_type");
    int64_t expiresIn = -1;
    if (json.is_object()) {
        const auto it = json.find("expires_in");
        if (it != json.end() && it->is_number_integer()) {
            // An unsigned value is capped before the cast, as a huge one would turn negative:
            // 18446744073709548016 would read as -3600 and pass the range check below.
            const int64_t value =
                it->is_number_unsigned()
                    ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                    : it->get<int64_t>();
            if (value >= -kMaxSeconds && value <= kMaxSeconds) {
                expiresIn = value;
            }
        }
    }
    // A missing or refused lifetime leaves -1000 here.
    token.expiresInMs = expiresIn * 1000;
    const int64_t overrideSeconds = configInt64("qa.tokenExpireDuration", -1);
    if (overrideSeconds != -1) {
        token.expiresInMs = std::clamp(overrideSeconds, -kMaxSeconds, kMaxSeconds) * 1000;
        VYX_LOG_INFO("Using token override expiration of [{}]", overrideSeconds);
    }
    token.refreshToken = stringMember(json, "refresh_token");
    token.idToken = stringMember(json, "id_token");
    // The override changes only expiresInMs; the answer must still carry its own "expires_in". On
    // false, `token` has already been written.
    return !token.accessToken.empty() && !token.tokenType.empty() && !token.refreshToken.empty() &&
           !token.idToken.empty() && expiresIn != -1;
}

bool extractIdTokenData(const std::string& idToken, domain::model::session::LoginSession& session) {
    // An id token has the form header.payload.signature, so the claims are in the second part.
    const auto parts = foundation::split(idToken, '.');
    if (parts.size() < 2) {
        VYX_LOG_ERROR("idToken doesn't seem to contain valid data");
        return false;
    }
    const std::string payload = foundation::base64Decode(parts[1], foundation::Base64UrlSafe);
    const nlohmann::json claims = nlohmann::json::parse(payload, nullptr, false);
    if (claims.is_discarded()) {
        VYX_LOG_ERROR("idToken could not be base64 decoded into a valid JSON string");
        return false;
    }
    const std::string cid = stringMember(claims, "cid");
    if (cid.empty()) {
        VYX_LOG_WARN("cid value was empty");
    }
    const auto elements = foundation::split(cid, ',');
    // "a,b,c" gives cid "c" and cidFirst "a"; with a single element cidFirst keeps its earlier
    // value.
    session.cid = elements.empty() ? std::string() : elements.back();
    if (elements.size() >= 2) {
        session.cidFirst = elements.front();
    }
    bool invisible = false;
    if (claims.is_object()) {
        const auto it = claims.find("login_as_invisible");
        invisible = it != claims.end() && it->is_boolean() && it->get<bool>();
    }
    session.loginAsInvisible = invisible;
    return true;
}

int64_t refreshDelayMs(int64_t lifetimeMs) {
    const int64_t overrideSeconds = configInt64("qa.tokenRefreshDuration", -1);
    if (overrideSeconds != -1) {
        return std::clamp(overrideSeconds, -kMaxSeconds, kMaxSeconds) * 1000;
    }
    // 3600000 (one hour) gives 3300000; 720000 gives 420000, which is raised to 600000. The
    // override above does not pass through this minimum.
    return std::max<int64_t>(lifetimeMs - 300000, 600000);
}

} // namespace vyx::auth
