// Feeds a response in pieces (the first byte picks the piece size) and reads the body out.
#include <cstddef>
#include <cstdint>

#include "netsdk/http/tallis.h"
#include "netsdk/http/tallispriv.h"

// Drives one response through a reader that is kept between runs: each round feeds a piece, then
// drains up to 512 bytes of body. It stops on a final error, once nothing moves any more, or after
// 100000 rounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // Created once and reused by later runs, so each run aborts any earlier transfer before
    // feeding.
    static TallisRefT* ref = TallisCreate(4096);
    if (ref == nullptr) {
        return 0;
    }
    (void)TallisControl(ref, 'rmax', 0, 0, nullptr);
    TallisAbort(ref);
    // % and * bind equally, left to right: a first byte of 65 gives 1 + 1 * 23 = 24, and the range
    // is 1 to 1450.
    int32_t piece = 1 + data[0] % 64 * 23;
    const char* at = (const char*)data + 1;
    int32_t left = (int32_t)(size - 1);
    char out[512];
    for (int32_t rounds = 0; rounds < 100000; rounds++) {
        // The last argument turns true only in a round that starts with no input left, so the end
        // is signalled by a separate, empty feed.
        int32_t taken = TallisFeedResponse(ref, at, left < piece ? left : piece, left == 0);
        at += taken;
        left -= taken;
        int32_t got = TallisRecv(ref, out, 1, (int32_t)sizeof(out));
        if (got == TALLIS_RECV_HEADER_OVERFLOW) {
            (void)TallisControl(ref, 'ires', 16384, 0, nullptr);
        }
        if (got < 0 && got != TALLIS_RECV_NO_HEADER && got != TALLIS_RECV_HEADER_OVERFLOW) {
            break;
        }
        if (taken == 0 && got == 0 && left == 0) {
            if (TallisRecv(ref, out, 1, (int32_t)sizeof(out)) <= 0) {
                break;
            }
        }
    }
    char text[1024];
    (void)TallisStatus(ref, 'htxt', text, (int32_t)sizeof(text));
    (void)TallisStatus(ref, 'body', nullptr, 0);
    (void)TallisControl(ref, 'ires', 4096, 0, nullptr);
    return 0;
}
