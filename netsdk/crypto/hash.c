/*
 * Lets callers run a digest picked at run time through one set of function pointers. Each digest
 * has small adapters that turn the untyped state pointer back into its own type, and a constant
 * table ties them to a hash type and digest size. A caller gets a row from CryptoHashGet, then
 * calls Init, Update as often as needed and Final on the same state memory.
 */
#include "netsdk/crypto/hash.h"

#include <stddef.h>

/* The adapters exist because calling a function through a pointer of another type is undefined in
   C. state must be storage suited to the digest, such as a CryptoHashStateT. */
static void hashMurmur3Init(void* state, int32_t hashSize) {
    CryptoMurmur3Init((CryptoMurmur3T*)state, hashSize);
}

static void hashMurmur3Update(void* state, const void* data, int32_t length) {
    CryptoMurmur3Update((CryptoMurmur3T*)state, data, length);
}

static void hashMurmur3Final(void* state, void* output, int32_t outputLength) {
    CryptoMurmur3Final((CryptoMurmur3T*)state, output, outputLength);
}

static void hashMd5Init(void* state, int32_t hashSize) {
    CryptoMd5Init((CryptoMd5T*)state, hashSize);
}

static void hashMd5Update(void* state, const void* data, int32_t length) {
    CryptoMd5Update((CryptoMd5T*)state, data, length);
}

static void hashMd5Final(void* state, void* output, int32_t outputLength) {
    CryptoMd5Final((CryptoMd5T*)state, output, outputLength);
}

static void hashSha1Init(void* state, int32_t hashSize) {
    CryptoSha1Init((CryptoSha1T*)state, hashSize);
}

static void hashSha1Update(void* state, const void* data, int32_t length) {
    CryptoSha1Update((CryptoSha1T*)state, data, length);
}

static void hashSha1Final(void* state, void* output, int32_t outputLength) {
    CryptoSha1Final((CryptoSha1T*)state, output, outputLength);
}

/* Serves four table rows; hashSize is what tells the variants apart, so callers must pass the size
   from the row. */
static void hashSha2Init(void* state, int32_t hashSize) {
    CryptoSha2Init((CryptoSha2T*)state, hashSize);
}

static void hashSha2Update(void* state, const void* data, int32_t length) {
    CryptoSha2Update((CryptoSha2T*)state, data, length);
}

static void hashSha2Final(void* state, void* output, int32_t outputLength) {
    CryptoSha2Final((CryptoSha2T*)state, output, outputLength);
}

/* Rows must stay in enum order, since lookup goes by position. CRYPTO_HASH_NONE has no row, hence
   one fewer than CRYPTO_HASH_NUMTYPES. */
static const CryptoHashT cryptoHashTable[CRYPTO_HASH_NUMTYPES - 1] = {
    {hashMurmur3Init, hashMurmur3Update, hashMurmur3Final, CRYPTO_HASH_MURMUR3, CRYPTO_MURMUR3_DIGEST_SIZE},
    {hashMd5Init, hashMd5Update, hashMd5Final, CRYPTO_HASH_MD5, CRYPTO_MD5_DIGEST_SIZE},
    {hashSha1Init, hashSha1Update, hashSha1Final, CRYPTO_HASH_SHA1, CRYPTO_SHA1_DIGEST_SIZE},
    {hashSha2Init, hashSha2Update, hashSha2Final, CRYPTO_HASH_SHA224, CRYPTO_SHA224_DIGEST_SIZE},
    {hashSha2Init, hashSha2Update, hashSha2Final, CRYPTO_HASH_SHA256, CRYPTO_SHA256_DIGEST_SIZE},
    {hashSha2Init, hashSha2Update, hashSha2Final, CRYPTO_HASH_SHA384, CRYPTO_SHA384_DIGEST_SIZE},
    {hashSha2Init, hashSha2Update, hashSha2Final, CRYPTO_HASH_SHA512, CRYPTO_SHA512_DIGEST_SIZE},
};

const CryptoHashT* CryptoHashGet(CryptoHashTypeE type) {
    if (type < CRYPTO_HASH_MURMUR3 || type >= CRYPTO_HASH_NUMTYPES) {
        return NULL;
    }
    /* Types start at 1, so CRYPTO_HASH_SHA1, which is 3, finds index 2. The row is static and must
       not be freed. */
    return &cryptoHashTable[type - 1];
}

int32_t CryptoHashGetSize(CryptoHashTypeE type) {
    const CryptoHashT* hash = CryptoHashGet(type);
    return hash != NULL ? hash->hashSize : -1;
}
