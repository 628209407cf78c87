/* Table of the SDK's digests, indexed by hash type, so that a digest can be chosen at run time. */
#ifndef NETSDK_CRYPTO_HASH_H
#define NETSDK_CRYPTO_HASH_H

#include "netsdk/crypto/md5.h"
#include "netsdk/crypto/murmur3.h"
#include "netsdk/crypto/sha1.h"
#include "netsdk/crypto/sha2.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum CryptoHashTypeE {
    CRYPTO_HASH_NONE = 0,
    CRYPTO_HASH_MURMUR3 = 1,
    CRYPTO_HASH_MD5 = 2,
    CRYPTO_HASH_SHA1 = 3,
    CRYPTO_HASH_SHA224 = 4,
    CRYPTO_HASH_SHA256 = 5,
    CRYPTO_HASH_SHA384 = 6,
    CRYPTO_HASH_SHA512 = 7,
    CRYPTO_HASH_NUMTYPES
} CryptoHashTypeE;

#define CRYPTO_HASH_MAX_DIGEST_SIZE 64
#define CRYPTO_HASH_MAX_BLOCK_SIZE 128

/* Room for the state of any digest in the table. */
typedef union CryptoHashStateT {
    CryptoMd5T md5;
    CryptoSha1T sha1;
    CryptoSha2T sha2;
    CryptoMurmur3T murmur3;
} CryptoHashStateT;

typedef void (*CryptoHashInitFuncT)(void* state, int32_t hashSize);
typedef void (*CryptoHashUpdateFuncT)(void* state, const void* data, int32_t length);
typedef void (*CryptoHashFinalFuncT)(void* state, void* output, int32_t outputLength);

/* One row of the constant hash table. */
typedef struct CryptoHashT {
    CryptoHashInitFuncT Init;
    CryptoHashUpdateFuncT Update;
    CryptoHashFinalFuncT Final;
    CryptoHashTypeE type;
    int32_t hashSize;
} CryptoHashT;

/* The row for types 1 to 7, null for any other value. */
const CryptoHashT* CryptoHashGet(CryptoHashTypeE type);
/* The digest size for types 1 to 7, -1 otherwise. */
int32_t CryptoHashGetSize(CryptoHashTypeE type);

#ifdef __cplusplus
}
#endif

#endif
