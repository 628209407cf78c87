// Stand-in for the CA-fetch client: a service name so that secure connections may start, and no fetches.
#include "netsdk/platform/netlib.h"
#include "netsdk/tls/quenbycert.h"

extern "C" int32_t FrettleCertStatus(int32_t selector, void* buffer, int32_t size) {
    if (selector != 'snam') {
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
    return 0;
}
