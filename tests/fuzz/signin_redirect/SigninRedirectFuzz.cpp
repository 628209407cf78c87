// A sign-in page's result is whatever the page hands to "authenticationJsHelper".
#include <cstddef>
#include <cstdint>
#include <string>

#include "account/signin/SignInUrls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string code;
    std::string idToken;
    const vyx::auth::RedirectStatus status = vyx::auth::parseSignInRedirect(text, code, idToken);
    if (status != vyx::auth::RedirectStatus::Accepted && (!code.empty() || !idToken.empty())) {
        __builtin_trap(); // a refused result must hand nothing on
    }
    return 0;
}
