// Token endpoint answers and the id tokens inside them come from the network.
#include <cstddef>
#include <cstdint>
#include <string>

#include "account/auth/TokenParsing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vyx::domain::model::session::AccessToken token;
    (void)vyx::auth::parseRequestTokensResponse(text, token);
    vyx::domain::model::session::LoginSession session;
    (void)vyx::auth::extractIdTokenData(text, session);
    (void)vyx::auth::refreshDelayMs(token.expiresInMs);
    return 0;
}
