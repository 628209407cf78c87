/* AES-GCM (NIST SP 800-38D) with 96-bit IVs, in place over a caller-owned record. */
#ifndef NETSDK_CRYPTO_GCM_H
#define NETSDK_CRYPTO_GCM_H

#include "netsdk/crypto/aes.h"

#include "netsdk/crypto/cryptoerr.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_GCM_IV_SIZE 12
#define CRYPTO_GCM_TAG_SIZE 16
/* Shortest tag an opening accepts (the smallest tag length SP 800-38D allows). */
#define CRYPTO_GCM_MIN_OPEN_TAG_SIZE 4
#define CRYPTO_GCM_SEAL 0
#define CRYPTO_GCM_OPEN 1
#define CRYPTO_GCM_POWERS 8

typedef struct CryptoGcmT {
    uint64_t HL[16];    /* low halves of i x H for the 4-bit GHASH tables */
    uint64_t HH[16];    /* high halves */
    uint64_t length;    /* data bytes of the current message */
    uint64_t aadLength; /* additional-data bytes of the current message */
    uint8_t encryptedJ0[16];
    uint8_t counter[16];
    uint8_t accumulator[16];
    int32_t mode; /* CRYPTO_GCM_SEAL or CRYPTO_GCM_OPEN */
    CryptoAesKeyScheduleT schedule;
    uint8_t powers[CRYPTO_GCM_POWERS][16]; /* H^1..H^8 byte-reversed, for the carry-less multiply */
} CryptoGcmT;

/* Zeroes the record, expands the key (16 or 32 bytes) and computes H and its tables. 0, or -1 for a bad key.
 */
int32_t CryptoGcmInit(CryptoGcmT* state, const uint8_t* key, int32_t keyLength);
/* Encrypts in place and writes the leading tagLength bytes of the tag. Returns the length, or
   CRYPTO_ERR_FAILED when the IV is not 12 bytes, the tag length is above 16, a length is negative or the
   record has no key. */
int32_t CryptoGcmEncrypt(CryptoGcmT* state, uint8_t* data, int32_t length, const uint8_t* iv,
                         int32_t ivLength, const uint8_t* aad, int32_t aadLength, uint8_t* tag,
                         int32_t tagLength);
/* Checks the tag over the cipher text first and decrypts only when it matches (constant-time compare).
   Returns the length; -1 for a bad length, IV or tag length, and on a mismatch, when the buffer is zeroed. */
int32_t CryptoGcmDecrypt(CryptoGcmT* state, uint8_t* data, int32_t length, const uint8_t* iv,
                         int32_t ivLength, const uint8_t* aad, int32_t aadLength, const uint8_t* tag,
                         int32_t tagLength);

#ifdef __cplusplus
}
#endif

#endif
