// Fuzz target for the SDK's URL reader and URL encoder: the input as a NUL-terminated URL, split
// into small and roomy buffers, and as the text of a query value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "netsdk/http/httputil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) {
        return 0;
    }
    const std::string url(reinterpret_cast<const char*>(data), size);
    char scheme[16];
    char host[256];
    char tinyScheme[2];
    char tinyHost[4];
    int32_t port = 0;
    int32_t secure = 0;
    int32_t portGiven = 0;
    (void)HttpUrlParseEx(url.c_str(), scheme, sizeof(scheme), host, sizeof(host), &port, &secure, &portGiven);
    (void)HttpUrlParse(url.c_str(), tinyScheme, sizeof(tinyScheme), tinyHost, sizeof(tinyHost), &port,
                       &secure);
    (void)HttpUrlParseEx(url.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    char query[512] = "a=1";
    (void)HttpUrlEncodeStr(query, sizeof(query), "&q=", url.c_str());
    char small[8] = "";
    (void)HttpUrlEncodeStr(small, sizeof(small), "k=", url.c_str());
    (void)HttpUrlEncodeInt(small, sizeof(small), "&n=", static_cast<int32_t>(size));
    return 0;
}
