// Stand-in for the CA-fetch client: a service name, and fetch requests recorded but never started.
#include <mutex>
#include <string>

#include "netsdk/platform/netlib.h"
#include "netsdk/tls/quenbycert.h"

namespace vyx::test {
std::mutex gFetchMutex;
std::string gFetchIssuer; // common name of the last CA asked for
} // namespace vyx::test

extern "C" int32_t FrettleCertStatus(int32_t selector, void* buffer, int32_t size) {
    if (selector != 'snam') {
        return -1;
    }
    if (buffer != nullptr && size > 0) {
        NetLibStrnzcpy(static_cast<char*>(buffer), "vey-test-2015-pc", size);
    }
    return 0;
}
extern "C" int32_t FrettleCertRequest(const QuenbyCertInfoT* info, const char*, int32_t) {
    std::lock_guard<std::mutex> lock(vyx::test::gFetchMutex);
    vyx::test::gFetchIssuer = info != nullptr ? info->ident.common : "";
    return -1;
}
extern "C" int32_t FrettleCertCheck(int32_t) {
    return -3;
}
extern "C" int32_t FrettleCertRelease(int32_t) {
    return -3;
}
