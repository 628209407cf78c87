/* Shared internals of the NIST-curve modules (key exchange and ECDSA); not for other callers. */
#ifndef NETSDK_CRYPTO_NIST_INTERNAL_H
#define NETSDK_CRYPTO_NIST_INTERNAL_H

#include "netsdk/crypto/nist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The fields of a state that a stepwise multiplication drives. */
typedef struct CryptoNistRunT {
    CryptoNistWorkT* work;
    void** table;
    uint32_t* memGroupId;
    void** memGroupData;
    int32_t* bitIndex;
} CryptoNistRunT;

/* Loads the domain parameters and the Montgomery constants; 0, or -1 for an unknown curve. */
int32_t CryptoNistCurveLoad(int32_t curve, CryptoNumT* p, CryptoNumT* a, CryptoNumT* b, CryptoNumT* gx,
                            CryptoNumT* gy, CryptoNumT* n, int32_t* fieldSize, CryptoNistWorkT* work);
/* A uniformly drawn scalar in [1, n - 1]; 0, or -1 when the random source failed. */
int32_t CryptoNistNewKey(const CryptoNumT* n, int32_t fieldSize, CryptoNumT* scalar);
/* 1 when the point has coordinates below p and lies on the curve, else 0. */
int32_t CryptoNistPointOnCurve(const CryptoNistWorkT* work, const CryptoNistPointT* point);
/* k x P in steps; 1 while working, 0 done (out written, infinity as (0, 0)), -1 no memory. */
int32_t CryptoNistScalarMul(const CryptoNistRunT* run, const CryptoNumT* k, const CryptoNistPointT* point,
                            CryptoNistPointT* out);
/* u1 x G + u2 x Q in steps; same results. */
int32_t CryptoNistDoubleMul(const CryptoNistRunT* run, const CryptoNumT* u1, const CryptoNumT* u2,
                            const CryptoNistPointT* gen, const CryptoNistPointT* q, CryptoNistPointT* out);
/* The same sum, checked without leaving Jacobian form: 1 while working, 0 when its x taken mod n is r, -1
   when not (or the sum is infinity, or no memory). r must be below n. */
int32_t CryptoNistDoubleMulCheckX(const CryptoNistRunT* run, const CryptoNumT* u1, const CryptoNumT* u2,
                                  const CryptoNistPointT* gen, const CryptoNistPointT* q,
                                  const CryptoNumT* r);
/* k x G in steps: P-256 uses the constant table of multiples of G, P-384 the window method. */
int32_t CryptoNistBaseMul(const CryptoNistRunT* run, const CryptoNumT* k, const CryptoNistPointT* gen,
                          CryptoNistPointT* out);
/* d x 2^(7 i) x G for d = 1..64, i = 0..36: affine x and y in Montgomery form, for signed 7-bit digits. */
extern const uint64_t CryptoNistP256BaseTable[37][64][2][4];
#define CRYPTO_NIST_P256_COMB_DIGITS (37)
#define CRYPTO_NIST_P256_COMB_BITS (7)
#define CRYPTO_NIST_P256_COMB_ENTRIES (64)

/* Releases the table of an unfinished multiplication. */
void CryptoNistRunRelease(const CryptoNistRunT* run);
/* a^-1 mod n (n prime) by Fermat's little theorem; a must be below n. */
void CryptoNistInverseModN(const CryptoNistWorkT* work, const CryptoNumT* a, CryptoNumT* out);
/* a^-1 mod n for a public a in [1, n - 1] in variable time; 0, or -1 for a = 0. */
int32_t CryptoNistInverseModNPublic(const CryptoNistWorkT* work, const CryptoNumT* a, CryptoNumT* out);
/* a^-1 mod n for a secret a in [1, n - 1]: inverted behind a random factor; 0, or -1 when the random source
   failed. */
int32_t CryptoNistInverseModNBlinded(const CryptoNistWorkT* work, const CryptoNumT* a, CryptoNumT* out);
/* r = a x b mod n for a, b below n. */
void CryptoNistMulModN(const CryptoNistWorkT* work, const CryptoNumT* a, const CryptoNumT* b,
                       CryptoNumT* out);

#ifdef __cplusplus
}
#endif

#endif
