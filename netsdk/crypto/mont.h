/* Diffie-Hellman on the Montgomery curves X25519 and X448, advanced in bounded steps. */
#ifndef NETSDK_CRYPTO_MONT_H
#define NETSDK_CRYPTO_MONT_H

#include "netsdk/crypto/cryptoerr.h"
#include <stdint.h>

#include "netsdk/crypto/bignum.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_CURVE_X25519 (29)
#define CRYPTO_CURVE_X448 (30)
#define CRYPTO_X25519_BYTES (32)
#define CRYPTO_X448_BYTES (56)
/* Ladder bits per call. */
#define CRYPTO_MONT_STEP_BITS (16)
/* Field elements of the ladder, in the curve's own limb form. */
#define CRYPTO_MONT_LIMBS (8)
#define CRYPTO_MONT_FE_X2 (0)
#define CRYPTO_MONT_FE_Z2 (1)
#define CRYPTO_MONT_FE_X3 (2)
#define CRYPTO_MONT_FE_Z3 (3)
#define CRYPTO_MONT_FE_U (4)
#define CRYPTO_MONT_FE_COUNT (5)

#define CRYPTO_MONT_PHASE_LADDER (0)
#define CRYPTO_MONT_PHASE_INVERT (1)

typedef struct CryptoMontT {
    CryptoNumT p;
    CryptoNumT inverseExponent; /* p - 2 */
    CryptoNumT base;            /* u of the base point: 9 or 5 */
    CryptoNumT a24;             /* 121665 or 39081 */
    CryptoNumT scalar;          /* clamped private scalar */
    CryptoNumT z2;              /* result u of the finished operation */
    uint32_t memGroupId;
    void* memGroupData;
    int32_t phase;
    int16_t bitIndex; /* -1 idle */
    uint8_t swap;     /* conditional-swap bit carried between ladder steps */
    uint32_t elapsedUsec;
    int32_t curve;
    uint64_t fe[CRYPTO_MONT_FE_COUNT][CRYPTO_MONT_LIMBS];
} CryptoMontT;

/* 0, or -1 for a curve other than 29 and 30 or when no random scalar could be drawn. */
int32_t CryptoMontInit(CryptoMontT* state, int32_t curve);
/* 1 while working, 0 when the public value is in z2 (and copied to output), -1 on failure. */
int32_t CryptoMontPublic(CryptoMontT* state, CryptoNumT* output, uint32_t* usec);
/* 1 while working, 0 when the shared secret is ready, -1 for an all-zero shared secret (the peer's value
   was of small order) or a state without a scalar. */
int32_t CryptoMontSecret(CryptoMontT* state, const CryptoNumT* peer, CryptoNumT* output, uint32_t* usec);
/* 0, or -1 for a value that is not 32 or 56 bytes. A 32-byte value has its top bit cleared. */
int32_t CryptoMontPointImport(CryptoNumT* point, const uint8_t* bytes, int32_t length);
/* Writes u little-endian at the curve's size; returns that size, -1 when the output is too short. */
int32_t CryptoMontPointExport(CryptoMontT* state, const CryptoNumT* point, int32_t flag, uint8_t* output,
                              int32_t outputLength);

/* Field arithmetic of each curve, used by the ladder driver. */
void CryptoX25519Load(uint64_t* fe, const uint8_t* bytes);
void CryptoX25519LadderBit(uint64_t fe[][CRYPTO_MONT_LIMBS], uint32_t bit, uint8_t* swap);
/* Final swap, z2^-1 x x2, canonical little-endian bytes. */
void CryptoX25519Finish(uint64_t fe[][CRYPTO_MONT_LIMBS], uint8_t swap, uint8_t* output);
void CryptoX448Load(uint64_t* fe, const uint8_t* bytes);
void CryptoX448LadderBit(uint64_t fe[][CRYPTO_MONT_LIMBS], uint32_t bit, uint8_t* swap);
void CryptoX448Finish(uint64_t fe[][CRYPTO_MONT_LIMBS], uint8_t swap, uint8_t* output);

#ifdef __cplusplus
}
#endif

#endif
