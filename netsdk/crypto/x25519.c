/* Field arithmetic modulo 2^255 - 19 in five 51-bit limbs and the X25519 ladder step. */
#include <string.h>

#include "netsdk/crypto/cryptoutil.h"
#include "netsdk/crypto/mont.h"

typedef unsigned __int128 X25519WideT;

#define FE25519_MASK ((uint64_t)0x7ffffffffffff)
/* (486662 - 2) / 4, from the curve coefficient 486662. It belongs to the doubling formula that
   adds aa, as the ladder step does. */
#define X25519_A24 (121665u)

/* Limb i weighs 2^(51 i). Limbs may run a little over 51 bits between operations, and a value can
   have more than one form until FeToBytes. */
typedef uint64_t Fe25519[5];

void CryptoX25519Load(uint64_t* fe, const uint8_t* bytes) {
    /* The top bit is ignored; values at or above p are reduced by the arithmetic. */
    fe[0] = CryptoLoad64Le(bytes) & FE25519_MASK;
    /* Limb 1 starts at bit 51, which is bit 3 of byte 6; limbs 2, 3 and 4 start at bits 102, 153
       and 204 in the same way. The last load ends at byte 31, so the input must hold 32 bytes. */
    fe[1] = (CryptoLoad64Le(bytes + 6) >> 3) & FE25519_MASK;
    fe[2] = (CryptoLoad64Le(bytes + 12) >> 6) & FE25519_MASK;
    fe[3] = (CryptoLoad64Le(bytes + 19) >> 1) & FE25519_MASK;
    fe[4] = (CryptoLoad64Le(bytes + 24) >> 12) & FE25519_MASK;
}

static inline void FeCarry(uint64_t* r) {
    uint64_t c;
    c = r[0] >> 51;
    r[0] &= FE25519_MASK;
    r[1] += c;
    c = r[1] >> 51;
    r[1] &= FE25519_MASK;
    r[2] += c;
    c = r[2] >> 51;
    r[2] &= FE25519_MASK;
    r[3] += c;
    c = r[3] >> 51;
    r[3] &= FE25519_MASK;
    r[4] += c;
    c = r[4] >> 51;
    r[4] &= FE25519_MASK;
    /* A carry out of limb 4 weighs 2^255, which is 19 modulo p. Limb 0 is not carried again, so it
       may end slightly above 51 bits. */
    r[0] += c * 19;
}

static inline void FeAdd(uint64_t* r, const uint64_t* a, const uint64_t* b) {
    /* No carry here: two reduced inputs give limbs below 2^53, which FeMul and FeSqr can take. */
    for (int i = 0; i < 5; i += 1) {
        r[i] = a[i] + b[i];
    }
}

/* a - b + 4p keeps every limb positive for limbs below 2^53. */
static inline void FeSub(uint64_t* r, const uint64_t* a, const uint64_t* b) {
    r[0] = a[0] + 0x1fffffffffffb4 - b[0];
    r[1] = a[1] + 0x1ffffffffffffc - b[1];
    r[2] = a[2] + 0x1ffffffffffffc - b[2];
    r[3] = a[3] + 0x1ffffffffffffc - b[3];
    r[4] = a[4] + 0x1ffffffffffffc - b[4];
    FeCarry(r);
}

static inline void FeReduceWide(uint64_t* r, X25519WideT t0, X25519WideT t1, X25519WideT t2, X25519WideT t3,
                                X25519WideT t4) {
    uint64_t c;
    /* The carries must fit 64 bits. With input limbs below 2^53, t0 stays below 2^113 and its
       carry below 2^62. The products in t4 have no factor 19, which leaves room for c * 19. */
    t1 += (uint64_t)(t0 >> 51);
    uint64_t r0 = (uint64_t)t0 & FE25519_MASK;
    t2 += (uint64_t)(t1 >> 51);
    uint64_t r1 = (uint64_t)t1 & FE25519_MASK;
    t3 += (uint64_t)(t2 >> 51);
    uint64_t r2 = (uint64_t)t2 & FE25519_MASK;
    t4 += (uint64_t)(t3 >> 51);
    uint64_t r3 = (uint64_t)t3 & FE25519_MASK;
    c = (uint64_t)(t4 >> 51);
    uint64_t r4 = (uint64_t)t4 & FE25519_MASK;
    r0 += c * 19;
    c = r0 >> 51;
    r0 &= FE25519_MASK;
    r1 += c;
    r[0] = r0;
    r[1] = r1;
    r[2] = r2;
    r[3] = r3;
    r[4] = r4;
}

static inline void FeMul(uint64_t* r, const uint64_t* a, const uint64_t* b) {
    /* Limb products with i + j of 5 or more fold down five places times 19: a[1] * b[4] lands in
       t0. The sums are complete before r is written, so r may be a or b. */
    uint64_t b1 = b[1] * 19, b2 = b[2] * 19, b3 = b[3] * 19, b4 = b[4] * 19;
    X25519WideT t0 = (X25519WideT)a[0] * b[0] + (X25519WideT)a[1] * b4 + (X25519WideT)a[2] * b3 +
                     (X25519WideT)a[3] * b2 + (X25519WideT)a[4] * b1;
    X25519WideT t1 = (X25519WideT)a[0] * b[1] + (X25519WideT)a[1] * b[0] + (X25519WideT)a[2] * b4 +
                     (X25519WideT)a[3] * b3 + (X25519WideT)a[4] * b2;
    X25519WideT t2 = (X25519WideT)a[0] * b[2] + (X25519WideT)a[1] * b[1] + (X25519WideT)a[2] * b[0] +
                     (X25519WideT)a[3] * b4 + (X25519WideT)a[4] * b3;
    X25519WideT t3 = (X25519WideT)a[0] * b[3] + (X25519WideT)a[1] * b[2] + (X25519WideT)a[2] * b[1] +
                     (X25519WideT)a[3] * b[0] + (X25519WideT)a[4] * b4;
    X25519WideT t4 = (X25519WideT)a[0] * b[4] + (X25519WideT)a[1] * b[3] + (X25519WideT)a[2] * b[2] +
                     (X25519WideT)a[3] * b[1] + (X25519WideT)a[4] * b[0];
    FeReduceWide(r, t0, t1, t2, t3, t4);
}

static inline void FeSqr(uint64_t* r, const uint64_t* a) {
    uint64_t d0 = a[0] * 2, d1 = a[1] * 2, d2 = a[2] * 2 * 19, d4 = a[4] * 19, d3 = a[3] * 19;
    /* Cross products occur twice, so they are computed once and doubled: a[1] a[4] enters t0 as 19
       a[4] times 2 a[1]. */
    X25519WideT t0 = (X25519WideT)a[0] * a[0] + (X25519WideT)d4 * d1 + (X25519WideT)d2 * a[3];
    X25519WideT t1 = (X25519WideT)d0 * a[1] + (X25519WideT)d4 * a[2] * 2 + (X25519WideT)d3 * a[3];
    X25519WideT t2 = (X25519WideT)d0 * a[2] + (X25519WideT)a[1] * a[1] + (X25519WideT)d4 * a[3] * 2;
    X25519WideT t3 = (X25519WideT)d0 * a[3] + (X25519WideT)d1 * a[2] + (X25519WideT)d4 * a[4];
    X25519WideT t4 = (X25519WideT)d0 * a[4] + (X25519WideT)d1 * a[3] + (X25519WideT)a[2] * a[2];
    FeReduceWide(r, t0, t1, t2, t3, t4);
}

static inline void FeMulSmall(uint64_t* r, const uint64_t* a, uint32_t small) {
    FeReduceWide(r, (X25519WideT)a[0] * small, (X25519WideT)a[1] * small, (X25519WideT)a[2] * small,
                 (X25519WideT)a[3] * small, (X25519WideT)a[4] * small);
}

static inline void FeSwap(uint64_t* a, uint64_t* b, uint64_t bit) {
    /* bit must be 0 or 1, giving a mask of all zeros or all ones. The loop does the same loads and
       stores in both cases, with no branch on the bit. */
    uint64_t mask = (uint64_t)0 - bit;
    for (int i = 0; i < 5; i += 1) {
        uint64_t t = (a[i] ^ b[i]) & mask;
        a[i] ^= t;
        b[i] ^= t;
    }
}

static void FeSqrTimes(uint64_t* r, const uint64_t* a, int count) {
    FeSqr(r, a);
    for (int i = 1; i < count; i += 1) {
        FeSqr(r, r);
    }
}

/* a^(p-2) with the usual addition chain for 2^255 - 21. */
static void FeInvert(uint64_t* out, const uint64_t* z) {
    Fe25519 z2, z9, z11, t, z5, z10, z20, z50, z100;
    /* The exponents run 2, 8, 9, 11, 22 and 22 + 9 = 31, which is 2^5 - 1. After that, n squarings
       and a multiplication by the power 2^n - 1 append n one bits. Input 0 gives 0. */
    FeSqr(z2, z);
    FeSqrTimes(t, z2, 2);
    FeMul(z9, t, z);
    FeMul(z11, z9, z2);
    FeSqr(t, z11);
    FeMul(z5, t, z9); /* 2^5 - 1 */
    FeSqrTimes(t, z5, 5);
    FeMul(z10, t, z5); /* 2^10 - 1 */
    FeSqrTimes(t, z10, 10);
    FeMul(z20, t, z10); /* 2^20 - 1 */
    FeSqrTimes(t, z20, 20);
    FeMul(t, t, z20); /* 2^40 - 1 */
    FeSqrTimes(t, t, 10);
    FeMul(z50, t, z10); /* 2^50 - 1 */
    FeSqrTimes(t, z50, 50);
    FeMul(z100, t, z50); /* 2^100 - 1 */
    FeSqrTimes(t, z100, 100);
    FeMul(t, t, z100); /* 2^200 - 1 */
    FeSqrTimes(t, t, 50);
    FeMul(t, t, z50); /* 2^250 - 1 */
    FeSqrTimes(t, t, 5);
    FeMul(out, t, z11); /* 2^255 - 21 */
}

static void FeToBytes(uint8_t* out, const uint64_t* a) {
    Fe25519 t;
    memcpy(t, a, sizeof(t));
    FeCarry(t);
    FeCarry(t);
    /* t < 2^255 + small: subtract p when t >= p, found by adding 19 and looking at bit 255. */
    uint64_t q = (t[0] + 19) >> 51;
    q = (t[1] + q) >> 51;
    q = (t[2] + q) >> 51;
    q = (t[3] + q) >> 51;
    q = (t[4] + q) >> 51;
    /* Adding 19 and dropping bit 255 subtracts p. For t = p, q is 1, limb 0 becomes 2^51, the
       carry runs up to limb 4 and its mask leaves 0. */
    t[0] += 19 * q;
    t[1] += t[0] >> 51;
    t[0] &= FE25519_MASK;
    t[2] += t[1] >> 51;
    t[1] &= FE25519_MASK;
    t[3] += t[2] >> 51;
    t[2] &= FE25519_MASK;
    t[4] += t[3] >> 51;
    t[3] &= FE25519_MASK;
    t[4] &= FE25519_MASK;
    uint64_t words[4];
    /* Word 0 takes the 51 bits of limb 0 and 13 of limb 1; word 1 starts with the other 38. The
       ORs need limbs strictly below 2^51, or neighbours would overlap. */
    words[0] = t[0] | (t[1] << 51);
    words[1] = (t[1] >> 13) | (t[2] << 38);
    words[2] = (t[2] >> 26) | (t[3] << 25);
    words[3] = (t[3] >> 39) | (t[4] << 12);
    for (int w = 0; w < 4; w += 1) {
        for (int b = 0; b < 8; b += 1) {
            out[w * 8 + b] = (uint8_t)(words[w] >> (8 * b));
        }
    }
}

void CryptoX25519LadderBit(uint64_t fe[][CRYPTO_MONT_LIMBS], uint32_t bit, uint8_t* swap) {
    uint64_t* x2 = fe[CRYPTO_MONT_FE_X2];
    uint64_t* z2 = fe[CRYPTO_MONT_FE_Z2];
    uint64_t* x3 = fe[CRYPTO_MONT_FE_X3];
    uint64_t* z3 = fe[CRYPTO_MONT_FE_Z3];
    const uint64_t* u = fe[CRYPTO_MONT_FE_U];
    /* *swap tells whether the pairs are exchanged now, so data moves only when the bit changes.
       Starting at 0, bits 1, 1, 0 give flips 1, 0, 1. Bits must come from the highest down. */
    uint64_t flip = (uint64_t)((*swap ^ bit) & 1);
    FeSwap(x2, x3, flip);
    FeSwap(z2, z3, flip);
    *swap = (uint8_t)(bit & 1);

    Fe25519 a, aa, b, bb, e, c, d, da, cb;
    FeAdd(a, x2, z2);
    FeSqr(aa, a);
    FeSub(b, x2, z2);
    FeSqr(bb, b);
    FeSub(e, aa, bb);
    FeAdd(c, x3, z3);
    FeSub(d, x3, z3);
    /* The old x3 and z3 are already held in c and d, so both can be overwritten. x3 = (da + cb)^2
       and z3 = u (da - cb)^2 add the two points, while x2 = aa bb and z2 = e (aa + A24 e) double
       the first. */
    FeMul(da, d, a);
    FeMul(cb, c, b);
    FeAdd(x3, da, cb);
    FeSqr(x3, x3);
    FeSub(z3, da, cb);
    FeSqr(z3, z3);
    FeMul(z3, z3, u);
    FeMul(x2, aa, bb);
    FeMulSmall(z2, e, X25519_A24);
    FeAdd(z2, z2, aa);
    FeMul(z2, z2, e);
}

void CryptoX25519Finish(uint64_t fe[][CRYPTO_MONT_LIMBS], uint8_t swap, uint8_t* output) {
    Fe25519 inverse, result;
    /* Undoes an exchange left by the last ladder step, then computes X2 / Z2. With Z2 = 0 the
       inverse is 0 and 32 zero bytes come out. */
    FeSwap(fe[CRYPTO_MONT_FE_X2], fe[CRYPTO_MONT_FE_X3], swap & 1);
    FeSwap(fe[CRYPTO_MONT_FE_Z2], fe[CRYPTO_MONT_FE_Z3], swap & 1);
    FeInvert(inverse, fe[CRYPTO_MONT_FE_Z2]);
    FeMul(result, fe[CRYPTO_MONT_FE_X2], inverse);
    FeToBytes(output, result);
}
