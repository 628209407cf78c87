// Adapters from getifaddrs (link-layer entries), the language from the locale environment.
#include "netsdk/halden/haldensys.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Answers two questions for the connection manager on Linux: the hardware address of a usable
// adapter, and the user's language and country. The adapter search walks the getifaddrs list,
// where link-layer and IPv4 addresses are separate entries sharing an interface name, so the IPv4
// condition needs a second walk by name. The locale comes from environment variables and is
// reduced to two letters each.
bool hasIpv4(const ifaddrs* list, const char* name) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
            std::strcmp(entry->ifa_name, name) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int32_t HaldenSysMacAddress(uint8_t address[6], int32_t requireAddress) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    int32_t result = -3;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry can come without an address, so the NULL test has to precede the family test.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // wireless adapters show as Ethernet here too
        if (link->sll_hatype != ARPHRD_ETHER || link->sll_halen != 6) {
            continue;
        }
        if (requireAddress != 0 && !hasIpv4(list, entry->ifa_name)) {
            continue;
        }
        std::memcpy(address, link->sll_addr, 6);
        result = 0;
        break;
    }
    // Reached on success and on "not found" alike; the address was copied out before the list
    // goes.
    freeifaddrs(list);
    return result;
}

extern "C" int32_t HaldenSysLocale(char language[3], char country[3]) {
    // In order of precedence. The first variable that is not empty decides alone: with LC_ALL set
    // to "C" the result is -1, whatever LANG holds.
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] == '\0') {
            continue;
        }
        // "ll_CC[.charset][@modifier]"
        if (std::isalpha((unsigned char)value[0]) && std::isalpha((unsigned char)value[1]) &&
            value[2] == '_' && std::isalpha((unsigned char)value[3]) &&
            std::isalpha((unsigned char)value[4])) {
            // Case is normalised, so "DE_at.UTF-8" gives "de" and "AT".
            language[0] = (char)std::tolower((unsigned char)value[0]);
            language[1] = (char)std::tolower((unsigned char)value[1]);
            language[2] = '\0';
            country[0] = (char)std::toupper((unsigned char)value[3]);
            country[1] = (char)std::toupper((unsigned char)value[4]);
            country[2] = '\0';
            return 0;
        }
        return -1;
    }
    return -1;
}
