#include "netsdk/crypto/poly1305.h"

#include <string.h>

#ifndef __SIZEOF_INT128__
#error "Poly1305 needs a compiler with 128-bit integers"
#endif

/* The accumulator is h0 + h1 * 2^64 + h2 * 2^128, kept partially reduced modulo 2^130 - 5. */
typedef unsigned __int128 poly1305Wide;

#define POLY1305_BLOCK 16
#define POLY1305_CLAMP0 0x0ffffffc0fffffffull
#define POLY1305_CLAMP1 0x0ffffffc0ffffffcull

typedef struct Poly1305StateT {
    uint64_t r0, r1, s1; /* s1 = r1 * 5 / 4 folds 2^128 * r1 back below 2^130 */
    uint64_t h0, h1, h2;
} Poly1305StateT;

static uint64_t poly1305Load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

static void poly1305Store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

/* Whole 16-byte blocks, each with 2^128 added. */
static void poly1305Blocks(Poly1305StateT* st, const uint8_t* data, size_t blocks) {
    const uint64_t r0 = st->r0, r1 = st->r1, s1 = st->s1;
    uint64_t h0 = st->h0, h1 = st->h1, h2 = st->h2;
    for (size_t n = 0; n < blocks; n++, data += POLY1305_BLOCK) {
        poly1305Wide t = (poly1305Wide)h0 + poly1305Load64(data);
        h0 = (uint64_t)t;
        t = (poly1305Wide)h1 + poly1305Load64(data + 8) + (uint64_t)(t >> 64);
        h1 = (uint64_t)t;
        h2 += (uint64_t)(t >> 64) + 1;

        poly1305Wide d0 = (poly1305Wide)h0 * r0 + (poly1305Wide)h1 * s1;
        poly1305Wide d1 = (poly1305Wide)h0 * r1 + (poly1305Wide)h1 * r0 + (poly1305Wide)h2 * s1;
        uint64_t d2 = h2 * r0;

        h0 = (uint64_t)d0;
        d1 += (uint64_t)(d0 >> 64);
        h1 = (uint64_t)d1;
        h2 = d2 + (uint64_t)(d1 >> 64);

        /* fold the bits above 2^130 back in, times 5 */
        uint64_t c = (h2 >> 2) + (h2 & ~(uint64_t)3);
        h2 &= 3;
        t = (poly1305Wide)h0 + c;
        h0 = (uint64_t)t;
        t = (poly1305Wide)h1 + (uint64_t)(t >> 64);
        h1 = (uint64_t)t;
        h2 += (uint64_t)(t >> 64);
    }
    st->h0 = h0;
    st->h1 = h1;
    st->h2 = h2;
}

/* Full blocks, then the rest zero-padded to a block (the AEAD's pad16). */
static void poly1305Padded(Poly1305StateT* st, const uint8_t* data, size_t length) {
    size_t blocks = length / POLY1305_BLOCK;
    poly1305Blocks(st, data, blocks);
    size_t rest = length - blocks * POLY1305_BLOCK;
    if (rest > 0) {
        uint8_t last[POLY1305_BLOCK] = {0};
        memcpy(last, data + blocks * POLY1305_BLOCK, rest);
        poly1305Blocks(st, last, 1);
    }
}

void CryptoPoly1305Calc(uint8_t* tag, const uint8_t* key, const uint8_t* aad, int32_t aadLength,
                        const uint8_t* data, int32_t dataLength) {
    Poly1305StateT st;
    uint8_t lengths[POLY1305_BLOCK];
    if (aad == NULL || aadLength < 0) {
        aadLength = 0;
    }
    if (data == NULL || dataLength < 0) {
        dataLength = 0;
    }
    st.r0 = poly1305Load64(key) & POLY1305_CLAMP0;
    st.r1 = poly1305Load64(key + 8) & POLY1305_CLAMP1;
    st.s1 = st.r1 + (st.r1 >> 2);
    st.h0 = st.h1 = st.h2 = 0;

    poly1305Padded(&st, aad, (size_t)aadLength);
    poly1305Padded(&st, data, (size_t)dataLength);
    poly1305Store64(lengths, (uint64_t)aadLength);
    poly1305Store64(lengths + 8, (uint64_t)dataLength);
    poly1305Blocks(&st, lengths, 1);

    /* final reduction: h - p when h >= p, chosen without a branch */
    poly1305Wide t = (poly1305Wide)st.h0 + 5;
    uint64_t g0 = (uint64_t)t;
    t = (poly1305Wide)st.h1 + (uint64_t)(t >> 64);
    uint64_t g1 = (uint64_t)t;
    uint64_t g2 = st.h2 + (uint64_t)(t >> 64);
    uint64_t useG = 0u - (g2 >> 2); /* all ones when h + 5 reaches 2^130 */
    uint64_t h0 = (st.h0 & ~useG) | (g0 & useG);
    uint64_t h1 = (st.h1 & ~useG) | (g1 & useG);

    t = (poly1305Wide)h0 + poly1305Load64(key + 16);
    h0 = (uint64_t)t;
    h1 = h1 + poly1305Load64(key + 24) + (uint64_t)(t >> 64);
    poly1305Store64(tag, h0);
    poly1305Store64(tag + 8, h1);

    volatile uint64_t* wipe = (volatile uint64_t*)(void*)&st;
    for (size_t i = 0; i < sizeof(st) / sizeof(uint64_t); i++) {
        wipe[i] = 0;
    }
}
