#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/kvps/KVPs.h"

namespace vyx::services::qtUtils {

// The published 64-bit FNV-1a hash over the text's bytes.
uint64_t fnv1a64(std::string_view text);

// Cookie files larger than this are not read: they were not written by this program.
inline constexpr size_t kMaxCookieFileBytes = 64 * 1024;
// At most this many developer cookie seeds are applied.
inline constexpr size_t kMaxCookieSeeds = 256;

// The entry of "cookie.ini" that names the user who stored it.
inline constexpr const char* kRememberUserEntry = "pin1";
// The entry that holds the cookie's domain.
inline constexpr const char* kRememberUrlEntry = "url";

// Reads cookie-file text ("name=value" lines, both trimmed) into `into`. Text over
// kMaxCookieFileBytes reads as empty.
void parseCookieFileText(const std::string& text, KVPs& into);

// Who the remembered cookie belongs to: the Linux user and machine.
struct LocalIdentity {
    uint32_t userId = 0;
    std::string machineId;
};

// The real user id of this process and the machine's id ("/etc/machine-id", then
// "/var/lib/dbus/machine-id", then the host name).
LocalIdentity currentLocalIdentity();
// FNV-1a 64 of the decimal user id: the "pin1" entry.
uint64_t userKeyOf(const LocalIdentity& identity);
// Decimal FNV-1a 64 of the machine id: the prefix of the stored cookie value.
std::string machineKeyOf(const LocalIdentity& identity);

enum class RememberedCookieStatus : int32_t {
    Restored = 0,
    NoCookieName = 1,       // no remember-me cookie is configured
    OtherUser = 2,          // stored by another user (or "pin1" unreadable)
    InvalidCredentials = 3, // the value does not carry this machine's key
    InvalidUrl = 4,         // the stored domain does not make a usable address
    NoCookie = 5,           // nothing is stored under the cookie's name
};

// The WARN line for a remembered cookie that is there but cannot be used; null when there is
// nothing to say (restored, none configured, none stored).
const char* rememberedCookieWarning(RememberedCookieStatus status);

struct RememberedCookie {
    std::string name;
    std::string value;
    std::string url; // "https://" + domain + "/connect/auth"
};

// What "cookie.ini" (already read into `store`) restores for this user and machine.
[[nodiscard]] RememberedCookieStatus readRememberedCookie(const KVPs& store, const std::string& cookieName,
                                                          uint64_t userKey, const std::string& machineKey,
                                                          RememberedCookie& out);

// Records a remember-me cookie in `store` the way readRememberedCookie reads it back.
void rememberCookie(KVPs& store, const std::string& cookieName, const std::string& value,
                    const std::string& domain, uint64_t userKey, const std::string& machineKey);

struct CookieSeed {
    std::string name;
    std::string value;
    std::string url;
};

// The developer cookie seeds of "cookies.ini" text: "name=value,url" per line; a value without a
// comma is taken whole with an empty URL. At most kMaxCookieSeeds, in name order.
std::vector<CookieSeed> parseCookieSeeds(const std::string& text);

} // namespace vyx::services::qtUtils
