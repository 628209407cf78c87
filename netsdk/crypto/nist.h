/* Key exchange and ECDSA on the NIST curves P-256 and P-384, advanced in bounded steps. */
#ifndef NETSDK_CRYPTO_NIST_H
#define NETSDK_CRYPTO_NIST_H

#include "netsdk/crypto/cryptoerr.h"
#include <stdint.h>

#include "netsdk/crypto/bignum.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_CURVE_P256 (23)
#define CRYPTO_CURVE_P384 (24)
#define CRYPTO_P256_BYTES (32)
#define CRYPTO_P384_BYTES (48)
/* Uncompressed point encoding: 04 || x || y. */
#define CRYPTO_NIST_POINT_UNCOMPRESSED (0x04)
/* Scalar windows (or bits of a simultaneous multiplication) per call. */
#define CRYPTO_NIST_STEPS (16)
#define CRYPTO_NIST_WINDOW_BITS (5)
#define CRYPTO_NIST_TABLE_POINTS (16)
#define CRYPTO_NIST_MAX_LIMBS (6)
#define CRYPTO_NIST_MEMTAG                                                                                   \
    (((uint32_t)'n' << 24) | ((uint32_t)'i' << 16) | ((uint32_t)'s' << 8) | (uint32_t)'t')

typedef struct CryptoNistPointT {
    CryptoNumT x;
    CryptoNumT y;
} CryptoNistPointT;

/* Jacobian point (X, Y, Z) with coordinates in Montgomery form; Z = 0 is infinity. */
typedef struct CryptoNistJacobianT {
    uint64_t x[CRYPTO_NIST_MAX_LIMBS];
    uint64_t y[CRYPTO_NIST_MAX_LIMBS];
    uint64_t z[CRYPTO_NIST_MAX_LIMBS];
} CryptoNistJacobianT;

/* Working state of the stepwise multiplications: the curve's Montgomery constants and the accumulator. */
typedef struct CryptoNistWorkT {
    int32_t curve;
    int32_t limbs;
    int32_t operation; /* CRYPTO_NIST_OP_* */
    int32_t stage;
    uint64_t p[CRYPTO_NIST_MAX_LIMBS];
    uint64_t pInverse;
    uint64_t pR2[CRYPTO_NIST_MAX_LIMBS];
    uint64_t pOne[CRYPTO_NIST_MAX_LIMBS];
    uint64_t bMont[CRYPTO_NIST_MAX_LIMBS];
    uint64_t n[CRYPTO_NIST_MAX_LIMBS];
    uint64_t nInverse;
    uint64_t nR2[CRYPTO_NIST_MAX_LIMBS];
    CryptoNistJacobianT accum;
    CryptoNistJacobianT fixed; /* the fixed-base half of a simultaneous multiplication */
} CryptoNistWorkT;

#define CRYPTO_NIST_OP_NONE (0)
#define CRYPTO_NIST_OP_SINGLE (1)
#define CRYPTO_NIST_OP_DOUBLE (2)
#define CRYPTO_NIST_OP_FIXED (3)

typedef struct CryptoNistDhT {
    CryptoNumT p, a, b, gx, gy, n;
    uint32_t memGroupId;
    void* memGroupData;
    void* table;
    int32_t bitIndex; /* -1 when no multiplication is under way */
    int32_t fieldSize;
    uint32_t elapsedUsec;
    CryptoNumT scalar; /* private scalar d */
    CryptoNistPointT result;
    CryptoNistWorkT work;
} CryptoNistDhT;

typedef struct CryptoNistDsaT {
    CryptoNumT p, a, b, gx, gy, n;
    uint32_t memGroupId;
    void* memGroupData;
    void* table;
    int32_t bitIndex;
    int32_t fieldSize;
    uint32_t elapsedUsec;
    CryptoNumT scalar; /* per-signature secret k */
    CryptoNumT u1, u2;
    CryptoNistPointT result;
    CryptoNistWorkT work;
} CryptoNistDsaT;

/* Key exchange. Init: 0, or -1 for an unknown curve or when no random scalar could be drawn. */
int32_t CryptoNistInitDh(CryptoNistDhT* state, int32_t curve);
/* 1 while working, 0 when d x G is ready, -1 on failure (no memory for the window table). */
int32_t CryptoNistPublic(CryptoNistDhT* state, CryptoNistPointT* output, uint32_t* usec);
/* 1 while working, 0 when d x Q is ready, -1 for a peer point that is not on the curve or on failure. */
int32_t CryptoNistSecret(CryptoNistDhT* state, const CryptoNistPointT* peer, CryptoNistPointT* output,
                         uint32_t* usec);
/* 0, or -1 for a missing 04 prefix, an odd or oversized length, or a point of P-256 / P-384 size that is
   not on that curve. */
int32_t CryptoNistPointImport(CryptoNistPointT* point, const uint8_t* bytes, int32_t length);
/* Bytes written (2 x field size + 1, or the field size for x alone), -1 when the output is too short. */
int32_t CryptoNistPointExport(CryptoNistDhT* state, const CryptoNistPointT* point, int32_t xOnly,
                              uint8_t* output, int32_t outputLength);

/* Signatures. The signature is two numbers (r, s). */
int32_t CryptoNistInitDsa(CryptoNistDsaT* state, int32_t curve);
/* 1 while working, 0 when (r, s) is written, -1 for a private key outside [1, n - 1] or on failure. */
int32_t CryptoNistSign(CryptoNistDsaT* state, const CryptoNumT* privateKey, const uint8_t* hash,
                       int32_t hashLength, CryptoNumT* signature, uint32_t* usec);
/* 1 while working, 0 for a valid signature, -1 for an invalid one (or a public key off the curve). */
int32_t CryptoNistVerify(CryptoNistDsaT* state, const CryptoNistPointT* publicKey, const uint8_t* hash,
                         int32_t hashLength, const CryptoNumT* signature, uint32_t* usec);

/* Releases the window table of a multiplication abandoned before it finished. */
void CryptoNistReleaseDh(CryptoNistDhT* state);
void CryptoNistReleaseDsa(CryptoNistDsaT* state);

#ifdef __cplusplus
}
#endif

#endif
