/*
 * Wraps Linux calls for process and thread ids, error texts, random identifiers and the hardware
 * address. Failures come back as empty strings, without logging. formatLastError passes errno on
 * to formatWin32Error, so it has to be called before anything else that may change errno.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/system/SystemUtils.h"

namespace vyx::foundation {

uint32_t getCurrentProcessId() {
    return static_cast<uint32_t>(getpid());
}

uint32_t getCurrentThreadId() {
    // Kept per thread, so gettid is called once in each thread and later calls only read the
    // stored number.
    static thread_local const uint32_t id = static_cast<uint32_t>(gettid());
    return id;
}

std::string formatWin32Error(uint32_t code) {
    if (code > 4095) {
        return std::string();
    }
    char buffer[256];
    buffer[0] = '\0';
    // This form of strerror_r returns the text and may leave buffer unused, so only the returned
    // pointer is read.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
    // Unknown numbers get a generic sentence from the library; comparing its first 13 characters
    // turns that into the promised empty result.
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
        return std::string();
    }
    // The system's sentence comes with its line end, as callers of this function expect.
    return std::string(text) + "\n";
}

std::string formatLastError() {
    const int code = errno;
    return formatWin32Error(static_cast<uint32_t>(code));
}

std::string createUuidString() {
    uint8_t b[16] = {};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted, so the loop goes on
    // until all 16 are filled.
    while (got < sizeof(b)) {
        const ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // No random bytes, no identifier: a fixed one would collide with every other failure.
            return std::string();
        }
        got += static_cast<size_t>(n);
    }
    // Sets the version and variant bits: 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8. The third
    // group therefore starts with 4 and the fourth with 8, 9, a or b.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                       "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

std::string getMacAddress() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::string();
    }
    std::string result;
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // ifa_addr can be null for an interface without an address, so it is tested before the
        // family is read. Only AF_PACKET entries carry a hardware address.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET ||
            (it->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
        // The first matching adapter decides: if it has no hardware address, the search ends with
        // an empty result.
        if (ll->sll_halen == 0) {
            break;
        }
        // Bounded by 8 as well, the size of the sll_addr array.
        for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
            if (i > 0) {
                result.push_back('-');
            }
            result += fmt::format("{:02x}", ll->sll_addr[i]);
        }
        break;
    }
    // The loop is left with break, not return, so that the list is freed here in every case.
    freeifaddrs(list);
    return result;
}

} // namespace vyx::foundation
