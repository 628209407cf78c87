#include "netsdk/crypto/poly1305.h"

#define POLY1305_CLAMP0 0x0ffffffc0fffffffull
#define POLY1305_CLAMP1 0x0ffffffc0ffffffcull
#define POLY1305_P_LOW 5 /* 2^130 - p */

typedef unsigned __int128 poly1305Wide;

static void poly1305Store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

void CryptoPoly1305Init(CryptoPoly1305T* state, const uint8_t* key) {
    state->r0 = CryptoPoly1305Load64(key) & POLY1305_CLAMP0;
    state->r1 = CryptoPoly1305Load64(key + 8) & POLY1305_CLAMP1;
    state->s1 = state->r1 + (state->r1 >> 2);
    state->h0 = state->h1 = state->h2 = 0;
    state->pad0 = CryptoPoly1305Load64(key + 16);
    state->pad1 = CryptoPoly1305Load64(key + 24);
}

void CryptoPoly1305UpdatePadded(CryptoPoly1305T* state, const uint8_t* data, size_t length) {
    if (data == NULL || length == 0) {
        return;
    }
    size_t blocks = length / CRYPTO_POLY1305_BLOCK_SIZE;
    CryptoPoly1305Blocks(state, data, blocks);
    size_t rest = length - blocks * CRYPTO_POLY1305_BLOCK_SIZE;
    if (rest > 0) {
        uint8_t last[CRYPTO_POLY1305_BLOCK_SIZE] = {0};
        memcpy(last, data + blocks * CRYPTO_POLY1305_BLOCK_SIZE, rest);
        CryptoPoly1305Blocks(state, last, 1);
    }
}

void CryptoPoly1305Final(CryptoPoly1305T* state, uint64_t aadLength, uint64_t dataLength, uint8_t* tag) {
    uint8_t lengths[CRYPTO_POLY1305_BLOCK_SIZE];
    poly1305Store64(lengths, aadLength);
    poly1305Store64(lengths + 8, dataLength);
    CryptoPoly1305Blocks(state, lengths, 1);

    /* final reduction: h - p when h >= p, chosen without a branch */
    poly1305Wide t = (poly1305Wide)state->h0 + POLY1305_P_LOW;
    uint64_t g0 = (uint64_t)t;
    t = (poly1305Wide)state->h1 + (uint64_t)(t >> 64);
    uint64_t g1 = (uint64_t)t;
    uint64_t g2 = state->h2 + (uint64_t)(t >> 64);
    uint64_t useG = 0u - (g2 >> 2); /* all ones when h + 5 reaches 2^130 */
    uint64_t h0 = (state->h0 & ~useG) | (g0 & useG);
    uint64_t h1 = (state->h1 & ~useG) | (g1 & useG);

    t = (poly1305Wide)h0 + state->pad0;
    h0 = (uint64_t)t;
    h1 = h1 + state->pad1 + (uint64_t)(t >> 64);
    poly1305Store64(tag, h0);
    poly1305Store64(tag + 8, h1);

    volatile uint64_t* wipe = (volatile uint64_t*)(void*)state;
    for (size_t i = 0; i < sizeof(*state) / sizeof(uint64_t); i++) {
        wipe[i] = 0;
    }
}

void CryptoPoly1305Calc(uint8_t* tag, const uint8_t* key, const uint8_t* aad, int32_t aadLength,
                        const uint8_t* data, int32_t dataLength) {
    CryptoPoly1305T state;
    if (aad == NULL || aadLength < 0) {
        aadLength = 0;
    }
    if (data == NULL || dataLength < 0) {
        dataLength = 0;
    }
    CryptoPoly1305Init(&state, key);
    CryptoPoly1305UpdatePadded(&state, aad, (size_t)aadLength);
    CryptoPoly1305UpdatePadded(&state, data, (size_t)dataLength);
    CryptoPoly1305Final(&state, (uint64_t)aadLength, (uint64_t)dataLength, tag);
}
