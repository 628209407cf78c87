/* Word additions with carry and subtractions with borrow. On x86-64 the compiler's carry intrinsics keep
   the chains in the flags register; elsewhere a 128-bit sum does the same job. */
#ifndef NETSDK_CRYPTO_WORDCARRY_H
#define NETSDK_CRYPTO_WORDCARRY_H

#include <stdint.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(CRYPTO_PORTABLE_CARRY)
#include <x86intrin.h>
#define CRYPTO_WORD_CARRY_INTRINSICS (1)
#endif

typedef unsigned __int128 CryptoWideT;

/* *out = a + b + carry; returns the carry out (0 or 1). */
static inline __attribute__((always_inline)) uint8_t CryptoAddCarry(uint8_t carry, uint64_t a, uint64_t b,
                                                                    uint64_t* out) {
#ifdef CRYPTO_WORD_CARRY_INTRINSICS
    unsigned long long sum;
    carry = _addcarry_u64(carry, a, b, &sum);
    *out = (uint64_t)sum;
    return carry;
#else
    CryptoWideT sum = (CryptoWideT)a + b + carry;
    *out = (uint64_t)sum;
    return (uint8_t)(sum >> 64);
#endif
}

/* *out = a - b - borrow; returns the borrow out (0 or 1). */
static inline __attribute__((always_inline)) uint8_t CryptoSubBorrow(uint8_t borrow, uint64_t a, uint64_t b,
                                                                     uint64_t* out) {
#ifdef CRYPTO_WORD_CARRY_INTRINSICS
    unsigned long long diff;
    borrow = _subborrow_u64(borrow, a, b, &diff);
    *out = (uint64_t)diff;
    return borrow;
#else
    CryptoWideT diff = (CryptoWideT)a - b - borrow;
    *out = (uint64_t)diff;
    return (uint8_t)((diff >> 64) & 1);
#endif
}

/* Low word of a b; the high word through hi. */
static inline __attribute__((always_inline)) uint64_t CryptoMulWide(uint64_t a, uint64_t b, uint64_t* hi) {
    CryptoWideT product = (CryptoWideT)a * b;
    *hi = (uint64_t)(product >> 64);
    return (uint64_t)product;
}

#endif
