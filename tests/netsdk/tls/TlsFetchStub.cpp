// Stand-in for the CA-fetch client: a service name (unless a test clears it) and no fetches.
#include <atomic>
#include <string>

#include "TlsTestSupport.h"
#include "netsdk/platform/netlib.h"

namespace vyx::test::tls {
std::atomic<bool> gFetchServiceName{true};
std::atomic<int> gFetchMode{kFetchRefused};
std::atomic<int> gFetchRequests{0};
std::string gFetchCertificate;
} // namespace vyx::test::tls

using namespace vyx::test::tls;

extern "C" int32_t FrettleCertStatus(int32_t selector, void* buffer, int32_t size) {
    if (selector != 'snam' || !vyx::test::tls::gFetchServiceName) {
        return -1;
    }
    if (buffer != nullptr && size > 0) {
        NetLibStrnzcpy((char*)buffer, "vey-test-2015-pc", size);
    }
    return 0;
}
extern "C" int32_t FrettleCertRequest(const QuenbyCertInfoT*, const char*, int32_t) {
    if (gFetchMode == kFetchRefused) {
        return -1;
    }
    gFetchRequests += 1;
    return 1;
}
extern "C" int32_t FrettleCertCheck(int32_t id) {
    if (id != 1) {
        return -3;
    }
    if (gFetchMode == kFetchFails) {
        return -4;
    }
    // the fetched CA certificate goes into the CA list before the request reports done
    QuenbySetCACert((const uint8_t*)gFetchCertificate.data(), (int32_t)gFetchCertificate.size());
    return 1;
}
extern "C" int32_t FrettleCertRelease(int32_t id) {
    return id == 1 ? 1 : -3;
}
