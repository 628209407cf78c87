// Stand-in for the CA-fetch client: a service name (unless a test clears it) and no fetches.
#include <atomic>

#include "TlsTestSupport.h"
#include "netsdk/platform/netlib.h"

namespace vyx::test::tls {
std::atomic<bool> gFetchServiceName{true};
}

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
    return -1;
}
extern "C" int32_t FrettleCertCheck(int32_t) {
    return -3;
}
extern "C" int32_t FrettleCertRelease(int32_t) {
    return -3;
}
