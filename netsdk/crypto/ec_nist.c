/* P-256 and P-384: Montgomery field arithmetic, Jacobian points, stepwise multiplications and ECDH. */
#include <string.h>

#include "netsdk/crypto/nist_internal.h"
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

static inline void FeMul(const CryptoNistWorkT* w, uint64_t* r, const uint64_t* a, const uint64_t* b) {
    NistMontMul(w->limbs, r, a, b, w->p, w->pInverse);
}

static inline void FeSqr(const CryptoNistWorkT* w, uint64_t* r, const uint64_t* a) {
    NistMontMul(w->limbs, r, a, a, w->p, w->pInverse);
}

static inline void FeAdd(const CryptoNistWorkT* w, uint64_t* r, const uint64_t* a, const uint64_t* b) {
    int n = w->limbs;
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

static inline void FeSub(const CryptoNistWorkT* w, uint64_t* r, const uint64_t* a, const uint64_t* b) {
    int n = w->limbs;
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

static inline int FeIsZero(const CryptoNistWorkT* w, const uint64_t* a) {
    uint64_t any = 0;
    for (int i = 0; i < w->limbs; i += 1) {
        any |= a[i];
    }
    return any == 0;
}

static inline int FeEqual(const CryptoNistWorkT* w, const uint64_t* a, const uint64_t* b) {
    uint64_t any = 0;
    for (int i = 0; i < w->limbs; i += 1) {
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
    uint64_t exponent[CRYPTO_NIST_MAX_LIMBS];
    memcpy(exponent, w->p, sizeof(exponent));
    exponent[0] -= 2; /* p is odd and far above 2 */
    NistMontPow(w->limbs, r, a, exponent, w->p, w->pInverse, w->pOne);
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
        return -1;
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
        return -1;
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
    FeSqr(w, lhs, y);
    FeSqr(w, rhs, x);
    FeMul(w, rhs, rhs, x);
    FeAdd(w, t, x, x);
    FeAdd(w, t, t, x);
    FeSub(w, rhs, rhs, t);
    FeAdd(w, rhs, rhs, w->bMont);
    return FeEqual(w, lhs, rhs);
}

/* ---- Jacobian point arithmetic (a = -3) ---- */

static void PointSetInfinity(CryptoNistJacobianT* r) {
    memset(r, 0, sizeof(*r));
}

static int PointIsInfinity(const CryptoNistWorkT* w, const CryptoNistJacobianT* a) {
    return FeIsZero(w, a->z);
}

static void PointDouble(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a) {
    uint64_t delta[CRYPTO_NIST_MAX_LIMBS], gamma[CRYPTO_NIST_MAX_LIMBS], beta[CRYPTO_NIST_MAX_LIMBS],
        alpha[CRYPTO_NIST_MAX_LIMBS], t1[CRYPTO_NIST_MAX_LIMBS], t2[CRYPTO_NIST_MAX_LIMBS];
    FeSqr(w, delta, a->z);
    FeSqr(w, gamma, a->y);
    FeMul(w, beta, a->x, gamma);
    FeSub(w, t1, a->x, delta);
    FeAdd(w, t2, a->x, delta);
    FeMul(w, alpha, t1, t2);
    FeAdd(w, t1, alpha, alpha);
    FeAdd(w, alpha, t1, alpha); /* 3 (x - delta)(x + delta) */
    /* Z3 = (Y + Z)^2 - gamma - delta */
    FeAdd(w, t1, a->y, a->z);
    FeSqr(w, t1, t1);
    FeSub(w, t1, t1, gamma);
    FeSub(w, r->z, t1, delta);
    /* X3 = alpha^2 - 8 beta */
    FeAdd(w, beta, beta, beta);
    FeAdd(w, beta, beta, beta); /* 4 beta */
    FeSqr(w, t1, alpha);
    FeAdd(w, t2, beta, beta);
    FeSub(w, r->x, t1, t2);
    /* Y3 = alpha (4 beta - X3) - 8 gamma^2 */
    FeSub(w, t1, beta, r->x);
    FeMul(w, t1, alpha, t1);
    FeSqr(w, gamma, gamma);
    FeAdd(w, gamma, gamma, gamma);
    FeAdd(w, gamma, gamma, gamma);
    FeAdd(w, gamma, gamma, gamma);
    FeSub(w, r->y, t1, gamma);
}

static void PointAdd(const CryptoNistWorkT* w, CryptoNistJacobianT* r, const CryptoNistJacobianT* a,
                     const CryptoNistJacobianT* b) {
    if (PointIsInfinity(w, a)) {
        *r = *b;
        return;
    }
    if (PointIsInfinity(w, b)) {
        *r = *a;
        return;
    }
    uint64_t z1z1[CRYPTO_NIST_MAX_LIMBS], z2z2[CRYPTO_NIST_MAX_LIMBS], u1[CRYPTO_NIST_MAX_LIMBS],
        u2[CRYPTO_NIST_MAX_LIMBS], s1[CRYPTO_NIST_MAX_LIMBS], s2[CRYPTO_NIST_MAX_LIMBS],
        h[CRYPTO_NIST_MAX_LIMBS], i[CRYPTO_NIST_MAX_LIMBS], j[CRYPTO_NIST_MAX_LIMBS],
        rr[CRYPTO_NIST_MAX_LIMBS], v[CRYPTO_NIST_MAX_LIMBS], t[CRYPTO_NIST_MAX_LIMBS];
    FeSqr(w, z1z1, a->z);
    FeSqr(w, z2z2, b->z);
    FeMul(w, u1, a->x, z2z2);
    FeMul(w, u2, b->x, z1z1);
    FeMul(w, s1, a->y, b->z);
    FeMul(w, s1, s1, z2z2);
    FeMul(w, s2, b->y, a->z);
    FeMul(w, s2, s2, z1z1);
    FeSub(w, h, u2, u1);
    FeSub(w, rr, s2, s1);
    if (FeIsZero(w, h)) {
        if (FeIsZero(w, rr)) {
            /* The same point: the addition formula does not apply. */
            CryptoNistJacobianT copy = *a;
            PointDouble(w, r, &copy);
        } else {
            PointSetInfinity(r);
        }
        return;
    }
    FeAdd(w, i, h, h);
    FeSqr(w, i, i);
    FeMul(w, j, h, i);
    FeAdd(w, rr, rr, rr);
    FeMul(w, v, u1, i);
    /* Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H, computed before a or b may be overwritten through r */
    FeAdd(w, t, a->z, b->z);
    FeSqr(w, t, t);
    FeSub(w, t, t, z1z1);
    FeSub(w, t, t, z2z2);
    FeMul(w, r->z, t, h);
    /* X3 = r^2 - J - 2V */
    FeSqr(w, t, rr);
    FeSub(w, t, t, j);
    FeSub(w, t, t, v);
    FeSub(w, r->x, t, v);
    /* Y3 = r (V - X3) - 2 S1 J */
    FeSub(w, t, v, r->x);
    FeMul(w, t, rr, t);
    FeMul(w, s1, s1, j);
    FeAdd(w, s1, s1, s1);
    FeSub(w, r->y, t, s1);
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
    if (PointIsInfinity(w, a)) {
        CryptoNumClear(&r->x, 1);
        CryptoNumClear(&r->y, 1);
        return;
    }
    uint64_t zinv[CRYPTO_NIST_MAX_LIMBS], zinv2[CRYPTO_NIST_MAX_LIMBS], t[CRYPTO_NIST_MAX_LIMBS];
    FeInvert(w, zinv, a->z);
    FeSqr(w, zinv2, zinv);
    FeMul(w, t, a->x, zinv2);
    FeToNum(w, &r->x, t);
    FeMul(w, zinv2, zinv2, zinv);
    FeMul(w, t, a->y, zinv2);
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

int32_t CryptoNistScalarMul(const CryptoNistRunT* run, const CryptoNumT* k, const CryptoNistPointT* point,
                            CryptoNistPointT* out) {
    CryptoNistWorkT* w = run->work;
    if (w->operation != CRYPTO_NIST_OP_SINGLE || *run->table == NULL) {
        CryptoNistRunRelease(run);
        /* Table sized for both multiplications so that the release clears a known size. */
        CryptoNistJacobianT* table = RunTableAlloc(run, CRYPTO_NIST_TABLE_POINTS);
        if (table == NULL) {
            return -1;
        }
        CryptoNistJacobianT twice;
        PointFromAffine(w, &table[0], point);
        PointDouble(w, &twice, &table[0]);
        for (int32_t i = 1; i < CRYPTO_NIST_TABLE_POINTS; i += 1) {
            PointAdd(w, &table[i], &table[i - 1], &twice);
        }
        PointSetInfinity(&w->accum);
        w->operation = CRYPTO_NIST_OP_SINGLE;
        *run->bitIndex = CryptoNumBitLength(k) - 1;
    }
    const CryptoNistJacobianT* table = (const CryptoNistJacobianT*)*run->table;
    int32_t index = *run->bitIndex;
    for (int32_t step = 0; step < CRYPTO_NIST_STEPS && index >= 0; step += 1) {
        if (CryptoNumTestBit(k, index) == 0) {
            PointDouble(w, &w->accum, &w->accum);
            index -= 1;
            continue;
        }
        /* The window ends at the last 1 bit among the next bits. */
        int32_t length = 1;
        for (int32_t extra = 1; extra < CRYPTO_NIST_WINDOW_BITS && index - extra >= 0; extra += 1) {
            if (CryptoNumTestBit(k, index - extra) != 0) {
                length = extra + 1;
            }
        }
        uint32_t window = 0;
        for (int32_t bit = 0; bit < length; bit += 1) {
            window = (window << 1) | (uint32_t)CryptoNumTestBit(k, index - bit);
            PointDouble(w, &w->accum, &w->accum);
        }
        PointAdd(w, &w->accum, &w->accum, &table[(window - 1) / 2]);
        index -= length;
    }
    *run->bitIndex = index < 0 ? -1 : index;
    if (index >= 0) {
        return 1;
    }
    RunFinish(run, out);
    return 0;
}

int32_t CryptoNistDoubleMul(const CryptoNistRunT* run, const CryptoNumT* u1, const CryptoNumT* u2,
                            const CryptoNistPointT* gen, const CryptoNistPointT* q, CryptoNistPointT* out) {
    CryptoNistWorkT* w = run->work;
    if (w->operation != CRYPTO_NIST_OP_DOUBLE || *run->table == NULL) {
        CryptoNistRunRelease(run);
        CryptoNistJacobianT* table = RunTableAlloc(run, CRYPTO_NIST_TABLE_POINTS);
        if (table == NULL) {
            return -1;
        }
        PointFromAffine(w, &table[0], gen);
        PointFromAffine(w, &table[1], q);
        PointAdd(w, &table[2], &table[0], &table[1]);
        PointSetInfinity(&w->accum);
        w->operation = CRYPTO_NIST_OP_DOUBLE;
        int32_t bits1 = CryptoNumBitLength(u1), bits2 = CryptoNumBitLength(u2);
        *run->bitIndex = (bits1 > bits2 ? bits1 : bits2) - 1;
    }
    const CryptoNistJacobianT* table = (const CryptoNistJacobianT*)*run->table;
    int32_t index = *run->bitIndex;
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
        return -1;
    }
    if (CryptoNistNewKey(&state->n, state->fieldSize, &state->scalar) < 0) {
        memset(state, 0, sizeof(*state));
        state->bitIndex = -1;
        return -1;
    }
    return 0;
}

static int32_t DhRunMul(CryptoNistDhT* state, const CryptoNistPointT* point, CryptoNistPointT* output,
                        uint32_t* usec) {
    uint64_t started = NetLibTickUsec();
    CryptoNistRunT run = DhRun(state);
    if (state->work.operation == CRYPTO_NIST_OP_NONE) {
        state->elapsedUsec = 0;
    }
    int32_t rc = CryptoNistScalarMul(&run, &state->scalar, point, &state->result);
    state->elapsedUsec += (uint32_t)(NetLibTickUsec() - started);
    if (usec != NULL) {
        *usec = state->elapsedUsec;
    }
    if (rc == 0) {
        if (CryptoNumBitLength(&state->result.x) == 0 && CryptoNumBitLength(&state->result.y) == 0) {
            return -1; /* infinity: no shared secret */
        }
        if (output != NULL) {
            *output = state->result;
        }
    }
    return rc;
}

int32_t CryptoNistPublic(CryptoNistDhT* state, CryptoNistPointT* output, uint32_t* usec) {
    if (state->work.limbs == 0 || CryptoNumBitLength(&state->scalar) == 0) {
        return -1;
    }
    CryptoNistPointT generator;
    CryptoNumCopy(&generator.x, &state->gx);
    CryptoNumCopy(&generator.y, &state->gy);
    return DhRunMul(state, &generator, output, usec);
}

int32_t CryptoNistSecret(CryptoNistDhT* state, const CryptoNistPointT* peer, CryptoNistPointT* output,
                         uint32_t* usec) {
    if (state->work.limbs == 0 || CryptoNumBitLength(&state->scalar) == 0 || peer == NULL) {
        return -1;
    }
    /* A point off the curve would leak the private scalar through a weaker group. */
    if (state->work.operation == CRYPTO_NIST_OP_NONE && !CryptoNistPointOnCurve(&state->work, peer)) {
        return -1;
    }
    return DhRunMul(state, peer, output, usec);
}

int32_t CryptoNistPointImport(CryptoNistPointT* point, const uint8_t* bytes, int32_t length) {
    CryptoNumClear(&point->x, 1);
    CryptoNumClear(&point->y, 1);
    if (bytes == NULL || length < 3 || bytes[0] != CRYPTO_NIST_POINT_UNCOMPRESSED || (length - 1) % 2 != 0) {
        return -1;
    }
    int32_t half = (length - 1) / 2;
    if (half > CRYPTO_NUM_MAXBYTES) {
        return -1;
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
            return -1;
        }
    }
    return 0;
}

int32_t CryptoNistPointExport(CryptoNistDhT* state, const CryptoNistPointT* point, int32_t xOnly,
                              uint8_t* output, int32_t outputLength) {
    int32_t size = state->fieldSize;
    if (size <= 0 || output == NULL) {
        return -1;
    }
    const CryptoNistPointT* value = point != NULL ? point : &state->result;
    int32_t needed = xOnly ? size : 2 * size + 1;
    if (outputLength < needed) {
        return -1;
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
