/* Poly1305 one-time authenticator (RFC 8439) in the layout of the ChaCha20-Poly1305 AEAD. */
#ifndef NETSDK_CRYPTO_POLY1305_H
#define NETSDK_CRYPTO_POLY1305_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef __SIZEOF_INT128__
#error "Poly1305 needs a compiler with 128-bit integers"
#endif

#define CRYPTO_POLY1305_KEY_SIZE 32
#define CRYPTO_POLY1305_TAG_SIZE 16
#define CRYPTO_POLY1305_BLOCK_SIZE 16

/* The accumulator is h0 + h1 * 2^64 + h2 * 2^128, kept partially reduced modulo 2^130 - 5. */
typedef struct CryptoPoly1305T {
    uint64_t r0, r1, s1; /* s1 = r1 * 5 / 4 folds 2^128 * r1 back below 2^130 */
    uint64_t h0, h1, h2;
    uint64_t pad0, pad1; /* s, added at the end */
} CryptoPoly1305T;

static inline uint64_t CryptoPoly1305Load64(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
#else
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
#endif
}

/* Whole 16-byte blocks, each with 2^128 added. Inline so that the vector cipher can interleave it. */
static inline void CryptoPoly1305Blocks(CryptoPoly1305T* st, const uint8_t* data, size_t blocks) {
    typedef unsigned __int128 wideT;
    const uint64_t r0 = st->r0, r1 = st->r1, s1 = st->s1;
    uint64_t h0 = st->h0, h1 = st->h1, h2 = st->h2;
    for (size_t n = 0; n < blocks; n++, data += CRYPTO_POLY1305_BLOCK_SIZE) {
        wideT t = (wideT)h0 + CryptoPoly1305Load64(data);
        h0 = (uint64_t)t;
        t = (wideT)h1 + CryptoPoly1305Load64(data + 8) + (uint64_t)(t >> 64);
        h1 = (uint64_t)t;
        h2 += (uint64_t)(t >> 64) + 1;

        wideT d0 = (wideT)h0 * r0 + (wideT)h1 * s1;
        wideT d1 = (wideT)h0 * r1 + (wideT)h1 * r0 + (wideT)h2 * s1;
        uint64_t d2 = h2 * r0;

        h0 = (uint64_t)d0;
        d1 += (uint64_t)(d0 >> 64);
        h1 = (uint64_t)d1;
        h2 = d2 + (uint64_t)(d1 >> 64);

        /* fold the bits above 2^130 back in, times 5 */
        uint64_t c = (h2 >> 2) + (h2 & ~(uint64_t)3);
        h2 &= 3;
        t = (wideT)h0 + c;
        h0 = (uint64_t)t;
        t = (wideT)h1 + (uint64_t)(t >> 64);
        h1 = (uint64_t)t;
        h2 += (uint64_t)(t >> 64);
    }
    st->h0 = h0;
    st->h1 = h1;
    st->h2 = h2;
}

/* Clamps r from the first 16 key bytes and keeps s from the last 16. */
void CryptoPoly1305Init(CryptoPoly1305T* state, const uint8_t* key);
/* Full blocks, then the rest zero-padded to a block (the AEAD's pad16). */
void CryptoPoly1305UpdatePadded(CryptoPoly1305T* state, const uint8_t* data, size_t length);
/* Feeds the length block (both lengths 64-bit little-endian), writes the 16-byte tag and wipes the state. */
void CryptoPoly1305Final(CryptoPoly1305T* state, uint64_t aadLength, uint64_t dataLength, uint8_t* tag);
/* Tag over aad, zero padding to 16, data, zero padding to 16, then both lengths as 64-bit little-endian. */
void CryptoPoly1305Calc(uint8_t* tag, const uint8_t* key, const uint8_t* aad, int32_t aadLength,
                        const uint8_t* data, int32_t dataLength);

#ifdef __cplusplus
}
#endif

#endif
