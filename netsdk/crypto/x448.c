/* Field arithmetic modulo 2^448 - 2^224 - 1 in eight 56-bit limbs and the X448 ladder step. */
#include <string.h>

#include "netsdk/crypto/mont.h"

typedef unsigned __int128 X448WideT;

#define FE448_MASK ((uint64_t)0xffffffffffffff)
#define X448_A24 (39081u)

/* Limb i weighs 2^(56 i), so 2^224 falls exactly on limb 4 and the reduction needs no shifts
   across limbs. */
typedef uint64_t Fe448[8];

void CryptoX448Load(uint64_t* fe, const uint8_t* bytes) {
    for (int limb = 0; limb < 8; limb += 1) {
        uint64_t value = 0;
        /* A limb is seven little-endian bytes, so 56 bytes are read in all. A value of p or more
           is kept as it is and brought below p in FeToBytes. */
        for (int b = 6; b >= 0; b -= 1) {
            value = (value << 8) | bytes[limb * 7 + b];
        }
        fe[limb] = value;
    }
}

/* Carries limbs back below 2^56 (plus a little); 2^448 folds onto 2^224 + 1. */
static inline void FeCarry(uint64_t* r) {
    uint64_t c = 0;
    for (int i = 0; i < 8; i += 1) {
        r[i] += c;
        c = r[i] >> 56;
        r[i] &= FE448_MASK;
    }
    /* The carry out of limb 7 weighs 2^448, so it goes to limbs 0 and 4. Only these two are
       carried once more; limbs 1 and 5 may end slightly above 56 bits. */
    r[0] += c;
    r[4] += c;
    c = r[0] >> 56;
    r[0] &= FE448_MASK;
    r[1] += c;
    c = r[4] >> 56;
    r[4] &= FE448_MASK;
    r[5] += c;
}

static inline void FeAdd(uint64_t* r, const uint64_t* a, const uint64_t* b) {
    for (int i = 0; i < 8; i += 1) {
        r[i] = a[i] + b[i];
    }
    FeCarry(r);
}

/* a - b + 4p: every limb stays positive for limbs below 2^57. */
static inline void FeSub(uint64_t* r, const uint64_t* a, const uint64_t* b) {
    for (int i = 0; i < 8; i += 1) {
        /* Limb 4 of p is 2^56 - 2 and the others are 2^56 - 1, hence 2^58 - 8 against 2^58 - 4. */
        uint64_t bias = i == 4 ? (uint64_t)0x3fffffffffffff8 : (uint64_t)0x3fffffffffffffc;
        r[i] = a[i] + bias - b[i];
    }
    FeCarry(r);
}

static inline void FeReduceWide(uint64_t* r, X448WideT* c) {
    /* Fold positions 14..8 down: 2^(56k) = 2^(56(k-8)) (2^224 + 1). */
    for (int k = 14; k >= 8; k -= 1) {
        /* The order must be downwards: position 14 also adds to position 10, which is folded later
           into 6 and 2. Going up would leave that part behind. */
        c[k - 8] += c[k];
        c[k - 4] += c[k];
    }
    X448WideT carry = 0;
    for (int i = 0; i < 8; i += 1) {
        c[i] += carry;
        r[i] = (uint64_t)c[i] & FE448_MASK;
        carry = c[i] >> 56;
    }
    uint64_t top = (uint64_t)carry;
    r[0] += top;
    r[4] += top;
    uint64_t c0 = r[0] >> 56;
    r[0] &= FE448_MASK;
    r[1] += c0;
    uint64_t c4 = r[4] >> 56;
    r[4] &= FE448_MASK;
    r[5] += c4;
}

static inline void FeMul(uint64_t* r, const uint64_t* a, const uint64_t* b) {
    /* The highest index is 7 + 7 = 14, hence 15 columns. They are local, so r may be the same
       array as a or b. */
    X448WideT c[15];
    memset(c, 0, sizeof(c));
    for (int i = 0; i < 8; i += 1) {
        for (int j = 0; j < 8; j += 1) {
            c[i + j] += (X448WideT)a[i] * b[j];
        }
    }
    FeReduceWide(r, c);
}

static inline void FeSqr(uint64_t* r, const uint64_t* a) {
    X448WideT c[15];
    memset(c, 0, sizeof(c));
    for (int i = 0; i < 8; i += 1) {
        c[2 * i] += (X448WideT)a[i] * a[i];
        /* Pairs with j > i stand for both a[i] a[j] and a[j] a[i], so they are added once at
           double weight. */
        uint64_t twice = a[i] * 2;
        for (int j = i + 1; j < 8; j += 1) {
            c[i + j] += (X448WideT)twice * a[j];
        }
    }
    FeReduceWide(r, c);
}

static inline void FeMulSmall(uint64_t* r, const uint64_t* a, uint32_t small) {
    X448WideT c[15];
    /* Columns 8 to 14 get no product here but the fold still reads them, so they must be zero. */
    memset(c, 0, sizeof(c));
    for (int i = 0; i < 8; i += 1) {
        c[i] = (X448WideT)a[i] * small;
    }
    FeReduceWide(r, c);
}

static inline void FeSwap(uint64_t* a, uint64_t* b, uint64_t bit) {
    uint64_t mask = (uint64_t)0 - bit;
    for (int i = 0; i < 8; i += 1) {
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

/* a^(p-2): p - 2 = 2^448 - 2^224 - 3 is 223 ones, a zero, 222 ones, a zero and a one. */
static void FeInvert(uint64_t* out, const uint64_t* a) {
    Fe448 x1, x2, x3, x6, x12, x24, x48, x96, x192, x222, x223, t;
    /* x1 to x223 hold a^(2^n - 1) for the n in their names. Squaring one n times and multiplying
       by the one for n joins the runs of ones: x3 squared 3 times, times x3, is x6. */
    memcpy(x1, a, sizeof(x1));
    FeSqr(t, x1);
    FeMul(x2, t, x1);
    FeSqr(t, x2);
    FeMul(x3, t, x1);
    FeSqrTimes(t, x3, 3);
    FeMul(x6, t, x3);
    FeSqrTimes(t, x6, 6);
    FeMul(x12, t, x6);
    FeSqrTimes(t, x12, 12);
    FeMul(x24, t, x12);
    FeSqrTimes(t, x24, 24);
    FeMul(x48, t, x24);
    FeSqrTimes(t, x48, 48);
    FeMul(x96, t, x48);
    FeSqrTimes(t, x96, 96);
    FeMul(x192, t, x96);
    FeSqrTimes(t, x192, 24);
    FeMul(t, t, x24);
    FeSqrTimes(t, t, 6);
    FeMul(x222, t, x6);
    FeSqr(t, x222);
    FeMul(x223, t, x1);
    FeSqrTimes(t, x223, 223); /* one zero bit, then room for 222 ones */
    FeMul(t, t, x222);
    /* The two squarings append two zero bits and the factor x1 sets the last one, which completes
       223 + 1 + 222 + 2 = 448 bits. */
    FeSqrTimes(t, t, 2);
    FeMul(out, t, x1);
}

static void FeToBytes(uint8_t* out, const uint64_t* a) {
    Fe448 t;
    memcpy(t, a, sizeof(t));
    /* Full carry passes with the fold; each pass shrinks what is left above 2^448. */
    for (int pass = 0; pass < 4; pass += 1) {
        uint64_t c = 0;
        for (int i = 0; i < 8; i += 1) {
            t[i] += c;
            c = t[i] >> 56;
            t[i] &= FE448_MASK;
        }
        t[0] += c;
        t[4] += c;
    }
    /* Now t < 2^448 with limbs below 2^56; subtract p once when t >= p. */
    static const uint64_t P[8] = {FE448_MASK,     FE448_MASK, FE448_MASK, FE448_MASK,
                                  FE448_MASK - 1, FE448_MASK, FE448_MASK, FE448_MASK};
    uint64_t diff[8];
    uint64_t borrow = 0;
    for (int i = 0; i < 8; i += 1) {
        /* Both limbs are below 2^56, so bit 63 is set exactly when the difference went negative;
           the mask then leaves the difference plus 2^56. */
        uint64_t value = t[i] - P[i] - borrow;
        borrow = value >> 63;
        diff[i] = value & FE448_MASK;
    }
    /* For t = p the differences and the last borrow are 0, so diff is chosen and the output is 0. */
    uint64_t keep = (uint64_t)0 - borrow; /* borrow: t < p, keep t */
    for (int i = 0; i < 8; i += 1) {
        t[i] = (t[i] & keep) | (diff[i] & ~keep);
    }
    for (int limb = 0; limb < 8; limb += 1) {
        for (int b = 0; b < 7; b += 1) {
            out[limb * 7 + b] = (uint8_t)(t[limb] >> (8 * b));
        }
    }
}

void CryptoX448LadderBit(uint64_t fe[][CRYPTO_MONT_LIMBS], uint32_t bit, uint8_t* swap) {
    uint64_t* x2 = fe[CRYPTO_MONT_FE_X2];
    uint64_t* z2 = fe[CRYPTO_MONT_FE_Z2];
    uint64_t* x3 = fe[CRYPTO_MONT_FE_X3];
    uint64_t* z3 = fe[CRYPTO_MONT_FE_Z3];
    const uint64_t* u = fe[CRYPTO_MONT_FE_U];
    /* Exchanges only when this bit differs from the previous one, so *swap must be carried
       unchanged from step to step and then into CryptoX448Finish. */
    uint64_t flip = (uint64_t)((*swap ^ bit) & 1);
    FeSwap(x2, x3, flip);
    FeSwap(z2, z3, flip);
    *swap = (uint8_t)(bit & 1);

    Fe448 a, aa, b, bb, e, c, d, da, cb;
    FeAdd(a, x2, z2);
    FeSqr(aa, a);
    FeSub(b, x2, z2);
    FeSqr(bb, b);
    FeSub(e, aa, bb);
    FeAdd(c, x3, z3);
    FeSub(d, x3, z3);
    FeMul(da, d, a);
    FeMul(cb, c, b);
    /* The old coordinates now live on in a, b, c and d, so x3, z3, x2 and z2 can serve as both
       scratch space and result. */
    FeAdd(x3, da, cb);
    FeSqr(x3, x3);
    FeSub(z3, da, cb);
    FeSqr(z3, z3);
    FeMul(z3, z3, u);
    FeMul(x2, aa, bb);
    FeMulSmall(z2, e, X448_A24);
    FeAdd(z2, z2, aa);
    FeMul(z2, z2, e);
}

void CryptoX448Finish(uint64_t fe[][CRYPTO_MONT_LIMBS], uint8_t swap, uint8_t* output) {
    Fe448 inverse, result;
    /* The ladder may end with the pairs exchanged; this puts the result back in X2 and Z2 before
       the division. A zero Z2 inverts to 0, so 56 zero bytes are written. */
    FeSwap(fe[CRYPTO_MONT_FE_X2], fe[CRYPTO_MONT_FE_X3], swap & 1);
    FeSwap(fe[CRYPTO_MONT_FE_Z2], fe[CRYPTO_MONT_FE_Z3], swap & 1);
    FeInvert(inverse, fe[CRYPTO_MONT_FE_Z2]);
    FeMul(result, fe[CRYPTO_MONT_FE_X2], inverse);
    FeToBytes(output, result);
}
