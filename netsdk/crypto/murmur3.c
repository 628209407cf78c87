/*
 * Hashes data that arrives in pieces into two 64-bit lanes. Init seeds the lanes, update mixes
 * 16-byte blocks and keeps an incomplete one in the tail, and final mixes in the tail and the
 * total length. Final works on copies of the lanes, so it can be called midway and updates may go
 * on afterwards.
 */
#include "netsdk/crypto/murmur3.h"

#include "netsdk/crypto/cryptoutil.h"
#include <string.h>

#define MURMUR3_SEED_H1 0x67452301efcdab89ull
#define MURMUR3_SEED_H2 0x98badcfe10325476ull
#define MURMUR3_C1 0x87c37b91114253d5ull
#define MURMUR3_C2 0x4cf5ad432745937full
#define MURMUR3_LANE1 0x52dce729u
#define MURMUR3_LANE2 0x38495ab5u
#define MURMUR3_FMIX1 0xff51afd7ed558ccdull
#define MURMUR3_FMIX2 0xc4ceb9fe1a85ec53ull
#define MURMUR3_BLOCK 16

static uint64_t rotl64(uint64_t x, unsigned n) {
    return (x << n) | (x >> (64 - n));
}

/* Each step can be undone, so different inputs stay different while high bits spread into the low
   ones. */
static uint64_t fmix64(uint64_t k) {
    k ^= k >> 33;
    k *= MURMUR3_FMIX1;
    k ^= k >> 33;
    k *= MURMUR3_FMIX2;
    k ^= k >> 33;
    return k;
}

static void murmur3Block(CryptoMurmur3T* state, const uint8_t* p) {
    uint64_t k1 = CryptoLoad64Le(p);
    uint64_t k2 = CryptoLoad64Le(p + 8);
    k1 *= MURMUR3_C1;
    k1 = rotl64(k1, 31);
    k1 *= MURMUR3_C2;
    state->h1 ^= k1;
    state->h1 = rotl64(state->h1, 27);
    state->h1 += state->h2;
    state->h1 = state->h1 * 5 + MURMUR3_LANE1;
    k2 *= MURMUR3_C2;
    k2 = rotl64(k2, 33);
    k2 *= MURMUR3_C1;
    state->h2 ^= k2;
    state->h2 = rotl64(state->h2, 31);
    /* This uses the h1 just updated, so the two halves cannot change places. */
    state->h2 += state->h1;
    state->h2 = state->h2 * 5 + MURMUR3_LANE2;
}

void CryptoMurmur3Init(CryptoMurmur3T* state, int32_t hashSize) {
    (void)hashSize;
    memset(state, 0, sizeof(*state));
    state->h1 = MURMUR3_SEED_H1;
    state->h2 = MURMUR3_SEED_H2;
}

void CryptoMurmur3Update(CryptoMurmur3T* state, const void* data, int32_t length) {
    const uint8_t* in = (const uint8_t*)data;
    if (in == NULL || length <= 0) {
        return;
    }
    size_t remaining = (size_t)length;
    /* The tail's fill level follows from the count and must be read before the count grows. */
    size_t used = (size_t)(state->count % MURMUR3_BLOCK);
    state->count += remaining;
    if (used > 0) {
        size_t take = MURMUR3_BLOCK - used;
        if (take > remaining) {
            take = remaining;
        }
        memcpy(state->tail + used, in, take);
        in += take;
        remaining -= take;
        /* The tail is still short of 16 bytes and must not be mixed yet. */
        if (used + take < MURMUR3_BLOCK) {
            return;
        }
        murmur3Block(state, state->tail);
    }
    for (; remaining >= MURMUR3_BLOCK; remaining -= MURMUR3_BLOCK, in += MURMUR3_BLOCK) {
        murmur3Block(state, in);
    }
    memcpy(state->tail, in, remaining);
}

void CryptoMurmur3Final(CryptoMurmur3T* state, void* output, int32_t outputLength) {
    if (output == NULL || outputLength < 1 || outputLength > CRYPTO_MURMUR3_DIGEST_SIZE) {
        return;
    }
    size_t tailLength = (size_t)(state->count % MURMUR3_BLOCK);
    uint64_t h1 = state->h1;
    uint64_t h2 = state->h2;
    uint64_t k1 = 0;
    uint64_t k2 = 0;
    /* Tail bytes 8 to 14 form k2 in little-endian order: with 10 bytes, tail[9] is shifted by 8
       and tail[8] by 0. */
    for (size_t i = tailLength; i > 8; i--) {
        k2 ^= (uint64_t)state->tail[i - 1] << (8 * (i - 9));
    }
    if (tailLength > 8) {
        k2 *= MURMUR3_C2;
        k2 = rotl64(k2, 33);
        k2 *= MURMUR3_C1;
        h2 ^= k2;
    }
    /* The first eight bytes at most go to k1. */
    for (size_t i = tailLength < 8 ? tailLength : 8; i > 0; i--) {
        k1 ^= (uint64_t)state->tail[i - 1] << (8 * (i - 1));
    }
    if (tailLength > 0) {
        k1 *= MURMUR3_C1;
        k1 = rotl64(k1, 31);
        k1 *= MURMUR3_C2;
        h1 ^= k1;
    }
    /* The length separates inputs whose tails differ only in trailing zero bytes, since those give
       the same k1 and k2. */
    h1 ^= state->count;
    h2 ^= state->count;
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;

    uint8_t result[CRYPTO_MURMUR3_DIGEST_SIZE];
    for (int i = 0; i < 8; i++) {
        result[i] = (uint8_t)(h1 >> (8 * i));
        result[8 + i] = (uint8_t)(h2 >> (8 * i));
    }
    memcpy(output, result, (size_t)outputLength);
}
