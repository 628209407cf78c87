/* AES-128 and AES-256 (FIPS 197) with CBC mode over caller-owned records. */
#ifndef NETSDK_CRYPTO_AES_H
#define NETSDK_CRYPTO_AES_H

#include "netsdk/crypto/cryptoerr.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_AES_ENCRYPT 0
#define CRYPTO_AES_DECRYPT 1
#define CRYPTO_AES_BLOCK_SIZE 16
#define CRYPTO_AES_128_KEY_SIZE 16
#define CRYPTO_AES_256_KEY_SIZE 32
#define CRYPTO_AES_MAX_ROUNDS 14
#define CRYPTO_AES_MAX_ROUND_WORDS (4 * (CRYPTO_AES_MAX_ROUNDS + 1))

typedef struct CryptoAesKeyScheduleT {
    uint16_t rounds;                                   /* Nr: 10 or 14; 0 while no key is set */
    uint16_t keyWords;                                 /* Nk: 4 or 8 */
    uint32_t words[CRYPTO_AES_MAX_ROUND_WORDS];        /* round-key words, first key byte in the top byte */
    uint8_t roundKeys[4 * CRYPTO_AES_MAX_ROUND_WORDS]; /* the same round keys as bytes */
} CryptoAesKeyScheduleT;

/* CBC state: the key schedule and the chaining value that consecutive calls continue. */
typedef struct CryptoAesT {
    CryptoAesKeyScheduleT schedule;
    uint8_t chain[CRYPTO_AES_BLOCK_SIZE];
} CryptoAesT;

/* Key lengths 16 and 32 only; any other length leaves the schedule untouched and returns -1. The
   decryption direction holds the schedule of the equivalent inverse cipher. */
int32_t CryptoAesExpandKey(CryptoAesKeyScheduleT* schedule, const uint8_t* key, int32_t keyLength,
                           int32_t direction);
/* Zeroes the record, expands the key for the direction and copies the 16-byte chaining value.
   Returns 0, or -1 for a key length other than 16 or 32 (the record then stays zeroed). */
int32_t CryptoAesInit(CryptoAesT* state, const uint8_t* key, int32_t keyLength, int32_t direction,
                      const uint8_t* iv);
/* Process floor(length / 16) blocks in place; the bytes after the last whole block are left alone.
   A record without a key zeroes those blocks instead of passing them through. */
void CryptoAesEncryptCbc(CryptoAesT* state, uint8_t* data, int32_t length);
void CryptoAesDecryptCbc(CryptoAesT* state, uint8_t* data, int32_t length);
/* One block through the forward cipher; input and output may be the same. */
void CryptoAesEncryptBlock(const CryptoAesKeyScheduleT* schedule, const uint8_t* input, uint8_t* output);

#ifdef __cplusplus
}
#endif

#endif
