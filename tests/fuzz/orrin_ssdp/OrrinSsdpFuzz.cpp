// SSDP answers as a gateway (or anyone on the network) may send them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netsdk/orrin/orrinpriv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char url[ORRIN_DESC_URL];
    char base[ORRIN_URL_BASE];
    int32_t length = size > ORRIN_DATAGRAM_MAX ? ORRIN_DATAGRAM_MAX : (int32_t)size;
    if (OrrinSsdpParse((const char*)data, length, url, (int32_t)sizeof(url), base, (int32_t)sizeof(base)) ==
        1) {
        // both are terminated within their fields
        if (strnlen(url, sizeof(url)) == sizeof(url) || strnlen(base, sizeof(base)) == sizeof(base)) {
            __builtin_trap();
        }
    }
    return 0;
}
