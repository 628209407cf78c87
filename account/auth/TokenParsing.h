#pragma once

#include <cstdint>
#include <string>

#include "account/model/AuthModels.h"

namespace vyx::auth {

// Reads a token endpoint's JSON answer into `token` (fields of another type, or a body that is
// not a JSON object, read as missing). True when the four texts and "expires_in" are there.
// "qa.tokenExpireDuration" overrides the lifetime.
[[nodiscard]] bool parseRequestTokensResponse(const std::string& body,
                                              domain::model::session::AccessToken& token);

// Reads the "cid" and "login_as_invisible" claims of an id token into `session`.
[[nodiscard]] bool extractIdTokenData(const std::string& idToken,
                                      domain::model::session::LoginSession& session);

// Milliseconds until the refresh of a token living `lifetimeMs`: "qa.tokenRefreshDuration" seconds
// when set, else the lifetime less five minutes, but at least ten minutes.
int64_t refreshDelayMs(int64_t lifetimeMs);

} // namespace vyx::auth
