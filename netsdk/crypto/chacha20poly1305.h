/* ChaCha20-Poly1305 AEAD (RFC 8439), in place over a caller-owned 64-byte ChaCha20 state. */
#ifndef NETSDK_CRYPTO_CHACHA20POLY1305_H
#define NETSDK_CRYPTO_CHACHA20POLY1305_H

#include "netsdk/crypto/cryptoerr.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_CHACHA_KEY_SIZE 32
#define CRYPTO_CHACHA_SHORT_KEY_SIZE 16
#define CRYPTO_CHACHA_NONCE_SIZE 12
#define CRYPTO_CHACHA_TAG_SIZE 16
#define CRYPTO_CHACHA_BLOCK_SIZE 64
/* Shortest tag an opening accepts. */
#define CRYPTO_CHACHA_MIN_OPEN_TAG_SIZE 4

/* Words 0-3 the constant, 4-11 the key, 12 the block counter, 13-15 the nonce (all little-endian). */
typedef struct CryptoChachaT {
    uint32_t words[16];
} CryptoChachaT;

/* A 32-byte key uses "expand 32-byte k"; any other length of at least 16 bytes takes the first 16 bytes
   twice with "expand 16-byte k". Returns 0, or -1 for a shorter or missing key (the record stays zeroed). */
int32_t CryptoChachaInit(CryptoChachaT* state, const uint8_t* key, int32_t keyLength);
/* Seals in place and writes min(16, tagLength) leading bytes of the tag. Returns the length, or -1 when the
   nonce is not 12 bytes, a length is negative or the record has no key. */
int32_t CryptoChachaEncrypt(CryptoChachaT* state, uint8_t* data, int32_t length, const uint8_t* nonce,
                            int32_t nonceLength, const uint8_t* aad, int32_t aadLength, uint8_t* tag,
                            int32_t tagLength);
/* Checks the tag over the cipher text first (constant-time compare of tagLength bytes, 4 to 16) and decrypts
   only when it matches. Returns the length, or -1 on a mismatch (the buffer is then zeroed) or bad input. */
int32_t CryptoChachaDecrypt(CryptoChachaT* state, uint8_t* data, int32_t length, const uint8_t* nonce,
                            int32_t nonceLength, const uint8_t* aad, int32_t aadLength, const uint8_t* tag,
                            int32_t tagLength);

/* The raw key stream XORed into data from the record's current block counter, which is advanced (carrying
   into word 13); used by the AEAD above and by tests. */
void CryptoChachaXor(CryptoChachaT* state, uint8_t* data, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
