/* Byte loads and stores, secret wiping and constant-time selection shared by the crypto modules; not part of
   the SDK's interface. */
#ifndef NETSDK_CRYPTO_CRYPTOUTIL_H
#define NETSDK_CRYPTO_CRYPTOUTIL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint32_t CryptoLoad32Be(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline uint32_t CryptoLoad32Le(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline uint64_t CryptoLoad64Be(const uint8_t* p) {
    return ((uint64_t)CryptoLoad32Be(p) << 32) | (uint64_t)CryptoLoad32Be(p + 4);
}

static inline uint64_t CryptoLoad64Le(const uint8_t* p) {
    return (uint64_t)CryptoLoad32Le(p) | ((uint64_t)CryptoLoad32Le(p + 4) << 32);
}

static inline void CryptoStore32Be(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline void CryptoStore32Le(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline void CryptoStore64Be(uint8_t* p, uint64_t v) {
    CryptoStore32Be(p, (uint32_t)(v >> 32));
    CryptoStore32Be(p + 4, (uint32_t)v);
}

static inline void CryptoStore64Le(uint8_t* p, uint64_t v) {
    CryptoStore32Le(p, (uint32_t)v);
    CryptoStore32Le(p + 4, (uint32_t)(v >> 32));
}

/* Zeroes memory that held a secret; the barrier after the store (the memory counts as read) keeps the
   compiler from dropping a wipe of memory that is not read again. */
static inline void CryptoWipe(void* memory, size_t length) {
    if (length == 0) {
        return;
    }
    memset(memory, 0, length);
#if defined(__GNUC__) || defined(__clang__)
    __asm__ __volatile__("" : : "r"(memory) : "memory");
#else
    volatile uint8_t* p = (volatile uint8_t*)memory;
    for (size_t i = 0; i < length; i++) {
        p[i] = 0;
    }
#endif
}

/* All ones when bit (0 or 1) is 1, else zero, without a branch. */
static inline uint64_t CryptoMask64(uint64_t bit) {
    return (uint64_t)0 - (bit & 1u);
}

/* All ones when a == b, else zero, without a branch. */
static inline uint64_t CryptoEqMask64(uint64_t a, uint64_t b) {
    uint64_t x = a ^ b;
    return ((x | ((uint64_t)0 - x)) >> 63) - 1u;
}

/* All ones when the count words are all zero, without a branch on them. */
static inline uint64_t CryptoWordsZeroMask(const uint64_t* words, int32_t count) {
    uint64_t any = 0;
    for (int32_t i = 0; i < count; i++) {
        any |= words[i];
    }
    return CryptoEqMask64(any, 0);
}

/* Copies entry `index` of a table of `count` entries of `words` words into out, reading every entry so that
   the memory touched does not depend on the index. */
static inline void CryptoCtSelect(uint64_t* out, const uint64_t* table, int32_t count, int32_t words,
                                  uint64_t index) {
    for (int32_t w = 0; w < words; w++) {
        out[w] = 0;
    }
    for (int32_t entry = 0; entry < count; entry++) {
        uint64_t mask = CryptoEqMask64((uint64_t)entry, index);
        const uint64_t* row = table + (size_t)entry * (size_t)words;
        for (int32_t w = 0; w < words; w++) {
            out[w] |= row[w] & mask;
        }
    }
}

#ifdef __cplusplus
}
#endif

#endif
