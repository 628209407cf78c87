/* SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4) over a caller-owned state. */
#ifndef NETSDK_CRYPTO_SHA2_H
#define NETSDK_CRYPTO_SHA2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_SHA224_DIGEST_SIZE 28
#define CRYPTO_SHA256_DIGEST_SIZE 32
#define CRYPTO_SHA384_DIGEST_SIZE 48
#define CRYPTO_SHA512_DIGEST_SIZE 64
#define CRYPTO_SHA256_BLOCK_SIZE 64
#define CRYPTO_SHA512_BLOCK_SIZE 128
#define CRYPTO_SHA2_MAX_DIGEST_SIZE 64
#define CRYPTO_SHA2_MAX_BLOCK_SIZE 128

typedef struct CryptoSha2T {
    uint64_t count;    /* bytes consumed in full blocks */
    uint8_t hashSize;  /* 28, 32, 48 or 64 */
    uint8_t blockSize; /* 64 below 48 bytes of digest, else 128 */
    uint8_t waiting;   /* bytes waiting in the block buffer */
    union {
        uint32_t h32[8]; /* SHA-224/256 chaining words */
        uint64_t h64[8]; /* SHA-384/512 chaining words */
    } h;
    uint8_t block[CRYPTO_SHA2_MAX_BLOCK_SIZE];
} CryptoSha2T;

/* hashSize 28, 32, 48 or 64 selects SHA-224, -256, -384 or -512; any other size is taken as 32. */
void CryptoSha2Init(CryptoSha2T* state, int32_t hashSize);
/* A negative length is ignored. */
void CryptoSha2Update(CryptoSha2T* state, const void* data, int32_t length);
/* Writes min(digest size, outputLength) bytes. */
void CryptoSha2Final(CryptoSha2T* state, void* output, int32_t outputLength);

#ifdef __cplusplus
}
#endif

#endif
