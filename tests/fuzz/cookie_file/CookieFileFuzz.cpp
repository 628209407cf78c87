// "cookie.ini" and the developer's "cookies.ini" are files anyone with access to the folder may edit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/kvps/KVPs.h"
#include "online/webprofile/RememberedCookie.h"

using namespace vyx::services::qtUtils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vyx::KVPs store;
    parseCookieFileText(text, store);
    const std::string machineKey = std::to_string(fnv1a64("HOST"));
    RememberedCookie cookie;
    if (readRememberedCookie(store, "rememberme", fnv1a64("user"), machineKey, cookie) ==
        RememberedCookieStatus::Restored) {
        // What was restored goes back into a store the same way.
        vyx::KVPs again;
        rememberCookie(again, cookie.name, cookie.value, store.getString("url", ""), fnv1a64("user"), machineKey);
        RememberedCookie second;
        if (readRememberedCookie(again, "rememberme", fnv1a64("user"), machineKey, second) !=
                RememberedCookieStatus::Restored ||
            second.value != cookie.value) {
            __builtin_trap();
        }
    }
    const auto seeds = parseCookieSeeds(text);
    if (seeds.size() > kMaxCookieSeeds) {
        __builtin_trap();
    }
    return 0;
}
