/* SHA-1 message digest (FIPS 180-4) over a caller-owned state. */
#ifndef NETSDK_CRYPTO_SHA1_H
#define NETSDK_CRYPTO_SHA1_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_SHA1_DIGEST_SIZE 20
#define CRYPTO_SHA1_BLOCK_SIZE 64

typedef struct CryptoSha1T {
    uint64_t count;   /* bytes consumed in full blocks */
    uint32_t waiting; /* bytes waiting in the block buffer */
    uint32_t h[5];
    uint8_t block[CRYPTO_SHA1_BLOCK_SIZE];
} CryptoSha1T;

/* hashSize is not read; it keeps the signature of the hash table. */
void CryptoSha1Init(CryptoSha1T* state, int32_t hashSize);
/* A negative length is ignored. */
void CryptoSha1Update(CryptoSha1T* state, const void* data, int32_t length);
/* Writes min(20, outputLength) bytes. */
void CryptoSha1Final(CryptoSha1T* state, void* output, int32_t outputLength);

#ifdef __cplusplus
}
#endif

#endif
