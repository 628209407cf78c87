/* 128-bit x64 MurmurHash3 with fixed lane seeds, usable through the hash table. Not a secure digest. */
#ifndef NETSDK_CRYPTO_MURMUR3_H
#define NETSDK_CRYPTO_MURMUR3_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_MURMUR3_DIGEST_SIZE 16

typedef struct CryptoMurmur3T {
    uint64_t h1;
    uint64_t h2;
    uint64_t count; /* all bytes fed so far */
    uint8_t tail[16];
} CryptoMurmur3T;

/* hashSize is not read; it keeps the signature of the hash table. */
void CryptoMurmur3Init(CryptoMurmur3T* state, int32_t hashSize);
/* A negative length is ignored. */
void CryptoMurmur3Update(CryptoMurmur3T* state, const void* data, int32_t length);
/* Writes the first outputLength bytes (1 to 16) of the result; any other length writes nothing. */
void CryptoMurmur3Final(CryptoMurmur3T* state, void* output, int32_t outputLength);

#ifdef __cplusplus
}
#endif

#endif
