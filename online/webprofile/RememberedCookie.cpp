/*
 * Turns the key-value content of a cookie file into a remember-me cookie and back, and parses
 * developer cookie seeds. currentLocalIdentity() supplies a user id and a machine id; userKeyOf()
 * and machineKeyOf() hash them into the keys that rememberCookie() stores beside and in front of
 * the value. readRememberedCookie() gives the cookie back when the same two keys are presented,
 * and otherwise a status that rememberedCookieWarning() maps to log text. The functions keep no
 * state: stores and keys are passed in by the caller.
 */
#include "online/webprofile/RememberedCookie.h"

#include <algorithm>
#include <charconv>

#include <unistd.h>

#include <QUrl>

#include "foundation/strings/StringUtils.h"
#include "foundation/util/OwnFiles.h"
#include "online/config/ConfigList.h"

namespace vyx::services::qtUtils {

uint64_t fnv1a64(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte such as 0xE9 would be sign-extended
        // and flip the upper 56 bits of the hash too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

namespace {

std::string firstLine(const std::string& path) {
    std::string text;
    if (foundation::readRegularFileFollowingLinks(path, 4096, text) != foundation::ReadFileResult::Read) {
        return std::string();
    }
    const size_t end = text.find_first_of("\r\n");
    return foundation::trim(end == std::string::npos ? text : text.substr(0, end));
}

} // namespace

LocalIdentity currentLocalIdentity() {
    LocalIdentity identity;
    identity.userId = static_cast<uint32_t>(::getuid());
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        identity.machineId = firstLine(path);
        if (!identity.machineId.empty()) {
            return identity;
        }
    }
    // Zero-filled and passed one byte short, so the name ends in a zero even when gethostname()
    // cuts it off. If the call fails, the machine id stays empty.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0) {
        identity.machineId = host;
    }
    return identity;
}

uint64_t userKeyOf(const LocalIdentity& identity) {
    return fnv1a64(std::to_string(identity.userId));
}

std::string machineKeyOf(const LocalIdentity& identity) {
    return std::to_string(fnv1a64(identity.machineId));
}

void parseCookieFileText(const std::string& text, KVPs& into) {
    // Oversized text leaves `into` as it was, entries from earlier calls included.
    if (text.size() > kMaxCookieFileBytes) {
        return;
    }
    foundation::parseKeyValuePairs(into, text, "=", "\n", false);
}

namespace {

bool readUnsigned(const std::string& text, uint64_t& out) {
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, out, 10);
    // from_chars takes neither a sign nor leading space and reports overflow; the end check turns
    // down a tail, so "12x" fails although 12 was parsed.
    return result.ec == std::errc() && result.ptr == end;
}

} // namespace

RememberedCookieStatus readRememberedCookie(const KVPs& store, const std::string& cookieName,
                                            uint64_t userKey, const std::string& machineKey,
                                            RememberedCookie& out) {
    if (cookieName.empty()) {
        return RememberedCookieStatus::NoCookieName;
    }
    // Checked first: a missing file or entry has no user either, and that is nobody else's cookie.
    const std::string entry = store.getString(cookieName, "");
    if (entry.empty()) {
        return RememberedCookieStatus::NoCookie;
    }
    uint64_t storedUser = 0;
    // An absent pin leaves storedUser at 0, which then has to equal userKey just as a stored
    // number would.
    const std::string pin = store.getString(kRememberUserEntry, "");
    if (!pin.empty() && !readUnsigned(pin, storedUser)) {
        return RememberedCookieStatus::OtherUser;
    }
    if (storedUser != userKey) {
        return RememberedCookieStatus::OtherUser;
    }
    // With the key "77", the entry "77abc" passes and gives the value "abc" below; "7" and "78abc"
    // are refused.
    if (entry.compare(0, machineKey.size(), machineKey) != 0 || entry.size() < machineKey.size()) {
        return RememberedCookieStatus::InvalidCredentials;
    }
    std::string domain = store.getString(kRememberUrlEntry, "");
    // The cookie store reports a domain cookie's domain with a leading dot, which is no host name.
    if (!domain.empty() && domain.front() == '.') {
        domain.erase(0, 1);
    }
    const std::string url = "https://" + domain + "/connect/auth";
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // The host parsed back must equal the domain text, which refuses a domain that spills into
    // other URL parts: "shop:81" parses to the host "shop". Capitals fail too, since QUrl
    // lower-cases the host.
    if (domain.empty() || !parsed.isValid() || parsed.host().isEmpty() ||
        parsed.host(QUrl::FullyEncoded).toStdString() != domain) {
        return RememberedCookieStatus::InvalidUrl;
    }
    out.name = cookieName;
    out.value = entry.substr(machineKey.size());
    out.url = url;
    return RememberedCookieStatus::Restored;
}

const char* rememberedCookieWarning(RememberedCookieStatus status) {
    switch (status) {
    case RememberedCookieStatus::InvalidCredentials:
        return "Rememberme ignored as it has invalid credentials.";
    case RememberedCookieStatus::InvalidUrl:
        return "Rememberme ignored as its address is not usable.";
    case RememberedCookieStatus::OtherUser:
        return "Rememberme ignored as it belongs to another user.";
    case RememberedCookieStatus::Restored:
    case RememberedCookieStatus::NoCookieName:
    case RememberedCookieStatus::NoCookie:
        break;
    }
    return nullptr;
}

void rememberCookie(KVPs& store, const std::string& cookieName, const std::string& value,
                    const std::string& domain, uint64_t userKey, const std::string& machineKey) {
    // The key goes in front without a separator, because reading cuts it off again by its length.
    store.set(cookieName, machineKey + value);
    store.set(kRememberUrlEntry, domain);
    store.set(kRememberUserEntry, std::to_string(userKey));
}

std::vector<CookieSeed> parseCookieSeeds(const std::string& text) {
    KVPs entries;
    parseCookieFileText(text, entries);
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& [name, value] : entries) {
        names.push_back(name);
    }
    // Sorting before the cut makes the kept seeds depend on their names, not on the store's
    // iteration order.
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxCookieSeeds) {
        names.resize(kMaxCookieSeeds);
    }
    std::vector<CookieSeed> seeds;
    seeds.reserve(names.size());
    for (const std::string& name : names) {
        const std::string value = entries.getString(name, "");
        // splitConfigValue() works on a store and a key, so the value is wrapped in a one-entry
        // store. "abc,u" gives the value "abc" and the URL "u"; a third part is dropped.
        KVPs one;
        one.set("v", value);
        std::vector<std::string> parts;
        splitConfigValue(one, parts, "v", {}, ",");
        CookieSeed seed{name, value, std::string()};
        if (parts.size() >= 2) {
            seed.value = parts[0];
            seed.url = parts[1];
        }
        seeds.push_back(std::move(seed));
    }
    return seeds;
}

} // namespace vyx::services::qtUtils
