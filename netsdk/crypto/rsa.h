/* RSA public and CRT private operations, PKCS #1 v1.5 padding, advanced in bounded steps. */
#ifndef NETSDK_CRYPTO_RSA_H
#define NETSDK_CRYPTO_RSA_H

#include "netsdk/crypto/cryptoerr.h"
#include <stdint.h>

#include "netsdk/crypto/bignum.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_RSA_MODULUS_MIN (64)
#define CRYPTO_RSA_MODULUS_MAX (520)
#define CRYPTO_RSA_EXPONENT_MAX (520)
#define CRYPTO_RSA_BLOCK_SIZE (1024)
/* PKCS #1 v1.5: two header bytes, at least eight padding bytes and the separator. */
#define CRYPTO_RSA_PKCS1_OVERHEAD (11)
#define CRYPTO_RSA_BLOCKTYPE_SIGN (1)
#define CRYPTO_RSA_BLOCKTYPE_ENCRYPT (2)
/* Exponents longer than this use the 32-entry window table. */
#define CRYPTO_RSA_SHORT_EXPONENT_BITS (512)
#define CRYPTO_RSA_TABLE_ENTRIES (32)
#define CRYPTO_RSA_MEMTAG                                                                                    \
    (((uint32_t)'c' << 24) | ((uint32_t)'r' << 16) | ((uint32_t)'s' << 8) | (uint32_t)'a')

/* Slots of the number array. */
#define CRYPTO_RSA_PUB_MODULUS (0)
#define CRYPTO_RSA_PUB_EXPONENT (1)
#define CRYPTO_RSA_PUB_BASE (2)
#define CRYPTO_RSA_PUB_ACCUM (3)
#define CRYPTO_RSA_CRT_P (0)
#define CRYPTO_RSA_CRT_Q (1)
#define CRYPTO_RSA_CRT_DP (2)
#define CRYPTO_RSA_CRT_DQ (3)
#define CRYPTO_RSA_CRT_QINV (4)
#define CRYPTO_RSA_CRT_BASE_P (5)
#define CRYPTO_RSA_CRT_BASE_Q (6)
#define CRYPTO_RSA_CRT_ACCUM_P (7)
#define CRYPTO_RSA_CRT_ACCUM_Q (8)

typedef struct CryptoBlobT {
    const uint8_t* data;
    int32_t length;
} CryptoBlobT;

typedef struct CryptoRsaT {
    CryptoNumT nums[9];
    int32_t crtPhase;       /* 0 while the p half runs, 1 for the q half */
    CryptoNumT* table;      /* current window table, null between exponentiations */
    CryptoNumT inlineTable; /* the one-entry table of a short exponent */
    uint32_t memGroupId;
    void* memGroupData;
    int32_t modulusLength;
    uint8_t block[CRYPTO_RSA_BLOCK_SIZE]; /* padded input, then the big-endian result */
    int16_t bitIndex;                     /* next exponent bit, negative when finished */
    uint8_t firstProduct;                 /* the accumulator still stands for 1 */
    uint8_t crt;
    int32_t elapsedMs;
    uint32_t elapsedUsec;
    int32_t stepCount;
    /* Working state of the Montgomery exponentiation. */
    int32_t state;        /* CRYPTO_RSA_STATE_* */
    int32_t montWords;    /* words of the current modulus */
    uint64_t montInverse; /* -modulus^-1 mod 2^64 */
    /* Private operations: n = p q, and while an operation runs the blinding inverse and the blinded input
       that the result is checked against. */
    CryptoNumT modulus;
    CryptoNumT blindInverse;  /* r^-1 mod n in Montgomery form */
    CryptoNumT blinded;       /* m r^e mod n */
    CryptoNumT montSquare[2]; /* R^2 mod p and mod q */
    uint8_t blinding;         /* the key's public exponent is 65537: operations are blinded and checked */
    uint8_t constantTime;     /* p and q have the same word count: the recombination runs in constant time */
    int32_t halfWords;        /* that word count */
} CryptoRsaT;

#define CRYPTO_RSA_STATE_EMPTY (0)
#define CRYPTO_RSA_STATE_LOADED (1)
#define CRYPTO_RSA_STATE_DONE (2)
#define CRYPTO_RSA_STATE_FAILED (-1)

/* 0, CRYPTO_ERR_RSA_MODULUS_LENGTH for a modulus length outside 64..520, CRYPTO_ERR_RSA_NUMBER_LENGTH for an
   exponent length outside 1..520,
   CRYPTO_ERR_RSA_EVEN_MODULUS for a modulus that is even (no RSA modulus is). */
int32_t CryptoRsaInitPublic(CryptoRsaT* rsa, const uint8_t* modulus, int32_t modulusLength,
                            const uint8_t* exponent, int32_t exponentLength);
/* 0, CRYPTO_ERR_RSA_MODULUS_LENGTH for a modulus length outside 64..520, CRYPTO_ERR_RSA_NUMBER_LENGTH for a
   number longer than 520 bytes, CRYPTO_ERR_RSA_EVEN_MODULUS for an even prime. */
int32_t CryptoRsaInitPrivate(CryptoRsaT* rsa, int32_t modulusLength, const CryptoBlobT* p,
                             const CryptoBlobT* q, const CryptoBlobT* dP, const CryptoBlobT* dQ,
                             const CryptoBlobT* qInv);
/* 0, or -1 when the message is longer than the modulus length minus 11 (or no key is loaded). */
int32_t CryptoRsaSetupEncrypt(CryptoRsaT* rsa, const uint8_t* message, int32_t length);
int32_t CryptoRsaSetupSign(CryptoRsaT* rsa, const uint8_t* message, int32_t length);
/* 0, or -1 when the block is not exactly the modulus length or not below the modulus. */
int32_t CryptoRsaSetupRaw(CryptoRsaT* rsa, const uint8_t* block, int32_t length);
/* 1 while unfinished, 0 when the result is in the block buffer, -1 when the operation failed
   (nothing set up, no memory for the window table, or a private result that failed its check: a faulty
   result is never released). count 0 means no limit. A private operation runs in time independent of the
   key and the input: fixed 5-bit windows with every table entry read, the input blinded with a random
   factor when the public exponent is 65537, and the result checked against the public exponent before it
   is written. */
int32_t CryptoRsaStep(CryptoRsaT* rsa, int32_t count);
/* Releases the window table of an operation abandoned before it finished. */
void CryptoRsaRelease(CryptoRsaT* rsa);

#ifdef __cplusplus
}
#endif

#endif
