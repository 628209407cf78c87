// Fuzz target for the SDK's header readers: the input as a NUL-terminated response head, its
// status line, and the values of a few headers copied into small and roomy buffers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netsdk/http/httputil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) {
        return 0;
    }
    const std::string head(reinterpret_cast<const char*>(data), size);
    (void)HttpParseStatusCode(head.c_str());
    static const char* const names[] = {"content-length", "Location", "set-cookie", "x", ""};
    for (const char* name : names) {
        const char* value = HttpHeaderFind(head.c_str(), name);
        const int32_t needed = HttpHeaderCopyValue(value, nullptr, 0, nullptr);
        if (needed > 0) {
            std::vector<char> exact(static_cast<size_t>(needed));
            const char* end = nullptr;
            (void)HttpHeaderCopyValue(value, exact.data(), needed, &end);
        }
        char small[4];
        char roomy[256];
        const char* end = nullptr;
        (void)HttpHeaderGetValue(nullptr, head.c_str(), name, small, sizeof(small), &end);
        (void)HttpHeaderGetValue(nullptr, head.c_str(), name, roomy, sizeof(roomy), &end);
        (void)HttpHeaderGetValue(nullptr, head.c_str(), name, nullptr, 0, nullptr);
    }
    return 0;
}
