/* P-256 and P-384: Montgomery field arithmetic, Jacobian points, stepwise multiplications and ECDH. */
#include <string.h>

#include "netsdk/crypto/nist_internal.h"

#include "netsdk/crypto/cryptoutil.h"
#include "netsdk/crypto/ctcheck.h"
#include "netsdk/crypto/wordcarry.h"
#include "netsdk/platform/cryptrand.h"
#include "netsdk/platform/netlib.h"

/* Random bytes beyond the field size make the reduction modulo n - 1 unbiased in practice. */
#define NIST_KEY_EXTRA_BYTES (16)
#define NIST_DOUBLE_TABLE_POINTS (3)

/* Domain parameters as big-endian hex strings, with bytes the length of a field element.
   NistHexImport turns them into numbers when CryptoNistCurveLoad runs. The point formulas have a =
   -3 built in and the field code handles 4 or 6 limbs, so a further row would have to meet both
   conditions. */
typedef struct NistDomainT {
    int32_t curve;
    int32_t bytes;
    const char* p;
    const char* a;
    const char* b;
    const char* gx;
    const char* gy;
    const char* n;
} NistDomainT;

/* 32 bytes make 4 limbs of 64 bits and 48 make 6. In both rows a ends in c where p ends in f,
   which is p - 3. */
static const NistDomainT NistDomains[] = {
    {CRYPTO_CURVE_P256, CRYPTO_P256_BYTES, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
     "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
     "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
     "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
     "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
     "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"},
    {CRYPTO_CURVE_P384, CRYPTO_P384_BYTES,
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc",
     "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
     "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
     "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
     "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973"},
};

/* Returns null for an unknown curve, which CryptoNistCurveLoad turns into a failure before it
   writes any output. */
static const NistDomainT* NistDomainFind(int32_t curve) {
    for (size_t i = 0; i < sizeof(NistDomains) / sizeof(NistDomains[0]); i += 1) {
        if (NistDomains[i].curve == curve) {
            return &NistDomains[i];
        }
    }
    return NULL;
}

/* Reads two hex digits per byte, most significant first. The digits must be lower case and even in
   number, and must fit the buffer of one P-384 element; the strings in NistDomains keep to this. */
static void NistHexImport(CryptoNumT* num, const char* hex) {
    uint8_t bytes[CRYPTO_P384_BYTES];
    int32_t length = (int32_t)(strlen(hex) / 2);
    for (int32_t i = 0; i < length; i += 1) {
        uint8_t value = 0;
        for (int32_t j = 0; j < 2; j += 1) {
            char c = hex[2 * i + j];
            value = (uint8_t)(value << 4);
            /* For "c6", 'c' is above '9' and gives 99 - 97 + 10 = 12, then '6' makes it 12 * 16 +
               6 = 198. */
            value |= (uint8_t)(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        bytes[i] = value;
    }
    CryptoNumImport(num, bytes, length);
}

/* ---- Montgomery field arithmetic with the limb count fixed at compile time ---- */

/* Montgomery product a b / 2^(64 n) mod m for a, b below m, with the limb count fixed at compile time: each
   round adds one row a b_i, then q m with q chosen to clear the low word, and drops that word. */
static inline __attribute__((always_inline)) void NistMontMulN(uint64_t* r, const uint64_t* a,
                                                               const uint64_t* b, const uint64_t* m,
                                                               uint64_t inv, const int n) {
    /* t has two words to spare: after a round it is below 2m, which can need one bit more than n
       words, and the next row may carry further. r is written after the last read of a and b, so
       it may be the same array as either. */
    uint64_t t[CRYPTO_NIST_MAX_LIMBS + 2];
    uint64_t row[CRYPTO_NIST_MAX_LIMBS + 1];
    for (int i = 0; i < n + 2; i += 1) {
        t[i] = 0;
    }
    for (int i = 0; i < n; i += 1) {
        uint64_t hi, lo;
        uint8_t c = 0;
        row[0] = CryptoMulWide(a[0], b[i], &hi);
        for (int j = 1; j < n; j += 1) {
            uint64_t carried = hi;
            lo = CryptoMulWide(a[j], b[i], &hi);
            c = CryptoAddCarry(c, lo, carried, &row[j]);
        }
        /* The row a * b[i] is below 2^(64 (n + 1)), so its top word takes this carry without
           overflowing. */
        row[n] = hi + c;
        c = 0;
        for (int j = 0; j <= n; j += 1) {
            c = CryptoAddCarry(c, t[j], row[j], &t[j]);
        }
        /* The shift at the end of the previous round leaves an old value in t[n + 1], so the carry
           is assigned here and not added. */
        t[n + 1] = c;
        /* inv is -m^-1 mod 2^64, so t[0] + q m[0] is 0 mod 2^64. With m[0] = 2^64 - 1, inv is 1:
           t[0] = 5 gives q = 5, and 5 + 5 (2^64 - 1) = 5 * 2^64 has a low word of 0. */
        const uint64_t q = t[0] * inv;
        c = 0;
        row[0] = CryptoMulWide(q, m[0], &hi);
        for (int j = 1; j < n; j += 1) {
            uint64_t carried = hi;
            lo = CryptoMulWide(q, m[j], &hi);
            c = CryptoAddCarry(c, lo, carried, &row[j]);
        }
        row[n] = hi + c;
        c = 0;
        for (int j = 0; j <= n; j += 1) {
            c = CryptoAddCarry(c, t[j], row[j], &t[j]);
        }
        t[n + 1] += c;
        /* The low word is now zero, so moving the words down by one is an exact division by 2^64. */
        for (int j = 0; j <= n; j += 1) {
            t[j] = t[j + 1];
        }
    }
    /* t < 2m: subtract m once when t >= m */
    uint64_t diff[CRYPTO_NIST_MAX_LIMBS], ignored;
    uint8_t borrow = 0;
    for (int i = 0; i < n; i += 1) {
        borrow = CryptoSubBorrow(borrow, t[i], m[i], &diff[i]);
    }
    /* The top word takes part in the comparison, since t can exceed n words and its low n words
       alone could look smaller than m. A final borrow means t < m and the mask keeps t; otherwise
       the difference is taken. A mask instead of a branch keeps the time independent of secret
       operands. */
    borrow = CryptoSubBorrow(borrow, t[n], 0, &ignored);
    uint64_t keep = (uint64_t)0 - (uint64_t)borrow;
    for (int i = 0; i < n; i += 1) {
        r[i] = (t[i] & keep) | (diff[i] & ~keep);
    }
}

/* One separate copy per size, so that callers with a limb count known at run time still get loops
   of constant length. */
static void NistMontMul4(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t inv) {
    NistMontMulN(r, a, b, m, inv, 4);
}

static void NistMontMul6(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t inv) {
    NistMontMulN(r, a, b, m, inv, 6);
}

/* Any count other than 4 is taken as 6, so limbs must be 4 or 6. This serves both moduli, p and n,
   whereas FeMul with four limbs is tied to the P-256 prime. */
static inline void NistMontMul(int limbs, uint64_t* r, const uint64_t* a, const uint64_t* b,
                               const uint64_t* m, uint64_t inv) {
    if (limbs == 4) {
        NistMontMul4(r, a, b, m, inv);
    } else {
        NistMontMul6(r, a, b, m, inv);
    }
}

/* P-256 field product: p = 2^256 - 2^224 + 2^192 + 2^96 - 1 and -p^-1 = 1 mod 2^64, so a Montgomery round
   with q = t0 adds q 2^96 (the low words of q p cancel t0 and carry into the next) and q (2^64 - 2^32 + 1)
   2^192. The eight-word product is reduced by four such rounds and one conditional subtraction. */
static inline __attribute__((always_inline)) void P256Reduce(uint64_t* r, uint64_t* t) {
    /* t is both input and scratch space. Round i does not clear t[i] but leaves it behind, and the
       result is read from t[4] to t[7]. For q = 1 in round 0 the additions are 2^32 to t[1], 0 to
       t[2] and 0xffffffff00000001 to t[3]. */
    const uint64_t p1 = 0x00000000ffffffffu, p3 = 0xffffffff00000001u;
    uint8_t pending = 0;
    for (int i = 0; i < 4; i += 1) {
        uint64_t q = t[i], hi, lo = CryptoMulWide(q, p3, &hi);
        uint8_t c = CryptoAddCarry(0, t[i + 1], q << 32, &t[i + 1]);
        c = CryptoAddCarry(c, t[i + 2], q >> 32, &t[i + 2]);
        c = CryptoAddCarry(c, t[i + 3], lo, &t[i + 3]);
        c = CryptoAddCarry(c, t[i + 4], hi, &t[i + 4]);
        /* pending has the weight of word i + 5. It joins the carry that this round pushed out of
           word i + 4 with the one the previous round's pending addition pushed out of the same
           word. */
        pending = (uint8_t)(pending + c);
        if (i < 3) {
            /* the round's carry enters the next unreduced word */
            uint64_t sum;
            pending = CryptoAddCarry(0, t[i + 5], pending, &sum);
            t[i + 5] = sum;
        }
    }
    /* t4..t7 + pending 2^256 < 2p */
    uint64_t d0, d1, d2, d3, ignored;
    /* Subtracts p word by word, with pending as a fifth word. A last borrow means the value was
       already below p and is kept; otherwise the difference is the result. */
    uint8_t b = CryptoSubBorrow(0, t[4], 0xffffffffffffffffu, &d0);
    b = CryptoSubBorrow(b, t[5], p1, &d1);
    b = CryptoSubBorrow(b, t[6], 0, &d2);
    b = CryptoSubBorrow(b, t[7], p3, &d3);
    b = CryptoSubBorrow(b, pending, 0, &ignored);
    uint64_t keep = (uint64_t)0 - b;
    r[0] = (t[4] & keep) | (d0 & ~keep);
    r[1] = (t[5] & keep) | (d1 & ~keep);
    r[2] = (t[6] & keep) | (d2 & ~keep);
    r[3] = (t[7] & keep) | (d3 & ~keep);
}

/* Builds the full eight-word product row by row and leaves the reduction to P256Reduce. a and b
   must be below p for its bound of 2p to hold. r may be a or b, as both are read completely before
   r is written. */
static inline __attribute__((always_inline)) void P256MontMul(uint64_t* r, const uint64_t* a,
                                                              const uint64_t* b) {
    uint64_t t[8];
    uint64_t h0, h1, h2, h3;
    t[0] = CryptoMulWide(a[0], b[0], &h0);
    uint64_t l1 = CryptoMulWide(a[1], b[0], &h1);
    uint64_t l2 = CryptoMulWide(a[2], b[0], &h2);
    uint64_t l3 = CryptoMulWide(a[3], b[0], &h3);
    uint8_t c = CryptoAddCarry(0, l1, h0, &t[1]);
    c = CryptoAddCarry(c, l2, h1, &t[2]);
    c = CryptoAddCarry(c, l3, h2, &t[3]);
    t[4] = h3 + c;
    for (int i = 1; i < 4; i += 1) {
        uint64_t bi = b[i];
        uint64_t l0 = CryptoMulWide(a[0], bi, &h0);
        l1 = CryptoMulWide(a[1], bi, &h1);
        l2 = CryptoMulWide(a[2], bi, &h2);
        l3 = CryptoMulWide(a[3], bi, &h3);
        c = CryptoAddCarry(0, l1, h0, &l1);
        c = CryptoAddCarry(c, l2, h1, &l2);
        c = CryptoAddCarry(c, l3, h2, &l3);
        /* Four words times one word fit five words, so h3 has room for this carry. */
        h3 += c;
        c = CryptoAddCarry(0, t[i], l0, &t[i]);
        c = CryptoAddCarry(c, t[i + 1], l1, &t[i + 1]);
        c = CryptoAddCarry(c, t[i + 2], l2, &t[i + 2]);
        c = CryptoAddCarry(c, t[i + 3], l3, &t[i + 3]);
        /* This is the first write to t[i + 4]: the row reaches one word further than the rows
           before it. */
        t[i + 4] = h3 + c;
    }
    P256Reduce(r, t);
}

/* Square: the six cross products once, doubled, plus the four squares on the diagonal. */
static inline __attribute__((always_inline)) void P256MontSqr(uint64_t* r, const uint64_t* a) {
    /* Ten word products do the work of the sixteen in P256MontMul. A cross product a[i] a[j]
       starts at word i + j, so x03 and x12 both start at word 3; x12 and h12 are therefore added
       in a second pass. */
    uint64_t t[8], h01, h02, h03, h12, h13, h23;
    uint64_t x01 = CryptoMulWide(a[0], a[1], &h01);
    uint64_t x02 = CryptoMulWide(a[0], a[2], &h02);
    uint64_t x03 = CryptoMulWide(a[0], a[3], &h03);
    uint64_t x12 = CryptoMulWide(a[1], a[2], &h12);
    uint64_t x13 = CryptoMulWide(a[1], a[3], &h13);
    uint64_t x23 = CryptoMulWide(a[2], a[3], &h23);
    /* cross sum in words 1..6 */
    uint64_t s1 = x01, s2, s3, s4, s5, s6;
    uint8_t c = CryptoAddCarry(0, h01, x02, &s2);
    c = CryptoAddCarry(c, h02, x03, &s3);
    c = CryptoAddCarry(c, h03, x13, &s4);
    c = CryptoAddCarry(c, h13, x23, &s5);
    s6 = h23 + c;
    c = CryptoAddCarry(0, s3, x12, &s3);
    c = CryptoAddCarry(c, s4, h12, &s4);
    c = CryptoAddCarry(c, s5, 0, &s5);
    s6 += c;
    /* doubled */
    uint64_t s7 = s6 >> 63;
    /* Shifts from the top word down, since each word takes its new low bit from the word below,
       which must not have moved yet. */
    s6 = (s6 << 1) | (s5 >> 63);
    s5 = (s5 << 1) | (s4 >> 63);
    s4 = (s4 << 1) | (s3 >> 63);
    s3 = (s3 << 1) | (s2 >> 63);
    s2 = (s2 << 1) | (s1 >> 63);
    s1 = s1 << 1;
    uint64_t d0h, d1h, d2h, d3h;
    uint64_t d0 = CryptoMulWide(a[0], a[0], &d0h);
    uint64_t d1 = CryptoMulWide(a[1], a[1], &d1h);
    uint64_t d2 = CryptoMulWide(a[2], a[2], &d2h);
    uint64_t d3 = CryptoMulWide(a[3], a[3], &d3h);
    t[0] = d0;
    c = CryptoAddCarry(0, s1, d0h, &t[1]);
    c = CryptoAddCarry(c, s2, d1, &t[2]);
    c = CryptoAddCarry(c, s3, d1h, &t[3]);
    c = CryptoAddCarry(c, s4, d2, &t[4]);
    c = CryptoAddCarry(c, s5, d2h, &t[5]);
    c = CryptoAddCarry(c, s6, d3, &t[6]);
    /* No carry can leave the top word, as the square of a four-word number fits eight words. */
    CryptoAddCarry(c, s7, d3h, &t[7]);
    P256Reduce(r, t);
}

/* The P-256 prime as constants, so that the four-limb additions fold it into their instructions. */
static const uint64_t P256Prime[4] = {0xffffffffffffffffu, 0x00000000ffffffffu, 0, 0xffffffff00000001u};

/* The fixed-size point functions pass n as a literal 4 or 6, so this test folds away when inlined.
   Four limbs means the P-256 prime whatever w holds, so n must equal w->limbs and products modulo
   the group order have to use NistMontMul instead. */
static inline __attribute__((always_inline)) void FeMul(const CryptoNistWorkT* w, const int n, uint64_t* r,
                                                        const uint64_t* a, const uint64_t* b) {
    if (n == 4) {
        P256MontMul(r, a, b);
    } else {
        NistMontMulN(r, a, b, w->p, w->pInverse, n);
    }
}

static inline __attribute__((always_inline)) void FeSqr(const CryptoNistWorkT* w, const int n, uint64_t* r,
                                                        const uint64_t* a) {
    if (n == 4) {
        P256MontSqr(r, a);
    } else {
        NistMontMulN(r, a, a, w->p, w->pInverse, n);
    }
}

/* a and b are below p, so the sum is below 2p and one subtraction is enough. With 7 in place of p,
   5 + 4 = 9 becomes 2, while 2 + 3 = 5 borrows and stays 5. */
static inline __attribute__((always_inline)) void FeAdd(const CryptoNistWorkT* w, const int n, uint64_t* r,
                                                        const uint64_t* a, const uint64_t* b) {
    const uint64_t* p = n == 4 ? P256Prime : w->p;
    uint64_t sum[CRYPTO_NIST_MAX_LIMBS], diff[CRYPTO_NIST_MAX_LIMBS];
    uint8_t carry = 0, borrow = 0;
    for (int i = 0; i < n; i += 1) {
        carry = CryptoAddCarry(carry, a[i], b[i], &sum[i]);
    }
    for (int i = 0; i < n; i += 1) {
        borrow = CryptoSubBorrow(borrow, sum[i], p[i], &diff[i]);
    }
    /* The sum is kept when subtracting p borrowed and the addition did not carry. A carry means
       the true sum is past the top word and so above p; the borrow then just cancels that carry. */
    uint64_t keep = (uint64_t)0 - (borrow & (carry ^ 1));
    for (int i = 0; i < n; i += 1) {
        r[i] = (sum[i] & keep) | (diff[i] & ~keep);
    }
}

/* A borrow means a < b; p is then added back by mask, and the carry of that addition cancels the
   borrow. With 7 in place of p, 2 - 5 gives -3 + 7 = 4. For a = b the result is 0 and not p, so
   values stay fully reduced. */
static inline __attribute__((always_inline)) void FeSub(const CryptoNistWorkT* w, const int n, uint64_t* r,
                                                        const uint64_t* a, const uint64_t* b) {
    const uint64_t* p = n == 4 ? P256Prime : w->p;
    uint64_t diff[CRYPTO_NIST_MAX_LIMBS];
    uint8_t borrow = 0, carry = 0;
    for (int i = 0; i < n; i += 1) {
        borrow = CryptoSubBorrow(borrow, a[i], b[i], &diff[i]);
    }
    uint64_t mask = (uint64_t)0 - borrow;
    for (int i = 0; i < n; i += 1) {
        carry = CryptoAddCarry(carry, diff[i], p[i] & mask, &r[i]);
    }
}

/* Field values are kept below p, so zero has a single form, all words 0, which is also its
   Montgomery form. The additions for secret scalars use FeZeroMask instead, which yields a mask
   rather than a truth value to branch on. */
static inline __attribute__((always_inline)) int FeIsZero(const CryptoNistWorkT* w, const int n,
                                                          const uint64_t* a) {
    (void)w;
    uint64_t any = 0;
    for (int i = 0; i < n; i += 1) {
        any |= a[i];
    }
    return any == 0;
}

/* Both values must be below p and in the same form, both Montgomery or both plain, because equal
   residues are recognised by equal words. */
static inline __attribute__((always_inline)) int FeEqual(const CryptoNistWorkT* w, const int n,
                                                         const uint64_t* a, const uint64_t* b) {
    (void)w;
    uint64_t any = 0;
    for (int i = 0; i < n; i += 1) {
        any |= a[i] ^ b[i];
    }
    return any == 0;
}

/* r = a^e in Montgomery form, e given as words; fixed 4-bit windows. */
static void NistMontPow(int limbs, uint64_t* r, const uint64_t* a, const uint64_t* e, const uint64_t* m,
                        uint64_t inv, const uint64_t* one) {
    /* table[i] is a^i, with table[0] the Montgomery 1, so a zero window still costs one product.
       Entries are picked by direct index, so e must be public; CryptoNistInverseModN passes n - 2.
       r needs room for CRYPTO_NIST_MAX_LIMBS words, as the whole array is copied back. */
    uint64_t table[16][CRYPTO_NIST_MAX_LIMBS];
    memcpy(table[0], one, sizeof(table[0]));
    memcpy(table[1], a, sizeof(table[1]));
    for (int i = 2; i < 16; i += 1) {
        NistMontMul(limbs, table[i], table[i - 1], a, m, inv);
    }
    uint64_t acc[CRYPTO_NIST_MAX_LIMBS];
    memcpy(acc, one, sizeof(acc));
    for (int bit = limbs * 64 - 4; bit >= 0; bit -= 4) {
        for (int s = 0; s < 4; s += 1) {
            NistMontMul(limbs, acc, acc, acc, m, inv);
        }
        /* bit is a multiple of 4, so a window lies within one word: bit 252 reads the top four
           bits of e[3]. */
        uint32_t window = (uint32_t)(e[bit / 64] >> (bit % 64)) & 15;
        NistMontMul(limbs, acc, acc, table[window], m, inv);
    }
    memcpy(r, acc, sizeof(acc));
}

/* Raises a to the power 2^times. times must be at least 1, since the first squaring is
   unconditional; that one also moves the value into r, which is then squared in place. */
static void P256SqrTimes(uint64_t* r, const uint64_t* a, int times) {
    P256MontSqr(r, a);
    for (int i = 1; i < times; i += 1) {
        P256MontSqr(r, r);
    }
}

/* a^(p - 2) for P-256 by a fixed chain of 255 squarings and 12 products over the runs of ones in
   p - 2 = ffffffff 00000001 00000000 00000000 00000000 ffffffff ffffffff fffffffd. */
static void P256Invert(uint64_t* r, const uint64_t* a) {
    /* xk stands for a^(2^k - 1), whose exponent is k ones. Squaring k times appends k zeros to an
       exponent, and multiplying by xk fills them with ones: x6 comes from x3 as 7 * 8 + 7 = 63.
       The sequence of steps does not depend on a. a = 0 yields 0. */
    uint64_t x2[4], x3[4], x6[4], x12[4], x15[4], x30[4], x32[4], t[4];
    P256MontSqr(t, a);
    P256MontMul(x2, t, a);
    P256MontSqr(t, x2);
    P256MontMul(x3, t, a);
    P256SqrTimes(t, x3, 3);
    P256MontMul(x6, t, x3);
    P256SqrTimes(t, x6, 6);
    P256MontMul(x12, t, x6);
    P256SqrTimes(t, x12, 3);
    P256MontMul(x15, t, x3);
    P256SqrTimes(t, x15, 15);
    P256MontMul(x30, t, x15);
    P256SqrTimes(t, x30, 2);
    P256MontMul(x32, t, x2);
    /* From here t collects the exponent from its top word: 32 ones, then 32 squarings and a
       product with a, giving ffffffff 00000001. */
    P256SqrTimes(t, x32, 32);
    P256MontMul(t, t, a);
    /* The three zero words need 96 squarings and no product; the next two rounds of 32 append the
       two words ffffffff. */
    P256SqrTimes(t, t, 96);
    P256SqrTimes(t, t, 32);
    P256MontMul(t, t, x32);
    P256SqrTimes(t, t, 32);
    P256MontMul(t, t, x32);
    /* The last word, fffffffd, is 30 ones followed by 01: (2^30 - 1) * 4 + 1 = 4294967293. */
    P256SqrTimes(t, t, 30);
    P256MontMul(t, t, x30);
    P256SqrTimes(t, t, 2);
    P256MontMul(r, t, a);
}

/* Inverts by Fermat's little theorem: a^(p - 1) = 1 for a nonzero a. Input and output are in
   Montgomery form. Zero maps to zero without an error, which is why PointToAffine deals with Z = 0
   first. The table is indexed by windows of p - 2, a public number. On the six-limb path r must
   hold CRYPTO_NIST_MAX_LIMBS words. */
static void FeInvert(const CryptoNistWorkT* w, uint64_t* r, const uint64_t* a) {
    /* a^(p-2) with fixed 4-bit windows over the field's own product */
    uint64_t exponent[CRYPTO_NIST_MAX_LIMBS];
    uint64_t table[16][CRYPTO_NIST_MAX_LIMBS];
    uint64_t acc[CRYPTO_NIST_MAX_LIMBS];
    int n = w->limbs;
    if (n == 4) {
        P256Invert(r, a);
        return;
    }
    memcpy(exponent, w->p, sizeof(exponent));
    exponent[0] -= 2; /* p is odd and far above 2 */
    memcpy(table[0], w->pOne, sizeof(table[0]));
    memcpy(table[1], a, sizeof(table[1]));
    for (int i = 2; i < 16; i += 1) {
        FeMul(w, n, table[i], table[i - 1], a);
    }
    memcpy(acc, w->pOne, sizeof(acc));
    for (int bit = n * 64 - 4; bit >= 0; bit -= 4) {
        for (int s = 0; s < 4; s += 1) {
            FeSqr(w, n, acc, acc);
        }
        uint32_t window = (uint32_t)(exponent[bit / 64] >> (bit % 64)) & 15;
        FeMul(w, n, acc, acc, table[window]);
    }
    memcpy(r, acc, sizeof(acc));
}

/* Montgomery constants of a modulus: -m^-1 mod 2^64, R^2 mod m and R mod m. */
static void NistMontSetup(int limbs, const uint64_t* m, uint64_t* inv, uint64_t* r2, uint64_t* one) {
    /* R is 2^(64 limbs), so R^2 is a single 1 in word 2 * limbs: word 8, or 2^512, for P-256. The
       remainder by m is the factor with which FeFromNum and the products modulo n enter Montgomery
       form. m must be odd, or it has no inverse modulo 2^64. */
    uint64_t wide[2 * CRYPTO_NIST_MAX_LIMBS + 1];
    memset(wide, 0, sizeof(wide));
    wide[2 * limbs] = 1;
    CryptoWordsDivMod(wide, 2 * limbs + 1, m, limbs, r2, NULL);
    *inv = CryptoWordsMontInverse(m[0]);
    /* CryptoNistCurveLoad passes null for the group order; CryptoNistInverseModN derives the 1 for
       that modulus itself. */
    if (one != NULL) {
        memset(wide, 0, sizeof(wide));
        wide[limbs] = 1;
        CryptoWordsDivMod(wide, limbs + 1, m, limbs, one, NULL);
    }
}

/* The Montgomery product with R^2 gives num R^2 / R = num R mod p. It reads just the low limbs of
   num, so a larger number has to be refused beforehand, as CryptoNistPointOnCurve does. */
static void FeFromNum(const CryptoNistWorkT* w, uint64_t* r, const CryptoNumT* num) {
    NistMontMul(w->limbs, r, num->words, w->pR2, w->p, w->pInverse);
}

/* Multiplying by a plain 1 divides by R: (a R) * 1 / R = a, reduced below p. */
static void FeToNum(const CryptoNistWorkT* w, CryptoNumT* num, const uint64_t* a) {
    uint64_t one[CRYPTO_NIST_MAX_LIMBS] = {1, 0, 0, 0, 0, 0};
    CryptoNumClear(num, w->limbs);
    NistMontMul(w->limbs, num->words, a, one, w->p, w->pInverse);
}

/* Fills the domain numbers and the work record of one curve. The order matters: p and n go into
   work before NistMontSetup derives constants from them, and bMont comes last because FeFromNum
   needs pR2 and pInverse. An unknown curve fails with the outputs left as they were. work is
   cleared, so it must not belong to an unfinished multiplication. */
int32_t CryptoNistCurveLoad(int32_t curve, CryptoNumT* p, CryptoNumT* a, CryptoNumT* b, CryptoNumT* gx,
                            CryptoNumT* gy, CryptoNumT* n, int32_t* fieldSize, CryptoNistWorkT* work) {
    const NistDomainT* domain = NistDomainFind(curve);
    if (domain == NULL) {
        return CRYPTO_ERR_FAILED;
    }
    NistHexImport(p, domain->p);
    NistHexImport(a, domain->a);
    NistHexImport(b, domain->b);
    NistHexImport(gx, domain->gx);
    NistHexImport(gy, domain->gy);
    NistHexImport(n, domain->n);
    *fieldSize = domain->bytes;
    memset(work, 0, sizeof(*work));
    work->curve = curve;
    work->limbs = domain->bytes / 8;
    memcpy(work->p, p->words, sizeof(work->p));
    memcpy(work->n, n->words, sizeof(work->n));
    NistMontSetup(work->limbs, work->p, &work->pInverse, work->pR2, work->pOne);
    NistMontSetup(work->limbs, work->n, &work->nInverse, work->nR2, NULL);
    FeFromNum(work, work->bMont, b);
    return 0;
}

/* Draws a scalar in [1, n - 1] as (random mod (n - 1)) + 1, so neither 0 nor n can come out. With
   7 for n, 20 mod 6 = 2 gives 3. P-256 draws 32 + 16 = 48 bytes; the length test refuses a
   fieldSize that would overrun the buffer. */
int32_t CryptoNistNewKey(const CryptoNumT* n, int32_t fieldSize, CryptoNumT* scalar) {
    uint8_t random[CRYPTO_P384_BYTES + NIST_KEY_EXTRA_BYTES];
    int32_t length = fieldSize + NIST_KEY_EXTRA_BYTES;
    if (length > (int32_t)sizeof(random) || CryptoRandGet(random, length) < 0) {
        return CRYPTO_ERR_FAILED;
    }
    CryptoNumT wide, nMinus1;
    CryptoNumImport(&wide, random, length);
    CryptoNumCopy(&nMinus1, n);
    CryptoNumDecrement(&nMinus1);
    CryptoNumDivMod(&wide, &nMinus1, scalar, NULL);
    CryptoNumIncrement(scalar);
    memset(random, 0, sizeof(random));
    memset(&wide, 0, sizeof(wide));
    return 0;
}

/* Returns 1 when both coordinates are below p and satisfy the curve equation, else 0. The range
   check comes first because the field conversion reads a fixed number of words and reduces modulo
   p, so x and x + p would otherwise pass as the same point. (0, 0), the affine form of infinity,
   fails since b is not 0. */
int32_t CryptoNistPointOnCurve(const CryptoNistWorkT* w, const CryptoNistPointT* point) {
    int32_t bits = w->limbs * 64;
    if (CryptoNumBitLength(&point->x) > bits || CryptoNumBitLength(&point->y) > bits) {
        return 0;
    }
    CryptoNumT p;
    CryptoNumClear(&p, w->limbs);
    memcpy(p.words, w->p, (size_t)w->limbs * sizeof(uint64_t));
    if (CryptoNumCompare(&point->x, &p) >= 0 || CryptoNumCompare(&point->y, &p) >= 0) {
        return 0;
    }
    /* y^2 = x^3 - 3x + b */
    uint64_t x[CRYPTO_NIST_MAX_LIMBS], y[CRYPTO_NIST_MAX_LIMBS], lhs[CRYPTO_NIST_MAX_LIMBS],
        rhs[CRYPTO_NIST_MAX_LIMBS], t[CRYPTO_NIST_MAX_LIMBS];
    FeFromNum(w, x, &point->x);
    FeFromNum(w, y, &point->y);
    FeSqr(w, w->limbs, lhs, y);
    FeSqr(w, w->limbs, rhs, x);
    FeMul(w, w->limbs, rhs, rhs, x);
    /* 3x is built by two additions, and the coefficient a = -3 then appears as a subtraction. */
    FeAdd(w, w->limbs, t, x, x);
    FeAdd(w, w->limbs, t, t, x);
    FeSub(w, w->limbs, rhs, rhs, t);
    FeAdd(w, w->limbs, rhs, rhs, w->bMont);
    return FeEqual(w, w->limbs, lhs, rhs);
}

/* ---- Jacobian point arithmetic (a = -3) ---- */

static void PointSetInfinity(CryptoNistJacobianT* r) {
    /* Z = 0 marks infinity. Clearing the whole record also gives the upper limbs, which P-256 does
       not use, a defined value. */
    memset(r, 0, sizeof(*r));
}

static inline __attribute__((always_inline)) int PointIsInfinity(const CryptoNistWorkT* w, const int NL,
                                                                 const CryptoNistJacobianT* a) {
    return FeIsZero(w, NL, a->z);
}

static inline __attribute__((always_inline)) void
PointDoubleN(const CryptoNistWorkT* w, const int NL, CryptoNistJacobianT* r, const CryptoNistJacobianT* a) {
    /* delta is Z^2, gamma Y^2 and beta X gamma. alpha is 3X^2 - 3Z^4, which factors into the
       product below because a = -3. Infinity needs no case of its own: with Z = 0, Z3 = Y^2 - Y^2
       - 0 = 0. r may be a, as the last read of a comes before the first write to r. */
    uint64_t delta[CRYPTO_NIST_MAX_LIMBS], gamma[CRYPTO_NIST_MAX_LIMBS], beta[CRYPTO_NIST_MAX_LIMBS],
        alpha[CRYPTO_NIST_MAX_LIMBS], t1[CRYPTO_NIST_MAX_LIMBS], t2[CRYPTO_NIST_MAX_LIMBS];
    FeSqr(w, NL, delta, a->z);
    FeSqr(w, NL, gamma, a->y);
    FeMul(w, NL, beta, a->x, gamma);
    FeSub(w, NL, t1, a->x, delta);
    FeAdd(w, NL, t2, a->x, delta);
    FeMul(w, NL, alpha, t1, t2);
    FeAdd(w, NL, t1, alpha, alpha);
    FeAdd(w, NL, alpha, t1, alpha); /* 3 (x - delta)(x + delta) */
    /* Z3 = (Y + Z)^2 - gamma - delta */
    FeAdd(w, NL, t1, a->y, a->z);
    FeSqr(w, NL, t1, t1);
    FeSub(w, NL, t1, t1, gamma);
    FeSub(w, NL, r->z, t1, delta);
    /* X3 = alpha^2 - 8 beta */
    FeAdd(w, NL, beta, beta, beta);
    FeAdd(w, NL, beta, beta, beta); /* 4 beta */
    FeSqr(w, NL, t1, alpha);
    FeAdd(w, NL, t2, beta, beta);
    FeSub(w, NL, r->x, t1, t2);
    /* Y3 = alpha (4 beta - X3) - 8 gamma^2 */
    FeSub(w, NL, t1, beta, r->x);
    FeMul(w, NL, t1, alpha, t1);
    FeSqr(w, NL, gamma, gamma);
    FeAdd(w, NL, gamma, gamma, gamma);
    FeAdd(w, NL, gamma, gamma, gamma);
    FeAdd(w, NL, gamma, gamma, gamma);
    FeSub(w, NL, r->y, t1, gamma);
}

static inline __attribute__((always_inline)) void PointAddN(const CryptoNistWorkT* w, const int NL,
                                                            CryptoNistJacobianT* r,
                                                            const CryptoNistJacobianT* a,
                                                            const CryptoNistJacobianT* b) {
    /* Infinity does not fit the formula below, where a zero Z would force Z3 to 0 whatever the
       other point is. These shortcuts and the tests on h make the time depend on the points, so
       this version is for public scalars. */
    if (PointIsInfinity(w, NL, a)) {
        *r = *b;
        return;
    }
    if (PointIsInfinity(w, NL, b)) {
        *r = *a;
        return;
    }
    uint64_t z1z1[CRYPTO_NIST_MAX_LIMBS], z2z2[CRYPTO_NIST_MAX_LIMBS], u1[CRYPTO_NIST_MAX_LIMBS],
        u2[CRYPTO_NIST_MAX_LIMBS], s1[CRYPTO_NIST_MAX_LIMBS], s2[CRYPTO_NIST_MAX_LIMBS],
        h[CRYPTO_NIST_MAX_LIMBS], i[CRYPTO_NIST_MAX_LIMBS], j[CRYPTO_NIST_MAX_LIMBS],
        rr[CRYPTO_NIST_MAX_LIMBS], v[CRYPTO_NIST_MAX_LIMBS], t[CRYPTO_NIST_MAX_LIMBS];
    /* Brings both points to a common scale: u1 and u2 are the two x values times Z1^2 Z2^2, s1 and
       s2 the two y values times Z1^3 Z2^3. So h = 0 means equal x, and rr = 0 means equal y. */
    FeSqr(w, NL, z1z1, a->z);
    FeSqr(w, NL, z2z2, b->z);
    FeMul(w, NL, u1, a->x, z2z2);
    FeMul(w, NL, u2, b->x, z1z1);
    FeMul(w, NL, s1, a->y, b->z);
    FeMul(w, NL, s1, s1, z2z2);
    FeMul(w, NL, s2, b->y, a->z);
    FeMul(w, NL, s2, s2, z1z1);
    FeSub(w, NL, h, u2, u1);
    FeSub(w, NL, rr, s2, s1);
    if (FeIsZero(w, NL, h)) {
        if (FeIsZero(w, NL, rr)) {
            /* The same point: the addition formula does not apply. */
            CryptoNistJacobianT copy = *a;
            PointDoubleN(w, NL, r, &copy);
        } else {
            /* Equal x with different y means opposite points, whose sum is infinity. */
            PointSetInfinity(r);
        }
        return;
    }
    /* i is (2h)^2, j is h i, v is u1 i, and rr is doubled. These factors of 2 match the 2 Z1 Z2
       that the squaring of Z1 + Z2 leaves in Z3. */
    FeAdd(w, NL, i, h, h);
    FeSqr(w, NL, i, i);
    FeMul(w, NL, j, h, i);
    FeAdd(w, NL, rr, rr, rr);
    FeMul(w, NL, v, u1, i);
    /* Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H, computed before a or b may be overwritten through r */
    FeAdd(w, NL, t, a->z, b->z);
    FeSqr(w, NL, t, t);
    FeSub(w, NL, t, t, z1z1);
    FeSub(w, NL, t, t, z2z2);
    FeMul(w, NL, r->z, t, h);
    /* X3 = r^2 - J - 2V */
    FeSqr(w, NL, t, rr);
    FeSub(w, NL, t, t, j);
    FeSub(w, NL, t, t, v);
    FeSub(w, NL, r->x, t, v);
    /* Y3 = r (V - X3) - 2 S1 J */
    FeSub(w, NL, t, v, r->x);
    FeMul(w, NL, t, rr, t);
    FeMul(w, NL, s1, s1, j);
    FeAdd(w, NL, s1, s1, s1);
    FeSub(w, NL, r->y, t, s1);
}

/* R = A + (x, y, 1) with an affine second point (x, y in Montgomery form). */
static inline __attribute__((always_inline)) void PointAddAffineN(const CryptoNistWorkT* w, const int NL,
                                                                  CryptoNistJacobianT* r,
                                                                  const CryptoNistJacobianT* a,
                                                                  const uint64_t* x2, const uint64_t* y2) {
    /* With a at infinity the sum is the second point with Z = 1. An affine pair cannot express
       infinity, so callers leave out a zero multiple, as CombSteps does for a public scalar. */
    if (PointIsInfinity(w, NL, a)) {
        memset(r, 0, sizeof(*r));
        memcpy(r->x, x2, (size_t)NL * sizeof(uint64_t));
        memcpy(r->y, y2, (size_t)NL * sizeof(uint64_t));
        memcpy(r->z, w->pOne, sizeof(r->z));
        return;
    }
    uint64_t z1z1[CRYPTO_NIST_MAX_LIMBS] = {0}, u2[CRYPTO_NIST_MAX_LIMBS] = {0},
             s2[CRYPTO_NIST_MAX_LIMBS] = {0}, h[CRYPTO_NIST_MAX_LIMBS] = {0}, hh[CRYPTO_NIST_MAX_LIMBS] = {0},
             i[CRYPTO_NIST_MAX_LIMBS] = {0}, j[CRYPTO_NIST_MAX_LIMBS] = {0}, rr[CRYPTO_NIST_MAX_LIMBS] = {0},
             v[CRYPTO_NIST_MAX_LIMBS] = {0}, t[CRYPTO_NIST_MAX_LIMBS] = {0};
    /* With Z2 = 1, u1 and s1 are simply X1 and Y1, which saves the products that PointAddN spends
       on the second Z. */
    FeSqr(w, NL, z1z1, a->z);
    FeMul(w, NL, u2, x2, z1z1);
    FeMul(w, NL, s2, y2, a->z);
    FeMul(w, NL, s2, s2, z1z1);
    FeSub(w, NL, h, u2, a->x);
    FeSub(w, NL, rr, s2, a->y);
    if (FeIsZero(w, NL, h)) {
        if (FeIsZero(w, NL, rr)) {
            CryptoNistJacobianT copy = *a;
            PointDoubleN(w, NL, r, &copy);
        } else {
            PointSetInfinity(r);
        }
        return;
    }
    /* i = 4 h^2 equals the (2h)^2 of PointAddN, but h^2 is formed separately because Z3 needs it
       too. */
    FeSqr(w, NL, hh, h);
    FeAdd(w, NL, i, hh, hh);
    FeAdd(w, NL, i, i, i);
    FeMul(w, NL, j, h, i);
    FeAdd(w, NL, rr, rr, rr);
    FeMul(w, NL, v, a->x, i);
    /* Z3 = (Z1 + H)^2 - Z1Z1 - HH */
    FeAdd(w, NL, t, a->z, h);
    FeSqr(w, NL, t, t);
    FeSub(w, NL, t, t, z1z1);
    FeSub(w, NL, r->z, t, hh);
    /* Y1 J before Y1 may be overwritten */
    FeMul(w, NL, j, a->y, j);
    FeAdd(w, NL, j, j, j);
    /* X3 = r^2 - J - 2V, with J recomputed from H and I */
    FeMul(w, NL, i, h, i);
    FeSqr(w, NL, t, rr);
    FeSub(w, NL, t, t, i);
    FeSub(w, NL, t, t, v);
    FeSub(w, NL, r->x, t, v);
    /* Y3 = r (V - X3) - 2 Y1 J */
    FeSub(w, NL, t, v, r->x);
    FeMul(w, NL, t, rr, t);
    FeSub(w, NL, r->y, t, j);
}

/* The fixed-base table is used for P-256 alone, so this addition needs no six-limb copy. */
static void PointAddAffine4(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a,
                            const uint64_t* x2, const uint64_t* y2) {
    PointAddAffineN(w, 4, r, a, x2, y2);
}

/* The fixed-size copies make the limb count a constant inside the inlined formulas, so the
   compiler can unroll the loops. PointDouble and PointAdd choose between them at run time. */
static void PointDouble4(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a) {
    PointDoubleN(w, 4, r, a);
}

static void PointDouble6(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a) {
    PointDoubleN(w, 6, r, a);
}

static void PointAdd4(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a,
                      const CryptoNistJacobianT* b) {
    PointAddN(w, 4, r, a, b);
}

static void PointAdd6(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a,
                      const CryptoNistJacobianT* b) {
    PointAddN(w, 6, r, a, b);
}

static void PointDouble(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a) {
    if (w->limbs == 4) {
        PointDouble4(w, r, a);
    } else {
        PointDouble6(w, r, a);
    }
}

/* For public points and scalars, since PointAddN branches on its operands; secret scalars go
   through PointAddCt. r may be a or b. */
static void PointAdd(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a,
                     const CryptoNistJacobianT* b) {
    if (w->limbs == 4) {
        PointAdd4(w, r, a, b);
    } else {
        PointAdd6(w, r, a, b);
    }
}

/* ---- constant-time point additions for secret scalars ---- */

static inline __attribute__((always_inline)) uint64_t FeZeroMask(const int n, const uint64_t* a) {
    /* The same test as FeIsZero, but the answer is a mask, all ones for zero, ready for
       PointSelect. */
    uint64_t any = 0;
    for (int i = 0; i < n; i += 1) {
        any |= a[i];
    }
    return CryptoEqMask64(any, 0);
}

/* mask must be all ones, which takes a, or zero, which takes b; both are read either way. r may be
   a or b. Just the low NL limbs are written, so the callers clear a new record first to keep its
   upper limbs defined. */
static inline __attribute__((always_inline)) void PointSelect(const int NL, CryptoNistJacobianT* r,
                                                              uint64_t mask, const CryptoNistJacobianT* a,
                                                              const CryptoNistJacobianT* b) {
    for (int i = 0; i < NL; i += 1) {
        r->x[i] = (a->x[i] & mask) | (b->x[i] & ~mask);
        r->y[i] = (a->y[i] & mask) | (b->y[i] & ~mask);
        r->z[i] = (a->z[i] & mask) | (b->z[i] & ~mask);
    }
}

/* r = a + b for any a and b (either may be infinity, they may be equal or opposite): the general sum and the
   two infinity cases are computed and selected by masks; only the equal-point case branches. */
static inline __attribute__((always_inline)) void PointAddCtN(const CryptoNistWorkT* w, const int NL,
                                                              CryptoNistJacobianT* r,
                                                              const CryptoNistJacobianT* a,
                                                              const CryptoNistJacobianT* b) {
    uint64_t z1z1[CRYPTO_NIST_MAX_LIMBS] = {0}, z2z2[CRYPTO_NIST_MAX_LIMBS] = {0},
             u1[CRYPTO_NIST_MAX_LIMBS] = {0}, u2[CRYPTO_NIST_MAX_LIMBS] = {0},
             s1[CRYPTO_NIST_MAX_LIMBS] = {0}, s2[CRYPTO_NIST_MAX_LIMBS] = {0}, h[CRYPTO_NIST_MAX_LIMBS] = {0},
             i[CRYPTO_NIST_MAX_LIMBS] = {0}, j[CRYPTO_NIST_MAX_LIMBS] = {0}, rr[CRYPTO_NIST_MAX_LIMBS] = {0},
             v[CRYPTO_NIST_MAX_LIMBS] = {0}, t[CRYPTO_NIST_MAX_LIMBS] = {0};
    /* The result is built in sum and not in r, since r may be a or b and both are still needed for
       the doubling and the selections at the end. */
    CryptoNistJacobianT sum, twice;
    memset(&sum, 0, sizeof(sum));
    FeSqr(w, NL, z1z1, a->z);
    FeSqr(w, NL, z2z2, b->z);
    FeMul(w, NL, u1, a->x, z2z2);
    FeMul(w, NL, u2, b->x, z1z1);
    FeMul(w, NL, s1, a->y, b->z);
    FeMul(w, NL, s1, s1, z2z2);
    FeMul(w, NL, s2, b->y, a->z);
    FeMul(w, NL, s2, s2, z1z1);
    /* For opposite points h is 0, so Z3 = 2 Z1 Z2 h is 0 and the general formula itself yields
       infinity. */
    FeSub(w, NL, h, u2, u1);
    FeSub(w, NL, rr, s2, s1);
    /* same can also hold for infinite operands: when both have Z = 0, u1, u2, s1 and s2 all
       vanish. That is why the infinity masks are taken out of equal below. */
    const uint64_t same = FeZeroMask(NL, h) & FeZeroMask(NL, rr);
    const uint64_t aInfinite = FeZeroMask(NL, a->z);
    const uint64_t bInfinite = FeZeroMask(NL, b->z);
    FeAdd(w, NL, i, h, h);
    FeSqr(w, NL, i, i);
    FeMul(w, NL, j, h, i);
    FeAdd(w, NL, rr, rr, rr);
    FeMul(w, NL, v, u1, i);
    FeAdd(w, NL, t, a->z, b->z);
    FeSqr(w, NL, t, t);
    FeSub(w, NL, t, t, z1z1);
    FeSub(w, NL, t, t, z2z2);
    FeMul(w, NL, sum.z, t, h);
    FeSqr(w, NL, t, rr);
    FeSub(w, NL, t, t, j);
    FeSub(w, NL, t, t, v);
    FeSub(w, NL, sum.x, t, v);
    FeSub(w, NL, t, v, sum.x);
    FeMul(w, NL, t, rr, t);
    FeMul(w, NL, s1, s1, j);
    FeAdd(w, NL, s1, s1, s1);
    FeSub(w, NL, sum.y, t, s1);
    /* Two equal finite points need the doubling formula. A multiplication by a scalar below the group order
       never adds a point to itself (the sum before an addition is a different multiple), so this case is
       treated as public rather than paying a doubling on every addition. */
    uint64_t equal = same & ~aInfinite & ~bInfinite;
    CRYPTO_CT_PUBLIC(&equal, sizeof(equal));
    if (equal) {
        memset(&twice, 0, sizeof(twice));
        PointDoubleN(w, NL, &twice, a);
        PointSelect(NL, &sum, equal, &twice, &sum);
    }
    /* With Z = 0 on one side the formula gives a wrong sum, and the other operand replaces it. If
       both are infinite, the second selection puts in a, which is infinity as well. */
    PointSelect(NL, &sum, aInfinite, b, &sum);
    PointSelect(NL, &sum, bInfinite, a, &sum);
    *r = sum;
}

/* r = a + (x2, y2, 1) for any a, without a branch on the coordinates: the mixed sum (7M + 4S), with the
   point at infinity as a selected by mask. Opposite points need no case of their own: H = 0 makes
   Z3 = (Z1 + H)^2 - Z1Z1 - HH = 0. Equal points take the doubling, a public case as in the general sum. */
static inline __attribute__((always_inline)) void PointAddAffineCtN(const CryptoNistWorkT* w, const int NL,
                                                                    CryptoNistJacobianT* r,
                                                                    const CryptoNistJacobianT* a,
                                                                    const uint64_t* x2, const uint64_t* y2) {
    uint64_t z1z1[CRYPTO_NIST_MAX_LIMBS] = {0}, u2[CRYPTO_NIST_MAX_LIMBS] = {0},
             s2[CRYPTO_NIST_MAX_LIMBS] = {0}, h[CRYPTO_NIST_MAX_LIMBS] = {0}, hh[CRYPTO_NIST_MAX_LIMBS] = {0},
             i[CRYPTO_NIST_MAX_LIMBS] = {0}, j[CRYPTO_NIST_MAX_LIMBS] = {0}, rr[CRYPTO_NIST_MAX_LIMBS] = {0},
             v[CRYPTO_NIST_MAX_LIMBS] = {0}, t[CRYPTO_NIST_MAX_LIMBS] = {0}, yj[CRYPTO_NIST_MAX_LIMBS] = {0};
    CryptoNistJacobianT sum, single;
    memset(&sum, 0, sizeof(sum));
    FeSqr(w, NL, z1z1, a->z);
    FeMul(w, NL, u2, x2, z1z1);
    FeMul(w, NL, s2, y2, a->z);
    FeMul(w, NL, s2, s2, z1z1);
    FeSub(w, NL, h, u2, a->x);
    FeSub(w, NL, rr, s2, a->y);
    const uint64_t aInfinite = FeZeroMask(NL, a->z);
    /* An infinite a, as PointSetInfinity leaves it, has X = Y = Z = 0, so h and rr are 0 there
       too. Without ~aInfinite it would be taken for an equal point. */
    uint64_t equal = FeZeroMask(NL, h) & FeZeroMask(NL, rr) & ~aInfinite;
    FeSqr(w, NL, hh, h);
    FeAdd(w, NL, i, hh, hh);
    FeAdd(w, NL, i, i, i);
    FeMul(w, NL, j, h, i);
    FeAdd(w, NL, rr, rr, rr);
    FeMul(w, NL, v, a->x, i);
    FeAdd(w, NL, t, a->z, h);
    FeSqr(w, NL, t, t);
    FeSub(w, NL, t, t, z1z1);
    FeSub(w, NL, sum.z, t, hh);
    /* yj is kept apart from j, so J is still at hand for X3 and needs no second product as in
       PointAddAffineN. */
    FeMul(w, NL, yj, a->y, j);
    FeAdd(w, NL, yj, yj, yj);
    FeSqr(w, NL, t, rr);
    FeSub(w, NL, t, t, j);
    FeSub(w, NL, t, t, v);
    FeSub(w, NL, sum.x, t, v);
    FeSub(w, NL, t, v, sum.x);
    FeMul(w, NL, t, rr, t);
    FeSub(w, NL, sum.y, t, yj);
    CRYPTO_CT_PUBLIC(&equal, sizeof(equal));
    if (equal) {
        CryptoNistJacobianT twice;
        memset(&twice, 0, sizeof(twice));
        PointDoubleN(w, NL, &twice, a);
        PointSelect(NL, &sum, equal, &twice, &sum);
    }
    /* (x2, y2, 1) replaces the sum when a is infinity. It is prepared in either case, so that the
       work stays the same. */
    memset(&single, 0, sizeof(single));
    memcpy(single.x, x2, (size_t)NL * sizeof(uint64_t));
    memcpy(single.y, y2, (size_t)NL * sizeof(uint64_t));
    memcpy(single.z, w->pOne, sizeof(single.z));
    PointSelect(NL, &sum, aInfinite, &single, &sum);
    *r = sum;
}

/* Branches on the limb count, which is public. r may be a or b, because PointAddCtN writes it
   last. */
static void PointAddCt(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a,
                       const CryptoNistJacobianT* b) {
    if (w->limbs == 4) {
        PointAddCtN(w, 4, r, a, b);
    } else {
        PointAddCtN(w, 6, r, a, b);
    }
}

static void PointAddAffineCt4(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a,
                              const uint64_t* x2, const uint64_t* y2) {
    PointAddAffineCtN(w, 4, r, a, x2, y2);
}

static int PointIsInfinityAny(const CryptoNistWorkT* w, const CryptoNistJacobianT* a) {
    return FeIsZero(w, w->limbs, a->z);
}

/* (0, 0) is the affine form of infinity and cannot clash with a real point, as b is not 0. A
   finite point gets Z = 1 in Montgomery form, which is pOne and not the number 1. */
static void PointFromAffine(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistPointT* a) {
    PointSetInfinity(r);
    if (CryptoNumBitLength(&a->x) == 0 && CryptoNumBitLength(&a->y) == 0) {
        return;
    }
    FeFromNum(w, r->x, &a->x);
    FeFromNum(w, r->y, &a->y);
    memcpy(r->z, w->pOne, sizeof(r->z));
}

/* Maps (X, Y, Z) to x = X / Z^2 and y = Y / Z^3 with a single inversion, the costly step. Infinity
   has no inverse of Z, so it leaves early as (0, 0), which PointFromAffine reads back as infinity.
   That one bit of the outcome is declared public, hence the branch. */
static void PointToAffine(const CryptoNistWorkT* w, CryptoNistPointT* r, const CryptoNistJacobianT* a) {
    int infinite = PointIsInfinityAny(w, a);
    CRYPTO_CT_PUBLIC(&infinite, sizeof(infinite));
    if (infinite) {
        CryptoNumClear(&r->x, 1);
        CryptoNumClear(&r->y, 1);
        return;
    }
    uint64_t zinv[CRYPTO_NIST_MAX_LIMBS], zinv2[CRYPTO_NIST_MAX_LIMBS], t[CRYPTO_NIST_MAX_LIMBS];
    FeInvert(w, zinv, a->z);
    FeSqr(w, w->limbs, zinv2, zinv);
    FeMul(w, w->limbs, t, a->x, zinv2);
    FeToNum(w, &r->x, t);
    /* zinv2 turns from Z^-2 into Z^-3 here, after its use for x. */
    FeMul(w, w->limbs, zinv2, zinv2, zinv);
    FeMul(w, w->limbs, t, a->y, zinv2);
    FeToNum(w, &r->y, t);
}

/* ---- stepwise multiplications ---- */

static CryptoNistJacobianT* RunTableAlloc(const CryptoNistRunT* run, int32_t points) {
    /* The table belongs to the run: its address goes through run->table into the caller's state,
       and CryptoNistRunRelease frees it with the same memory group values. A table already there
       must be released first, or its address is lost. On failure null is stored, so a later
       release skips the free. */
    NetLibMemGroupQuery(run->memGroupId, run->memGroupData);
    int32_t size = (int32_t)(points * (int32_t)sizeof(CryptoNistJacobianT));
    CryptoNistJacobianT* table =
        (CryptoNistJacobianT*)NetLibMemAlloc(size, CRYPTO_NIST_MEMTAG, *run->memGroupId, *run->memGroupData);
    if (table != NULL) {
        NetLibMemClear(table, size);
    }
    *run->table = table;
    return table;
}

/* Clears and frees the table and puts the run back to idle, so the next multiplication starts from
   its first step. The size cleared relies on the callers of RunTableAlloc asking for
   CRYPTO_NIST_TABLE_POINTS entries, even where they fill fewer. Without a table it just resets the
   marks. The accumulator is not touched; RunFinish clears it. */
void CryptoNistRunRelease(const CryptoNistRunT* run) {
    if (*run->table != NULL) {
        NetLibMemClear(*run->table, (int32_t)(CRYPTO_NIST_TABLE_POINTS * sizeof(CryptoNistJacobianT)));
        NetLibMemFree(*run->table, CRYPTO_NIST_MEMTAG, *run->memGroupId, *run->memGroupData);
        *run->table = NULL;
    }
    *run->bitIndex = -1;
    run->work->operation = CRYPTO_NIST_OP_NONE;
}

/* The conversion must come first, since it reads the accumulator that the next line clears.
   Afterwards no operation is marked, so a further call with the same arguments begins a new
   multiplication. */
static void RunFinish(const CryptoNistRunT* run, CryptoNistPointT* out) {
    PointToAffine(run->work, out, &run->work->accum);
    PointSetInfinity(&run->work->accum);
    CryptoNistRunRelease(run);
}

/* Secret scalars: fixed 4-bit windows from the top of the group order's width, each doubling the sum four
   times and adding the multiple that a scan of the whole table selects (0 x P is the point at infinity, which
   the constant-time addition absorbs). Neither the work nor the memory touched depends on the scalar. */
#define NIST_FIXED_WINDOW_BITS (4)

/* 256 bits give 64 windows and 384 bits give 96. The count comes from the limb count and not from
   the scalar's length, so leading zero windows are worked through as well. */
static int32_t NistWindowCount(const CryptoNistWorkT* w) {
    return (64 * w->limbs + NIST_FIXED_WINDOW_BITS - 1) / NIST_FIXED_WINDOW_BITS;
}

/* One Horner step: accum becomes 16 accum + digit P. For k = 0x25 the last two windows are 2 and
   5, giving 2P and then 32P + 5P = 37P. */
static void FixedWindowStep(CryptoNistWorkT* w, const CryptoNistJacobianT* table, const CryptoNumT* k,
                            int32_t window) {
    const int32_t bit = window * NIST_FIXED_WINDOW_BITS;
    /* A window does not cross a word, as 4 divides 64: window 17 starts at bit 68 and is read from
       words[1] shifted right by 4. */
    const uint64_t digit = (k->words[bit / 64] >> (bit % 64)) & ((1u << NIST_FIXED_WINDOW_BITS) - 1u);
    CryptoNistJacobianT entry;
    memset(&entry, 0, sizeof(entry));
    /* Goes over all entries and takes in the one whose index equals the digit, so the addresses
       read are the same for any digit. Digit 0 selects entry 0, which is infinity. */
    for (int32_t index = 0; index < CRYPTO_NIST_TABLE_POINTS; index += 1) {
        PointSelect(w->limbs, &entry, CryptoEqMask64((uint64_t)index, digit), &table[index], &entry);
    }
    for (int32_t d = 0; d < NIST_FIXED_WINDOW_BITS; d += 1) {
        PointDouble(w, &w->accum, &w->accum);
    }
    PointAddCt(w, &w->accum, &w->accum, &entry);
}

/* Builds 0 x P, P, 2P, ..., 15P. */
static CryptoNistJacobianT* MultiplesTable(const CryptoNistRunT* run, const CryptoNistPointT* point) {
    /* Entry i is i P, so a window's digit is its index. 2P is made by doubling because P + P would
       fall into the equal-point case of the addition; from 3P on the two operands differ. Null
       means there was no memory. */
    CryptoNistWorkT* w = run->work;
    CryptoNistJacobianT* table = RunTableAlloc(run, CRYPTO_NIST_TABLE_POINTS);
    if (table == NULL) {
        return NULL;
    }
    PointSetInfinity(&table[0]);
    PointFromAffine(w, &table[1], point);
    PointDouble(w, &table[2], &table[1]);
    for (int32_t i = 3; i < CRYPTO_NIST_TABLE_POINTS; i += 1) {
        PointAddCt(w, &table[i], &table[i - 1], &table[1]);
    }
    return table;
}

/* One step of the sliding-window method (public scalars only): a zero bit doubles once, a one bit opens a
   window that ends at the last 1 bit among the next bits; the result is doubled once per window bit and the
   odd multiple added. */
static void WindowStep(CryptoNistWorkT* w, const CryptoNistJacobianT* table, const CryptoNumT* k,
                       int32_t* index) {
    /* index is the highest bit not yet handled. For k = 22, binary 10110, with at = 4, the window
       ends at bit 1: length 4 and value 11, so there are four doublings and entry (11 - 1) / 2 =
       5, which is 11P. The remaining 0 bit doubles that to 22P. */
    int32_t at = *index;
    if (CryptoNumTestBit(k, at) == 0) {
        PointDouble(w, &w->accum, &w->accum);
        *index = at - 1;
        return;
    }
    int32_t length = 1;
    for (int32_t extra = 1; extra < CRYPTO_NIST_WINDOW_BITS && at - extra >= 0; extra += 1) {
        /* A window that ends in a 1 bit has an odd value, which is why a table of odd multiples is
           enough. Zeros behind it are left to later steps. */
        if (CryptoNumTestBit(k, at - extra) != 0) {
            length = extra + 1;
        }
    }
    uint32_t window = 0;
    for (int32_t bit = 0; bit < length; bit += 1) {
        window = (window << 1) | (uint32_t)CryptoNumTestBit(k, at - bit);
        PointDouble(w, &w->accum, &w->accum);
    }
    PointAdd(w, &w->accum, &w->accum, &table[(window - 1) / 2]);
    *index = at - length;
}

/* Builds the odd multiples P, 3P, ..., 31P. */
static CryptoNistJacobianT* OddMultiplesTable(const CryptoNistRunT* run, const CryptoNistPointT* point) {
    /* Entry i is (2i + 1) P, made from the entry before by adding 2P, so WindowStep finds the
       multiple m at (m - 1) / 2. PointAdd branches on its operands, so the point must be public. */
    CryptoNistWorkT* w = run->work;
    CryptoNistJacobianT* table = RunTableAlloc(run, CRYPTO_NIST_TABLE_POINTS);
    if (table == NULL) {
        return NULL;
    }
    CryptoNistJacobianT twice;
    PointFromAffine(w, &table[0], point);
    PointDouble(w, &twice, &table[0]);
    for (int32_t i = 1; i < CRYPTO_NIST_TABLE_POINTS; i += 1) {
        PointAdd(w, &table[i], &table[i - 1], &twice);
    }
    return table;
}

/* Computes k P for a secret k in slices of CRYPTO_NIST_STEPS windows: 1 asks for another call, 0
   means out is filled, -1 that there was no memory. Between calls the progress lives in the
   operation mark, the table, the window index and the accumulator. point is read when the table is
   built; k is read on every call and must stay the same. */
int32_t CryptoNistScalarMul(const CryptoNistRunT* run, const CryptoNumT* k, const CryptoNistPointT* point,
                            CryptoNistPointT* out) {
    CryptoNistWorkT* w = run->work;
    /* Another operation's unfinished progress is dropped here, and this one starts from its top
       window. */
    if (w->operation != CRYPTO_NIST_OP_SINGLE || *run->table == NULL) {
        CryptoNistRunRelease(run);
        if (MultiplesTable(run, point) == NULL) {
            return CRYPTO_ERR_FAILED;
        }
        PointSetInfinity(&w->accum);
        w->operation = CRYPTO_NIST_OP_SINGLE;
        *run->bitIndex = NistWindowCount(w) - 1;
    }
    const CryptoNistJacobianT* table = (const CryptoNistJacobianT*)*run->table;
    int32_t index = *run->bitIndex;
    for (int32_t step = 0; step < CRYPTO_NIST_STEPS && index >= 0; step += 1) {
        FixedWindowStep(w, table, k, index);
        index -= 1;
    }
    *run->bitIndex = index < 0 ? -1 : index;
    if (index >= 0) {
        return 1;
    }
    RunFinish(run, out);
    return 0;
}

/* Signed digit i of the comb: bits 7i - 1 .. 7i + 6 of k read as -64 b6 + (b5..b0) + b-1, so that the
   digits (each in [-64, 64]) sum to k with weights 2^(7i). The bit positions are public; the bits are not, so
   the digit is formed without a branch: its sign as a mask and its size. */
static void CombDigit(const CryptoNumT* k, int32_t digit, uint64_t* negative, uint32_t* size) {
    /* Digit 0 starts at bit -1, taken as 0, hence the left shift. For k = 100, digit 0 reads 200:
       36 + 0 - 64 = -28. Digit 1 starts at bit 6 and reads 1, which is the digit 0 + 1 = 1 with
       weight 128, and 128 - 28 = 100. */
    const int32_t start = digit * CRYPTO_NIST_P256_COMB_BITS - 1;
    uint64_t bits;
    if (start < 0) {
        bits = k->words[0] << 1;
    } else if (start >= 256) {
        bits = 0;
    } else {
        bits = k->words[start / 64] >> (start % 64);
        /* Eight bits are needed, so a start above bit 56 of a word spills into the next word, if
           there is one. Bits from 256 up are not read, so callers send longer scalars another way. */
        if (start % 64 > 56 && start / 64 < 3) {
            bits |= k->words[start / 64 + 1] << (64 - start % 64);
        }
    }
    bits &= 0xff;
    /* b6 counts as -64 here and comes back as the +1 of the next digit, whose weight is 128 times
       as large in units of this one: 128 - 64 = 64. */
    const uint32_t value = (uint32_t)((bits >> 1) & 63) + (uint32_t)(bits & 1) - 64u * (uint32_t)(bits >> 7);
    /* Takes the absolute value without a branch: for -28 the sign word is all ones, the exclusive
       or gives 27, and subtracting all ones adds 1, making 28. */
    const uint32_t sign = 0u - (value >> 31);
    *negative = (uint64_t)0 - (uint64_t)(value >> 31);
    *size = (value ^ sign) - sign;
}

/* Adds up to count digits of the fixed-base comb into target; returns the digits left. For a secret scalar
   every digit reads the whole row, negates the entry by mask and performs one addition, whose result a zero
   digit discards, so that the memory accesses and the work do not depend on the scalar. */
static int32_t CombSteps(CryptoNistWorkT* w, CryptoNistJacobianT* target, const CryptoNumT* k, int32_t count,
                         int32_t secret) {
    /* w->stage is the next digit and lasts across calls. Its table row holds 1, 2, 3 and further
       multiples of 2^(7 stage) G as affine points in Montgomery form, so no doublings are needed
       and a digit of size s uses entry s - 1. */
    static const uint64_t zero[4] = {0, 0, 0, 0};
    while (count > 0 && w->stage < CRYPTO_NIST_P256_COMB_DIGITS) {
        uint64_t negative;
        uint32_t size;
        CombDigit(k, w->stage, &negative, &size);
        if (!secret) {
            /* The row has no entry for 0 times its base, so a zero digit is skipped; for a public
               scalar the time may show that. */
            if (size != 0) {
                const uint64_t(*entry)[4] = CryptoNistP256BaseTable[w->stage][size - 1];
                uint64_t y[4];
                if (negative) {
                    /* -(x, y) is (x, -y), so the table can do with the positive multiples. */
                    FeSub(w, 4, y, zero, entry[1]);
                } else {
                    memcpy(y, entry[1], sizeof(y));
                }
                PointAddAffine4(w, target, target, entry[0], y);
            }
            w->stage += 1;
            count -= 1;
            continue;
        }
        /* x and y stay 0 when size is 0, since entry + 1 starts at 1. The addition below then
           works on (0, 0), which is not a point, and keep throws its result away. */
        uint64_t x[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0}, minusY[4];
        for (uint32_t entry = 0; entry < CRYPTO_NIST_P256_COMB_ENTRIES; entry += 1) {
            const uint64_t mask = CryptoEqMask64(entry + 1u, size);
            for (int limb = 0; limb < 4; limb += 1) {
                x[limb] |= CryptoNistP256BaseTable[w->stage][entry][0][limb] & mask;
                y[limb] |= CryptoNistP256BaseTable[w->stage][entry][1][limb] & mask;
            }
        }
        FeSub(w, 4, minusY, zero, y);
        for (int limb = 0; limb < 4; limb += 1) {
            y[limb] = (minusY[limb] & negative) | (y[limb] & ~negative);
        }
        CryptoNistJacobianT sum;
        /* The sum goes into its own record because a zero digit needs the old target back. */
        PointAddAffineCt4(w, &sum, target, x, y);
        const uint64_t keep = CryptoEqMask64(size, 0);
        for (int limb = 0; limb < 4; limb += 1) {
            target->x[limb] = (target->x[limb] & keep) | (sum.x[limb] & ~keep);
            target->y[limb] = (target->y[limb] & keep) | (sum.y[limb] & ~keep);
            target->z[limb] = (target->z[limb] & keep) | (sum.z[limb] & ~keep);
        }
        w->stage += 1;
        count -= 1;
    }
    return CRYPTO_NIST_P256_COMB_DIGITS - w->stage;
}

/* Computes k G for a secret k, on P-256 by the constant table and without allocating. P-384 and
   scalars stored in more than four words go to the general method. gen is read on that general
   path alone, so it must be the curve's generator for both paths to agree. The return values and
   repeated calls work as in CryptoNistScalarMul. */
int32_t CryptoNistBaseMul(const CryptoNistRunT* run, const CryptoNumT* k, const CryptoNistPointT* gen,
                          CryptoNistPointT* out) {
    CryptoNistWorkT* w = run->work;
    /* the scalar's width is its record's layout, not its value */
    if (w->curve != CRYPTO_CURVE_P256 || k->width > 4) {
        return CryptoNistScalarMul(run, k, gen, out);
    }
    /* The sum starts at a fixed offset point C instead of infinity, so that no addition meets the point at
       infinity (whose shortcut would time the scalar's low zero digits); C is taken off at the end. */
    const uint64_t(*offset)[4] =
        CryptoNistP256BaseTable[CRYPTO_NIST_P256_COMB_DIGITS - 1][CRYPTO_NIST_P256_COMB_ENTRIES - 1];
    /* This path has no allocated table, so the operation mark alone tells a started run from a new
       one. C, the last entry of the last row, is loaded as an affine point with Z = 1. */
    if (w->operation != CRYPTO_NIST_OP_FIXED) {
        CryptoNistRunRelease(run);
        PointSetInfinity(&w->accum);
        memcpy(w->accum.x, offset[0], 4 * sizeof(uint64_t));
        memcpy(w->accum.y, offset[1], 4 * sizeof(uint64_t));
        memcpy(w->accum.z, w->pOne, sizeof(w->accum.z));
        w->operation = CRYPTO_NIST_OP_FIXED;
        w->stage = 0;
    }
    if (CombSteps(w, &w->accum, k, CRYPTO_NIST_STEPS, 1) > 0) {
        return 1;
    }
    CryptoNistJacobianT minusOffset;
    PointSetInfinity(&minusOffset);
    memcpy(minusOffset.x, offset[0], 4 * sizeof(uint64_t));
    FeSub(w, 4, minusOffset.y, minusOffset.z, offset[1]); /* 0 - y */
    /* Z is set after the negation, because the line above uses the still zero Z as its 0. */
    memcpy(minusOffset.z, w->pOne, sizeof(minusOffset.z));
    /* A scalar of 0 leaves just C in the sum, and C - C then comes out as infinity. */
    PointAddCt(w, &w->accum, &w->accum, &minusOffset);
    RunFinish(run, out);
    return 0;
}

/* u1 x G + u2 x Q in steps, the sum left in the accumulator (Jacobian); 1 while working, 0 done, -1 no
   memory. */
static int32_t DoubleMulSteps(const CryptoNistRunT* run, const CryptoNumT* u1, const CryptoNumT* u2,
                              const CryptoNistPointT* gen, const CryptoNistPointT* q) {
    /* accum collects the u2 part, or both parts without the comb; fixed collects the comb's u1
       part. The choice of the comb is made again on each call, so u1, u2 and the curve must not
       change during a run. On 0 the operation is still marked as running: the caller reads accum
       and then releases the run. */
    CryptoNistWorkT* w = run->work;
    /* CombDigit reads 256 bits, so a longer u1 takes the joint method. */
    int32_t comb = w->curve == CRYPTO_CURVE_P256 && CryptoNumBitLength(u1) <= 256;
    if (w->operation != CRYPTO_NIST_OP_DOUBLE || *run->table == NULL) {
        CryptoNistRunRelease(run);
        if (comb) {
            /* u1 x G from the constant comb, u2 x Q by windows, added at the end. */
            if (OddMultiplesTable(run, q) == NULL) {
                return CRYPTO_ERR_FAILED;
            }
            *run->bitIndex = CryptoNumBitLength(u2) - 1;
            PointSetInfinity(&w->fixed);
            w->stage = 0;
        } else {
            CryptoNistJacobianT* table = RunTableAlloc(run, CRYPTO_NIST_TABLE_POINTS);
            if (table == NULL) {
                return CRYPTO_ERR_FAILED;
            }
            /* The joint method needs G, Q and G + Q, so one chain of doublings serves both
               scalars. The longer scalar sets the start; two zero scalars give index -1, and the
               sum stays at infinity. */
            PointFromAffine(w, &table[0], gen);
            PointFromAffine(w, &table[1], q);
            PointAdd(w, &table[2], &table[0], &table[1]);
            int32_t bits1 = CryptoNumBitLength(u1), bits2 = CryptoNumBitLength(u2);
            *run->bitIndex = (bits1 > bits2 ? bits1 : bits2) - 1;
        }
        PointSetInfinity(&w->accum);
        w->operation = CRYPTO_NIST_OP_DOUBLE;
    }
    const CryptoNistJacobianT* table = (const CryptoNistJacobianT*)*run->table;
    int32_t index = *run->bitIndex;
    if (comb) {
        int32_t before = w->stage;
        int32_t left = CombSteps(w, &w->fixed, u1, CRYPTO_NIST_STEPS, 0);
        /* The comb digits done in this call count against the same limit, so one call does at most
           CRYPTO_NIST_STEPS steps of both kinds together. */
        for (int32_t step = w->stage - before; step < CRYPTO_NIST_STEPS && index >= 0; step += 1) {
            WindowStep(w, table, u2, &index);
        }
        *run->bitIndex = index < 0 ? -1 : index;
        /* Either part can finish first. With u2 = 0 the index starts at -1, and the comb alone has
           work left. */
        if (left > 0 || index >= 0) {
            return 1;
        }
        /* The two parts may be equal, opposite or infinite; PointAdd has a case for each. */
        PointAdd(w, &w->accum, &w->accum, &w->fixed);
        PointSetInfinity(&w->fixed);
        return 0;
    }
    for (int32_t step = 0; step < CRYPTO_NIST_STEPS && index >= 0; step += 1, index -= 1) {
        PointDouble(w, &w->accum, &w->accum);
        /* For u1 = 5 and u2 = 3 the picks from bit 2 down are 1, 2 and 3: G, then 2G + Q, then 4G
           + 2Q + (G + Q) = 5G + 3Q. */
        int32_t pick = CryptoNumTestBit(u1, index) | (CryptoNumTestBit(u2, index) << 1);
        if (pick != 0) {
            PointAdd(w, &w->accum, &w->accum, &table[pick - 1]);
        }
    }
    *run->bitIndex = index < 0 ? -1 : index;
    return index >= 0 ? 1 : 0;
}

/* Both scalars must be public, as the steps branch on their bits. A result of 1 or -1 is passed on
   with out untouched. A sum at infinity gives (0, 0) in out and still returns 0. */
int32_t CryptoNistDoubleMul(const CryptoNistRunT* run, const CryptoNumT* u1, const CryptoNumT* u2,
                            const CryptoNistPointT* gen, const CryptoNistPointT* q, CryptoNistPointT* out) {
    int32_t rc = DoubleMulSteps(run, u1, u2, gen, q);
    if (rc != 0) {
        return rc;
    }
    RunFinish(run, out);
    return 0;
}

/* Whether X / Z^2 = c in the field, for c below p, without inverting Z. */
static int JacobianXIs(const CryptoNistWorkT* w, const CryptoNistJacobianT* a, const uint64_t* c) {
    /* Compares c Z^2 with X, which saves the inversion that PointToAffine needs. The point must
       not be infinity: with X = Z = 0 both sides are 0 for any c. */
    CryptoNumT number;
    uint64_t cm[CRYPTO_NIST_MAX_LIMBS] = {0}, zz[CRYPTO_NIST_MAX_LIMBS] = {0}, t[CRYPTO_NIST_MAX_LIMBS] = {0};
    CryptoNumClear(&number, w->limbs);
    memcpy(number.words, c, (size_t)w->limbs * sizeof(uint64_t));
    FeFromNum(w, cm, &number);
    /* The two branches give the field calls a literal limb count. */
    if (w->limbs == 4) {
        FeSqr(w, 4, zz, a->z);
        FeMul(w, 4, t, cm, zz);
        return FeEqual(w, 4, t, a->x);
    }
    FeSqr(w, 6, zz, a->z);
    FeMul(w, 6, t, cm, zz);
    return FeEqual(w, 6, t, a->x);
}

/* Tells whether the x coordinate of u1 G + u2 Q, taken modulo n, equals r, as an ECDSA check
   needs. 1 asks for another call, 0 is a match, and -1 means no match, infinity or no memory. r
   must already be below n. The accumulator and the table are released whether or not r matches. */
int32_t CryptoNistDoubleMulCheckX(const CryptoNistRunT* run, const CryptoNumT* u1, const CryptoNumT* u2,
                                  const CryptoNistPointT* gen, const CryptoNistPointT* q,
                                  const CryptoNumT* r) {
    CryptoNistWorkT* w = run->work;
    int32_t rc = DoubleMulSteps(run, u1, u2, gen, q);
    if (rc != 0) {
        return rc;
    }
    /* x mod n = r with x below p: x is r, or r + n when that is still below p */
    int match = 0;
    if (!PointIsInfinityAny(w, &w->accum)) {
        const int n = w->limbs;
        uint64_t candidate[CRYPTO_NIST_MAX_LIMBS], ignored;
        uint8_t borrow = 0, carry = 0;
        /* A subtraction used as a comparison: a final borrow means r < p, and the differences are
           not needed. */
        for (int i = 0; i < n; i += 1) {
            borrow = CryptoSubBorrow(borrow, r->words[i], w->p[i], &ignored);
        }
        match = borrow && JacobianXIs(w, &w->accum, r->words);
        /* x lies below p but r was reduced modulo n, so x may be r + n. With p = 23 and n = 19, x
           = 20 gives r = 1; 1 does not match, but 1 + 19 = 20 is below 23 and does. */
        for (int i = 0; i < n; i += 1) {
            carry = CryptoAddCarry(carry, r->words[i], w->n[i], &candidate[i]);
        }
        borrow = 0;
        for (int i = 0; i < n; i += 1) {
            borrow = CryptoSubBorrow(borrow, candidate[i], w->p[i], &ignored);
        }
        /* A carry means r + n outgrew the limbs and is above p; candidate then holds a cut-off
           number that must not be compared. */
        if (!match && carry == 0 && borrow) {
            match = JacobianXIs(w, &w->accum, candidate);
        }
    }
    PointSetInfinity(&w->accum);
    CryptoNistRunRelease(run);
    return match ? 0 : CRYPTO_ERR_FAILED;
}

/* ---- arithmetic modulo the group order ---- */

void CryptoNistMulModN(const CryptoNistWorkT* w, const CryptoNumT* a, const CryptoNumT* b, CryptoNumT* out) {
    /* a and b are plain numbers below n, and so is the result: a factor R comes in with nR2 and
       leaves in the second product. out may be a or b, since it is written last. */
    uint64_t am[CRYPTO_NIST_MAX_LIMBS], r[CRYPTO_NIST_MAX_LIMBS];
    /* mont(mont(a, R^2), b) = a b */
    NistMontMul(w->limbs, am, a->words, w->nR2, w->n, w->nInverse);
    NistMontMul(w->limbs, r, am, b->words, w->n, w->nInverse);
    CryptoNumClear(out, w->limbs);
    memcpy(out->words, r, (size_t)w->limbs * sizeof(uint64_t));
    /* The width is the full limb count and not the value's own length, so it tells nothing about a
       secret product. */
    out->width = w->limbs;
}

/* Computes a^(n - 2), the inverse modulo a prime n: with 7 for n, 3^5 = 243 = 5 mod 7, and 3 * 5 =
   15 = 1. The exponent is public and the steps do not depend on a, so a may be secret. Zero gives
   zero without an error. */
void CryptoNistInverseModN(const CryptoNistWorkT* w, const CryptoNumT* a, CryptoNumT* out) {
    uint64_t am[CRYPTO_NIST_MAX_LIMBS], one[CRYPTO_NIST_MAX_LIMBS], r[CRYPTO_NIST_MAX_LIMBS],
        exponent[CRYPTO_NIST_MAX_LIMBS];
    uint64_t plain[CRYPTO_NIST_MAX_LIMBS] = {1, 0, 0, 0, 0, 0};
    NistMontMul(w->limbs, am, a->words, w->nR2, w->n, w->nInverse);
    /* 1 * R^2 / R = R mod n, which is 1 in Montgomery form and the starting value for NistMontPow. */
    NistMontMul(w->limbs, one, plain, w->nR2, w->n, w->nInverse);
    memcpy(exponent, w->n, sizeof(exponent));
    exponent[0] -= 2; /* n is odd and far above 2 */
    NistMontPow(w->limbs, r, am, exponent, w->n, w->nInverse, one);
    NistMontMul(w->limbs, r, r, plain, w->n, w->nInverse);
    CryptoNumClear(out, w->limbs);
    memcpy(out->words, r, (size_t)w->limbs * sizeof(uint64_t));
    out->width = w->limbs;
}

/* a^-1 mod m for a public a in [1, m - 1] and an odd m, by the binary extended algorithm: the work depends
   on a, so only public values (or values masked by a random factor) come here. 0, or -1 when a and m share a
   factor. */
static int NistInverseVartime(uint64_t* out, const uint64_t* a, const uint64_t* m, uint64_t mInverse,
                              const int n) {
    /* Throughout, x1 a = u and x2 a = v modulo m, so once u or v is 1 its factor is the inverse.
       For a = 3, m = 7: v = 7 - 3 = 4 with x2 = 0 - 1 + 7 = 6; dropping two zero bits gives v = 1
       and x2 = (6 + 2 * 7) / 4 = 5, and 3 * 5 = 15 = 1. */
    uint64_t u[CRYPTO_NIST_MAX_LIMBS], v[CRYPTO_NIST_MAX_LIMBS];
    uint64_t x1[CRYPTO_NIST_MAX_LIMBS + 1] = {0}, x2[CRYPTO_NIST_MAX_LIMBS + 1] = {0};
    memcpy(u, a, (size_t)n * sizeof(uint64_t));
    memcpy(v, m, (size_t)n * sizeof(uint64_t));
    x1[0] = 1;
    uint64_t* values[2] = {u, v};
    uint64_t* factors[2] = {x1, x2};
    /* A subtraction leaves one value even, so the next round drops at least one bit. u and v
       together have at most 2 * 64 * CRYPTO_NIST_MAX_LIMBS bits; the limit is twice that. */
    for (int guard = 0; guard < 4 * 64 * CRYPTO_NIST_MAX_LIMBS; guard += 1) {
        uint64_t uHigh = 0, vHigh = 0;
        for (int k = 1; k < n; k += 1) {
            uHigh |= u[k];
            vHigh |= v[k];
        }
        if ((uHigh == 0 && u[0] <= 1) || (vHigh == 0 && v[0] <= 1)) {
            const int uOne = uHigh == 0 && u[0] == 1;
            const int vOne = vHigh == 0 && v[0] == 1;
            /* One value has reached 0 without the other being 1: the other is then the common
               factor of a and m, and there is no inverse. a = 0 ends here at once. */
            if (!uOne && !vOne) {
                return -1;
            }
            memcpy(out, uOne ? x1 : x2, (size_t)n * sizeof(uint64_t));
            return 0;
        }
        for (int side = 0; side < 2; side += 1) {
            uint64_t* value = values[side];
            uint64_t* factor = factors[side];
            /* This loop ends because value is not 0: the test above has already left for 0 and 1. */
            while ((value[0] & 1) == 0) {
                /* value / 2^k for up to 63 trailing zeros at once; factor / 2^k mod m as
                   (factor + t m) / 2^k with t = -factor m^-1 mod 2^k, which stays below m */
                const int shift = value[0] == 0 ? 63 : __builtin_ctzll(value[0]);
                for (int k = 0; k < n; k += 1) {
                    /* shift lies between 1 and 63, so 64 - shift stays below 64, a count that C
                       leaves undefined. If the low word is 0, the value moves down by 63 and the
                       loop comes round again. */
                    value[k] = (value[k] >> shift) | (k + 1 < n ? value[k + 1] << (64 - shift) : 0);
                }
                const uint64_t t = (factor[0] * mInverse) & (((uint64_t)1 << shift) - 1);
                uint64_t hi = 0;
                uint8_t carry = 0;
                for (int k = 0; k < n; k += 1) {
                    uint64_t carried = hi;
                    uint64_t lo = CryptoMulWide(t, m[k], &hi);
                    hi += CryptoAddCarry(0, lo, carried, &lo);
                    carry = CryptoAddCarry(carry, factor[k], lo, &factor[k]);
                }
                /* factor + t m is below 2^shift m, so the quotient is below m. The spare word
                   factor[n] holds the part beyond n words until the shift brings it down. */
                factor[n] = hi + carry;
                for (int k = 0; k < n; k += 1) {
                    factor[k] = (factor[k] >> shift) | (factor[k + 1] << (64 - shift));
                }
                factor[n] = 0;
            }
        }
        uint64_t diff[CRYPTO_NIST_MAX_LIMBS];
        uint8_t borrow = 0;
        for (int k = 0; k < n; k += 1) {
            borrow = CryptoSubBorrow(borrow, u[k], v[k], &diff[k]);
        }
        /* Both values are odd here, so their difference is even. Replacing the larger one keeps
           both from going negative; if they are equal, u becomes 0 and the next round leaves. */
        uint64_t* big = borrow == 0 ? u : v;
        uint64_t* small = borrow == 0 ? v : u;
        uint64_t* xBig = borrow == 0 ? x1 : x2;
        uint64_t* xSmall = borrow == 0 ? x2 : x1;
        borrow = 0;
        for (int k = 0; k < n; k += 1) {
            borrow = CryptoSubBorrow(borrow, big[k], small[k], &big[k]);
        }
        /* xBig - xSmall mod m, both below m */
        borrow = 0;
        for (int k = 0; k < n; k += 1) {
            borrow = CryptoSubBorrow(borrow, xBig[k], xSmall[k], &xBig[k]);
        }
        /* A borrow means the factor went below zero; adding m once brings it back into [0, m - 1]. */
        uint64_t back = (uint64_t)0 - borrow;
        uint8_t c = 0;
        for (int k = 0; k < n; k += 1) {
            c = CryptoAddCarry(c, xBig[k], m[k] & back, &xBig[k]);
        }
    }
    return -1;
}

/* a must be below n. On failure, as for a = 0, out is set to 0, so the return value has to be
   checked. */
int32_t CryptoNistInverseModNPublic(const CryptoNistWorkT* w, const CryptoNumT* a, CryptoNumT* out) {
    uint64_t r[CRYPTO_NIST_MAX_LIMBS] = {0};
    int rc = w->limbs == 4 ? NistInverseVartime(r, a->words, w->n, w->nInverse, 4)
                           : NistInverseVartime(r, a->words, w->n, w->nInverse, 6);
    CryptoNumClear(out, w->limbs);
    memcpy(out->words, r, (size_t)w->limbs * sizeof(uint64_t));
    out->width = w->limbs;
    return rc == 0 ? 0 : CRYPTO_ERR_FAILED;
}

/* With 7 for n, a = 3 and b = 4, the masked value is 12 = 5, its inverse is 3, and 3 * 4 = 12 = 5
   is the inverse of a. Fails when no b can be drawn, or when a is 0 and the product is therefore 0
   too. */
int32_t CryptoNistInverseModNBlinded(const CryptoNistWorkT* w, const CryptoNumT* a, CryptoNumT* out) {
    /* a^-1 = b (a b)^-1 for a random b in [1, n - 1]: a b is uniform whatever a is, so its inversion may
       take a time that depends on it. */
    CryptoNumT n, b, masked, inverse;
    CryptoNumClear(&n, w->limbs);
    memcpy(n.words, w->n, (size_t)w->limbs * sizeof(uint64_t));
    n.width = CryptoWordsTrim(n.words, w->limbs);
    if (CryptoNistNewKey(&n, w->limbs * 8, &b) < 0) {
        return CRYPTO_ERR_FAILED;
    }
    CryptoNistMulModN(w, a, &b, &masked);
    /* Marks the product as public, so that the check build accepts the branches the inversion
       takes on it. */
    CRYPTO_CT_PUBLIC(&masked, sizeof(masked));
    int32_t rc = CryptoNistInverseModNPublic(w, &masked, &inverse);
    CryptoNistMulModN(w, &inverse, &b, out);
    /* b together with masked or its inverse gives a back, so all three are wiped. */
    CryptoWipe(&b, sizeof(b));
    CryptoWipe(&masked, sizeof(masked));
    CryptoWipe(&inverse, sizeof(inverse));
    return rc;
}

/* ---- key exchange ---- */

static CryptoNistRunT DhRun(CryptoNistDhT* state) {
    /* The run is a set of pointers into state, rebuilt on each call. All progress lives in state
       itself, so nothing is lost when the run goes out of scope. */
    CryptoNistRunT run = {&state->work, &state->table, &state->memGroupId, &state->memGroupData,
                          &state->bitIndex};
    return run;
}

/* Loads the curve and draws a new private scalar. Earlier contents are simply overwritten, so a
   state with an unfinished multiplication needs CryptoNistReleaseDh first, or its table is lost.
   If either step fails, state is left with a limb count of 0, which CryptoNistPublic and
   CryptoNistSecret refuse. */
int32_t CryptoNistInitDh(CryptoNistDhT* state, int32_t curve) {
    memset(state, 0, sizeof(*state));
    state->bitIndex = -1;
    if (CryptoNistCurveLoad(curve, &state->p, &state->a, &state->b, &state->gx, &state->gy, &state->n,
                            &state->fieldSize, &state->work) < 0) {
        return CRYPTO_ERR_FAILED;
    }
    if (CryptoNistNewKey(&state->n, state->fieldSize, &state->scalar) < 0) {
        memset(state, 0, sizeof(*state));
        state->bitIndex = -1;
        return CRYPTO_ERR_FAILED;
    }
    return 0;
}

/* point null: the generator. */
/* Whether a scalar is set is public; the scalar is not. */
static int NistNoScalar(const CryptoNumT* scalar) {
    /* Reads all words of the record whatever its width says, so the time does not depend on the
       scalar. */
    uint64_t none = CryptoWordsZeroMask(scalar->words, CRYPTO_NUM_MAXWORDS);
    CRYPTO_CT_PUBLIC(&none, sizeof(none));
    return none != 0;
}

/* Runs one slice of a multiplication by the private scalar. elapsedUsec adds up the slices and
   restarts when no operation is marked. output is written after the last slice and for a finite
   result; it may be null, as the point also stays in state->result for CryptoNistPointExport. */
static int32_t DhRunMul(CryptoNistDhT* state, const CryptoNistPointT* point, CryptoNistPointT* output,
                        uint32_t* usec) {
    uint64_t started = NetLibTickUsec();
    CryptoNistRunT run = DhRun(state);
    if (state->work.operation == CRYPTO_NIST_OP_NONE) {
        state->elapsedUsec = 0;
    }
    int32_t rc;
    if (point == NULL) {
        CryptoNistPointT generator;
        CryptoNumCopy(&generator.x, &state->gx);
        CryptoNumCopy(&generator.y, &state->gy);
        rc = CryptoNistBaseMul(&run, &state->scalar, &generator, &state->result);
    } else {
        rc = CryptoNistScalarMul(&run, &state->scalar, point, &state->result);
    }
    state->elapsedUsec += (uint32_t)(NetLibTickUsec() - started);
    if (usec != NULL) {
        *usec = state->elapsedUsec;
    }
    if (rc == 0) {
        /* infinity (0, 0) means no shared secret; that outcome is public */
        uint64_t infinite = CryptoWordsZeroMask(state->result.x.words, CRYPTO_NUM_MAXWORDS) &
                            CryptoWordsZeroMask(state->result.y.words, CRYPTO_NUM_MAXWORDS);
        CRYPTO_CT_PUBLIC(&infinite, sizeof(infinite));
        if (infinite) {
            return CRYPTO_ERR_FAILED;
        }
        if (output != NULL) {
            *output = state->result;
        }
    }
    return rc;
}

/* Multiplies the generator by the private scalar; call it again while it returns 1. A state
   without a loaded curve or scalar is refused. The public key and the shared secret use the same
   accumulator, table and index, so one has to be finished before the other is begun. */
int32_t CryptoNistPublic(CryptoNistDhT* state, CryptoNistPointT* output, uint32_t* usec) {
    if (state->work.limbs == 0 || NistNoScalar(&state->scalar)) {
        return CRYPTO_ERR_FAILED;
    }
    return DhRunMul(state, NULL, output, usec);
}

/* Multiplies the peer's point by the private scalar; 1 asks for another call with the same peer.
   The curve test runs while no operation is marked, which is before the first slice; later slices
   work from the table built then. */
int32_t CryptoNistSecret(CryptoNistDhT* state, const CryptoNistPointT* peer, CryptoNistPointT* output,
                         uint32_t* usec) {
    if (state->work.limbs == 0 || NistNoScalar(&state->scalar) || peer == NULL) {
        return CRYPTO_ERR_FAILED;
    }
    /* A point off the curve would leak the private scalar through a weaker group. */
    if (state->work.operation == CRYPTO_NIST_OP_NONE && !CryptoNistPointOnCurve(&state->work, peer)) {
        return CRYPTO_ERR_FAILED;
    }
    return DhRunMul(state, peer, output, usec);
}

/* Reads a marker byte followed by x and y of equal length. The length decides the curve: 65 bytes
   are two halves of 32 for P-256, 97 two halves of 48 for P-384. The coordinates are cleared
   first, so a refused input leaves (0, 0) and not a half-read point. */
int32_t CryptoNistPointImport(CryptoNistPointT* point, const uint8_t* bytes, int32_t length) {
    CryptoNumClear(&point->x, 1);
    CryptoNumClear(&point->y, 1);
    if (bytes == NULL || length < 3 || bytes[0] != CRYPTO_NIST_POINT_UNCOMPRESSED || (length - 1) % 2 != 0) {
        return CRYPTO_ERR_FAILED;
    }
    int32_t half = (length - 1) / 2;
    if (half > CRYPTO_NUM_MAXBYTES) {
        return CRYPTO_ERR_FAILED;
    }
    CryptoNumImport(&point->x, bytes + 1, half);
    CryptoNumImport(&point->y, bytes + 1 + half, half);
    int32_t curve =
        half == CRYPTO_P256_BYTES ? CRYPTO_CURVE_P256 : (half == CRYPTO_P384_BYTES ? CRYPTO_CURVE_P384 : 0);
    if (curve != 0) {
        CryptoNumT p, a, b, gx, gy, n;
        int32_t fieldSize;
        CryptoNistWorkT work;
        /* The constants are loaded afresh because an import has no state to take them from. curve
           is one of the two in NistDomains here, so the load finds its row. */
        CryptoNistCurveLoad(curve, &p, &a, &b, &gx, &gy, &n, &fieldSize, &work);
        if (!CryptoNistPointOnCurve(&work, point)) {
            CryptoNumClear(&point->x, 1);
            CryptoNumClear(&point->y, 1);
            return CRYPTO_ERR_FAILED;
        }
    }
    return 0;
}

/* Writes x alone, 32 or 48 bytes, or the marker with x and y, 65 or 97 bytes, and returns the
   length. TLS 1.3 uses the x form as the shared secret. A null point stands for the last result in
   state. The room is checked before anything is written, and a state without a curve has field
   size 0 and fails. */
int32_t CryptoNistPointExport(CryptoNistDhT* state, const CryptoNistPointT* point, int32_t xOnly,
                              uint8_t* output, int32_t outputLength) {
    int32_t size = state->fieldSize;
    if (size <= 0 || output == NULL) {
        return CRYPTO_ERR_FAILED;
    }
    const CryptoNistPointT* value = point != NULL ? point : &state->result;
    int32_t needed = xOnly ? size : 2 * size + 1;
    if (outputLength < needed) {
        return CRYPTO_ERR_FAILED;
    }
    if (xOnly) {
        CryptoNumExport(&value->x, output, size);
        return size;
    }
    output[0] = CRYPTO_NIST_POINT_UNCOMPRESSED;
    CryptoNumExport(&value->x, output + 1, size);
    CryptoNumExport(&value->y, output + 1 + size, size);
    return needed;
}

/* Drops an unfinished multiplication and its table; the next call then starts from the first step.
   The curve constants and the private scalar stay in state. */
void CryptoNistReleaseDh(CryptoNistDhT* state) {
    CryptoNistRunT run = DhRun(state);
    CryptoNistRunRelease(&run);
}
