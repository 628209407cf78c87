/* P-256 and P-384: Montgomery field arithmetic, Jacobian points, stepwise multiplications and ECDH. */
#include <string.h>

#include "netsdk/crypto/nist_internal.h"

#include "netsdk/crypto/cryptoutil.h"
#include "netsdk/crypto/ctcheck.h"
#include "netsdk/platform/cryptrand.h"
#include "netsdk/platform/netlib.h"

typedef unsigned __int128 NistWideT;

/* Random bytes beyond the field size make the reduction modulo n - 1 unbiased in practice. */
#define NIST_KEY_EXTRA_BYTES (16)
#define NIST_DOUBLE_TABLE_POINTS (3)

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

static const NistDomainT* NistDomainFind(int32_t curve) {
    for (size_t i = 0; i < sizeof(NistDomains) / sizeof(NistDomains[0]); i += 1) {
        if (NistDomains[i].curve == curve) {
            return &NistDomains[i];
        }
    }
    return NULL;
}

static void NistHexImport(CryptoNumT* num, const char* hex) {
    uint8_t bytes[CRYPTO_P384_BYTES];
    int32_t length = (int32_t)(strlen(hex) / 2);
    for (int32_t i = 0; i < length; i += 1) {
        uint8_t value = 0;
        for (int32_t j = 0; j < 2; j += 1) {
            char c = hex[2 * i + j];
            value = (uint8_t)(value << 4);
            value |= (uint8_t)(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        bytes[i] = value;
    }
    CryptoNumImport(num, bytes, length);
}

/* ---- Montgomery field arithmetic with the limb count fixed at compile time ---- */

static inline __attribute__((always_inline)) void NistMontMulN(uint64_t* r, const uint64_t* a,
                                                               const uint64_t* b, const uint64_t* m,
                                                               uint64_t inv, const int n) {
    uint64_t t[CRYPTO_NIST_MAX_LIMBS + 2];
    for (int i = 0; i < n + 2; i += 1) {
        t[i] = 0;
    }
    for (int i = 0; i < n; i += 1) {
        uint64_t carry = 0;
        for (int j = 0; j < n; j += 1) {
            NistWideT sum = (NistWideT)a[j] * b[i] + t[j] + carry;
            t[j] = (uint64_t)sum;
            carry = (uint64_t)(sum >> 64);
        }
        NistWideT top = (NistWideT)t[n] + carry;
        t[n] = (uint64_t)top;
        t[n + 1] = (uint64_t)(top >> 64);
        uint64_t q = t[0] * inv;
        NistWideT sum = (NistWideT)q * m[0] + t[0];
        carry = (uint64_t)(sum >> 64);
        for (int j = 1; j < n; j += 1) {
            sum = (NistWideT)q * m[j] + t[j] + carry;
            t[j - 1] = (uint64_t)sum;
            carry = (uint64_t)(sum >> 64);
        }
        sum = (NistWideT)t[n] + carry;
        t[n - 1] = (uint64_t)sum;
        t[n] = t[n + 1] + (uint64_t)(sum >> 64);
    }
    uint64_t diff[CRYPTO_NIST_MAX_LIMBS];
    uint64_t borrow = 0;
    for (int i = 0; i < n; i += 1) {
        NistWideT d = (NistWideT)t[i] - m[i] - borrow;
        diff[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
    uint64_t keep = (uint64_t)0 - (borrow & (t[n] ^ 1));
    for (int i = 0; i < n; i += 1) {
        r[i] = (t[i] & keep) | (diff[i] & ~keep);
    }
}

static void NistMontMul4(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t inv) {
    NistMontMulN(r, a, b, m, inv, 4);
}

static void NistMontMul6(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t inv) {
    NistMontMulN(r, a, b, m, inv, 6);
}

static inline void NistMontMul(int limbs, uint64_t* r, const uint64_t* a, const uint64_t* b,
                               const uint64_t* m, uint64_t inv) {
    if (limbs == 4) {
        NistMontMul4(r, a, b, m, inv);
    } else {
        NistMontMul6(r, a, b, m, inv);
    }
}

/* P-256 field product: p = 2^256 - 2^224 + 2^192 + 2^96 - 1 and -p^-1 = 1 mod 2^64, so each Montgomery
   round adds q 2^96 and q (2^64 - 2^32 + 1) 2^192 instead of a full multiple of p. */
static inline __attribute__((always_inline)) void P256MontMul(uint64_t* r, const uint64_t* a,
                                                              const uint64_t* b) {
    const uint64_t p1 = 0x00000000ffffffffu, p3 = 0xffffffff00000001u;
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5;
    for (int i = 0; i < 4; i += 1) {
        uint64_t bi = b[i];
        NistWideT x = (NistWideT)a[0] * bi + t0;
        t0 = (uint64_t)x;
        x = (NistWideT)a[1] * bi + t1 + (uint64_t)(x >> 64);
        t1 = (uint64_t)x;
        x = (NistWideT)a[2] * bi + t2 + (uint64_t)(x >> 64);
        t2 = (uint64_t)x;
        x = (NistWideT)a[3] * bi + t3 + (uint64_t)(x >> 64);
        t3 = (uint64_t)x;
        x = (NistWideT)t4 + (uint64_t)(x >> 64);
        t4 = (uint64_t)x;
        t5 = (uint64_t)(x >> 64);
        /* (t + q p) / 2^64 with q = t0: the low word cancels. */
        uint64_t q = t0;
        x = (NistWideT)t1 + (q << 32);
        t0 = (uint64_t)x;
        x = (NistWideT)t2 + (q >> 32) + (uint64_t)(x >> 64);
        t1 = (uint64_t)x;
        NistWideT m = (NistWideT)q * p3;
        x = (NistWideT)t3 + (uint64_t)m + (uint64_t)(x >> 64);
        t2 = (uint64_t)x;
        x = (NistWideT)t4 + (uint64_t)(m >> 64) + (uint64_t)(x >> 64);
        t3 = (uint64_t)x;
        t4 = t5 + (uint64_t)(x >> 64);
    }
    /* t < 2p: subtract p once when t >= p. */
    NistWideT d = (NistWideT)t0 - 0xffffffffffffffffu;
    uint64_t d0 = (uint64_t)d;
    d = (NistWideT)t1 - p1 - ((uint64_t)(d >> 64) & 1);
    uint64_t d1 = (uint64_t)d;
    d = (NistWideT)t2 - ((uint64_t)(d >> 64) & 1);
    uint64_t d2 = (uint64_t)d;
    d = (NistWideT)t3 - p3 - ((uint64_t)(d >> 64) & 1);
    uint64_t d3 = (uint64_t)d;
    uint64_t borrow = (uint64_t)(d >> 64) & 1;
    uint64_t keep = (uint64_t)0 - (borrow & (t4 ^ 1));
    r[0] = (t0 & keep) | (d0 & ~keep);
    r[1] = (t1 & keep) | (d1 & ~keep);
    r[2] = (t2 & keep) | (d2 & ~keep);
    r[3] = (t3 & keep) | (d3 & ~keep);
}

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
        P256MontMul(r, a, a);
    } else {
        NistMontMulN(r, a, a, w->p, w->pInverse, n);
    }
}

static inline __attribute__((always_inline)) void FeAdd(const CryptoNistWorkT* w, const int n, uint64_t* r,
                                                        const uint64_t* a, const uint64_t* b) {
    uint64_t sum[CRYPTO_NIST_MAX_LIMBS], diff[CRYPTO_NIST_MAX_LIMBS];
    uint64_t carry = 0, borrow = 0;
    for (int i = 0; i < n; i += 1) {
        NistWideT s = (NistWideT)a[i] + b[i] + carry;
        sum[i] = (uint64_t)s;
        carry = (uint64_t)(s >> 64);
    }
    for (int i = 0; i < n; i += 1) {
        NistWideT d = (NistWideT)sum[i] - w->p[i] - borrow;
        diff[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
    uint64_t keep = (uint64_t)0 - (borrow & (carry ^ 1));
    for (int i = 0; i < n; i += 1) {
        r[i] = (sum[i] & keep) | (diff[i] & ~keep);
    }
}

static inline __attribute__((always_inline)) void FeSub(const CryptoNistWorkT* w, const int n, uint64_t* r,
                                                        const uint64_t* a, const uint64_t* b) {
    uint64_t diff[CRYPTO_NIST_MAX_LIMBS];
    uint64_t borrow = 0, carry = 0;
    for (int i = 0; i < n; i += 1) {
        NistWideT d = (NistWideT)a[i] - b[i] - borrow;
        diff[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
    uint64_t mask = (uint64_t)0 - borrow;
    for (int i = 0; i < n; i += 1) {
        NistWideT s = (NistWideT)diff[i] + (w->p[i] & mask) + carry;
        r[i] = (uint64_t)s;
        carry = (uint64_t)(s >> 64);
    }
}

static inline __attribute__((always_inline)) int FeIsZero(const CryptoNistWorkT* w, const int n,
                                                          const uint64_t* a) {
    (void)w;
    uint64_t any = 0;
    for (int i = 0; i < n; i += 1) {
        any |= a[i];
    }
    return any == 0;
}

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
        uint32_t window = (uint32_t)(e[bit / 64] >> (bit % 64)) & 15;
        NistMontMul(limbs, acc, acc, table[window], m, inv);
    }
    memcpy(r, acc, sizeof(acc));
}

static void FeInvert(const CryptoNistWorkT* w, uint64_t* r, const uint64_t* a) {
    /* a^(p-2) with fixed 4-bit windows over the field's own product */
    uint64_t exponent[CRYPTO_NIST_MAX_LIMBS];
    uint64_t table[16][CRYPTO_NIST_MAX_LIMBS];
    uint64_t acc[CRYPTO_NIST_MAX_LIMBS];
    int n = w->limbs;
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
    uint64_t wide[2 * CRYPTO_NIST_MAX_LIMBS + 1];
    memset(wide, 0, sizeof(wide));
    wide[2 * limbs] = 1;
    CryptoWordsDivMod(wide, 2 * limbs + 1, m, limbs, r2, NULL);
    *inv = CryptoWordsMontInverse(m[0]);
    if (one != NULL) {
        memset(wide, 0, sizeof(wide));
        wide[limbs] = 1;
        CryptoWordsDivMod(wide, limbs + 1, m, limbs, one, NULL);
    }
}

static void FeFromNum(const CryptoNistWorkT* w, uint64_t* r, const CryptoNumT* num) {
    NistMontMul(w->limbs, r, num->words, w->pR2, w->p, w->pInverse);
}

static void FeToNum(const CryptoNistWorkT* w, CryptoNumT* num, const uint64_t* a) {
    uint64_t one[CRYPTO_NIST_MAX_LIMBS] = {1, 0, 0, 0, 0, 0};
    CryptoNumClear(num, w->limbs);
    NistMontMul(w->limbs, num->words, a, one, w->p, w->pInverse);
}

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
    FeAdd(w, w->limbs, t, x, x);
    FeAdd(w, w->limbs, t, t, x);
    FeSub(w, w->limbs, rhs, rhs, t);
    FeAdd(w, w->limbs, rhs, rhs, w->bMont);
    return FeEqual(w, w->limbs, lhs, rhs);
}

/* ---- Jacobian point arithmetic (a = -3) ---- */

static void PointSetInfinity(CryptoNistJacobianT* r) {
    memset(r, 0, sizeof(*r));
}

static inline __attribute__((always_inline)) int PointIsInfinity(const CryptoNistWorkT* w, const int NL,
                                                                 const CryptoNistJacobianT* a) {
    return FeIsZero(w, NL, a->z);
}

static inline __attribute__((always_inline)) void
PointDoubleN(const CryptoNistWorkT* w, const int NL, CryptoNistJacobianT* r, const CryptoNistJacobianT* a) {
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
            PointSetInfinity(r);
        }
        return;
    }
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

static void PointAddAffine4(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a,
                            const uint64_t* x2, const uint64_t* y2) {
    PointAddAffineN(w, 4, r, a, x2, y2);
}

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
    uint64_t any = 0;
    for (int i = 0; i < n; i += 1) {
        any |= a[i];
    }
    return CryptoEqMask64(any, 0);
}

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
    FeSub(w, NL, h, u2, u1);
    FeSub(w, NL, rr, s2, s1);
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
    PointSelect(NL, &sum, aInfinite, b, &sum);
    PointSelect(NL, &sum, bInfinite, a, &sum);
    *r = sum;
}

/* r = a + (x2, y2, 1) for any a, without a branch on the coordinates. */
static inline __attribute__((always_inline)) void PointAddAffineCtN(const CryptoNistWorkT* w, const int NL,
                                                                    CryptoNistJacobianT* r,
                                                                    const CryptoNistJacobianT* a,
                                                                    const uint64_t* x2, const uint64_t* y2) {
    CryptoNistJacobianT b;
    memset(&b, 0, sizeof(b));
    memcpy(b.x, x2, (size_t)NL * sizeof(uint64_t));
    memcpy(b.y, y2, (size_t)NL * sizeof(uint64_t));
    memcpy(b.z, w->pOne, sizeof(b.z));
    PointAddCtN(w, NL, r, a, &b);
}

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

static void PointFromAffine(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistPointT* a) {
    PointSetInfinity(r);
    if (CryptoNumBitLength(&a->x) == 0 && CryptoNumBitLength(&a->y) == 0) {
        return;
    }
    FeFromNum(w, r->x, &a->x);
    FeFromNum(w, r->y, &a->y);
    memcpy(r->z, w->pOne, sizeof(r->z));
}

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
    FeMul(w, w->limbs, zinv2, zinv2, zinv);
    FeMul(w, w->limbs, t, a->y, zinv2);
    FeToNum(w, &r->y, t);
}

/* ---- stepwise multiplications ---- */

static CryptoNistJacobianT* RunTableAlloc(const CryptoNistRunT* run, int32_t points) {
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

void CryptoNistRunRelease(const CryptoNistRunT* run) {
    if (*run->table != NULL) {
        NetLibMemClear(*run->table, (int32_t)(CRYPTO_NIST_TABLE_POINTS * sizeof(CryptoNistJacobianT)));
        NetLibMemFree(*run->table, CRYPTO_NIST_MEMTAG, *run->memGroupId, *run->memGroupData);
        *run->table = NULL;
    }
    *run->bitIndex = -1;
    run->work->operation = CRYPTO_NIST_OP_NONE;
}

static void RunFinish(const CryptoNistRunT* run, CryptoNistPointT* out) {
    PointToAffine(run->work, out, &run->work->accum);
    PointSetInfinity(&run->work->accum);
    CryptoNistRunRelease(run);
}

/* Secret scalars: fixed 4-bit windows from the top of the group order's width, each doubling the sum four
   times and adding the multiple that a scan of the whole table selects (0 x P is the point at infinity, which
   the constant-time addition absorbs). Neither the work nor the memory touched depends on the scalar. */
#define NIST_FIXED_WINDOW_BITS (4)

static int32_t NistWindowCount(const CryptoNistWorkT* w) {
    return (64 * w->limbs + NIST_FIXED_WINDOW_BITS - 1) / NIST_FIXED_WINDOW_BITS;
}

static void FixedWindowStep(CryptoNistWorkT* w, const CryptoNistJacobianT* table, const CryptoNumT* k,
                            int32_t window) {
    const int32_t bit = window * NIST_FIXED_WINDOW_BITS;
    const uint64_t digit = (k->words[bit / 64] >> (bit % 64)) & ((1u << NIST_FIXED_WINDOW_BITS) - 1u);
    CryptoNistJacobianT entry;
    memset(&entry, 0, sizeof(entry));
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
    int32_t at = *index;
    if (CryptoNumTestBit(k, at) == 0) {
        PointDouble(w, &w->accum, &w->accum);
        *index = at - 1;
        return;
    }
    int32_t length = 1;
    for (int32_t extra = 1; extra < CRYPTO_NIST_WINDOW_BITS && at - extra >= 0; extra += 1) {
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

int32_t CryptoNistScalarMul(const CryptoNistRunT* run, const CryptoNumT* k, const CryptoNistPointT* point,
                            CryptoNistPointT* out) {
    CryptoNistWorkT* w = run->work;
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

static uint32_t CombDigit(const CryptoNumT* k, int32_t digit) {
    int32_t bit = digit * CRYPTO_NIST_P256_COMB_BITS;
    return (uint32_t)(k->words[bit / 64] >> (bit % 64)) & 15u;
}

/* Adds up to count digits of the fixed-base comb into target; returns the digits left. For a secret scalar
   every digit reads the whole row and performs one addition, whose result a zero digit discards, so that
   the memory accesses and the work do not depend on the scalar. */
static int32_t CombSteps(CryptoNistWorkT* w, CryptoNistJacobianT* target, const CryptoNumT* k, int32_t count,
                         int32_t secret) {
    while (count > 0 && w->stage < CRYPTO_NIST_P256_COMB_DIGITS) {
        uint32_t digit = CombDigit(k, w->stage);
        if (!secret) {
            if (digit != 0) {
                const uint64_t(*entry)[4] = CryptoNistP256BaseTable[w->stage][digit - 1];
                PointAddAffine4(w, target, target, entry[0], entry[1]);
            }
            w->stage += 1;
            count -= 1;
            continue;
        }
        uint32_t isZero = ((digit | (0u - digit)) >> 31) ^ 1u;
        uint32_t index = digit - 1u + isZero;
        uint64_t x[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0};
        for (uint32_t entry = 0; entry < 15; entry += 1) {
            uint32_t differ = entry ^ index;
            uint64_t mask = (uint64_t)((differ | (0u - differ)) >> 31) - 1u; /* all ones when equal */
            for (int limb = 0; limb < 4; limb += 1) {
                x[limb] |= CryptoNistP256BaseTable[w->stage][entry][0][limb] & mask;
                y[limb] |= CryptoNistP256BaseTable[w->stage][entry][1][limb] & mask;
            }
        }
        CryptoNistJacobianT sum;
        PointAddAffineCt4(w, &sum, target, x, y);
        uint64_t keep = (uint64_t)0 - (uint64_t)isZero;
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

int32_t CryptoNistBaseMul(const CryptoNistRunT* run, const CryptoNumT* k, const CryptoNistPointT* gen,
                          CryptoNistPointT* out) {
    CryptoNistWorkT* w = run->work;
    /* the scalar's width is its record's layout, not its value */
    if (w->curve != CRYPTO_CURVE_P256 || k->width > 4) {
        return CryptoNistScalarMul(run, k, gen, out);
    }
    /* The sum starts at a fixed offset point C instead of infinity, so that no addition meets the point at
       infinity (whose shortcut would time the scalar's low zero digits); C is taken off at the end. */
    const uint64_t(*offset)[4] = CryptoNistP256BaseTable[CRYPTO_NIST_P256_COMB_DIGITS - 1][14];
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
    memcpy(minusOffset.z, w->pOne, sizeof(minusOffset.z));
    PointAddCt(w, &w->accum, &w->accum, &minusOffset);
    RunFinish(run, out);
    return 0;
}

int32_t CryptoNistDoubleMul(const CryptoNistRunT* run, const CryptoNumT* u1, const CryptoNumT* u2,
                            const CryptoNistPointT* gen, const CryptoNistPointT* q, CryptoNistPointT* out) {
    CryptoNistWorkT* w = run->work;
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
        for (int32_t step = w->stage - before; step < CRYPTO_NIST_STEPS && index >= 0; step += 1) {
            WindowStep(w, table, u2, &index);
        }
        *run->bitIndex = index < 0 ? -1 : index;
        if (left > 0 || index >= 0) {
            return 1;
        }
        PointAdd(w, &w->accum, &w->accum, &w->fixed);
        PointSetInfinity(&w->fixed);
        RunFinish(run, out);
        return 0;
    }
    for (int32_t step = 0; step < CRYPTO_NIST_STEPS && index >= 0; step += 1, index -= 1) {
        PointDouble(w, &w->accum, &w->accum);
        int32_t pick = CryptoNumTestBit(u1, index) | (CryptoNumTestBit(u2, index) << 1);
        if (pick != 0) {
            PointAdd(w, &w->accum, &w->accum, &table[pick - 1]);
        }
    }
    *run->bitIndex = index < 0 ? -1 : index;
    if (index >= 0) {
        return 1;
    }
    RunFinish(run, out);
    return 0;
}

/* ---- arithmetic modulo the group order ---- */

void CryptoNistMulModN(const CryptoNistWorkT* w, const CryptoNumT* a, const CryptoNumT* b, CryptoNumT* out) {
    uint64_t am[CRYPTO_NIST_MAX_LIMBS], r[CRYPTO_NIST_MAX_LIMBS];
    /* mont(mont(a, R^2), b) = a b */
    NistMontMul(w->limbs, am, a->words, w->nR2, w->n, w->nInverse);
    NistMontMul(w->limbs, r, am, b->words, w->n, w->nInverse);
    CryptoNumClear(out, w->limbs);
    memcpy(out->words, r, (size_t)w->limbs * sizeof(uint64_t));
    out->width = w->limbs;
}

void CryptoNistInverseModN(const CryptoNistWorkT* w, const CryptoNumT* a, CryptoNumT* out) {
    uint64_t am[CRYPTO_NIST_MAX_LIMBS], one[CRYPTO_NIST_MAX_LIMBS], r[CRYPTO_NIST_MAX_LIMBS],
        exponent[CRYPTO_NIST_MAX_LIMBS];
    uint64_t plain[CRYPTO_NIST_MAX_LIMBS] = {1, 0, 0, 0, 0, 0};
    NistMontMul(w->limbs, am, a->words, w->nR2, w->n, w->nInverse);
    NistMontMul(w->limbs, one, plain, w->nR2, w->n, w->nInverse);
    memcpy(exponent, w->n, sizeof(exponent));
    exponent[0] -= 2; /* n is odd and far above 2 */
    NistMontPow(w->limbs, r, am, exponent, w->n, w->nInverse, one);
    NistMontMul(w->limbs, r, r, plain, w->n, w->nInverse);
    CryptoNumClear(out, w->limbs);
    memcpy(out->words, r, (size_t)w->limbs * sizeof(uint64_t));
    out->width = w->limbs;
}

/* ---- key exchange ---- */

static CryptoNistRunT DhRun(CryptoNistDhT* state) {
    CryptoNistRunT run = {&state->work, &state->table, &state->memGroupId, &state->memGroupData,
                          &state->bitIndex};
    return run;
}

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
    uint64_t none = CryptoWordsZeroMask(scalar->words, CRYPTO_NUM_MAXWORDS);
    CRYPTO_CT_PUBLIC(&none, sizeof(none));
    return none != 0;
}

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

int32_t CryptoNistPublic(CryptoNistDhT* state, CryptoNistPointT* output, uint32_t* usec) {
    if (state->work.limbs == 0 || NistNoScalar(&state->scalar)) {
        return CRYPTO_ERR_FAILED;
    }
    return DhRunMul(state, NULL, output, usec);
}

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
        CryptoNistCurveLoad(curve, &p, &a, &b, &gx, &gy, &n, &fieldSize, &work);
        if (!CryptoNistPointOnCurve(&work, point)) {
            CryptoNumClear(&point->x, 1);
            CryptoNumClear(&point->y, 1);
            return CRYPTO_ERR_FAILED;
        }
    }
    return 0;
}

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

void CryptoNistReleaseDh(CryptoNistDhT* state) {
    CryptoNistRunT run = DhRun(state);
    CryptoNistRunRelease(&run);
}
