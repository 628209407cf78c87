/*
 * Computes an HMAC with a digest chosen by type, over one buffer or a list of buffers treated as
 * one message. The key is turned into an inner and an outer pad; the message is hashed behind the
 * inner pad, and that digest is hashed again behind the outer one. One state is reused for each of
 * these hashes, so each begins with its own Init.
 */
#include "netsdk/crypto/hmac.h"

#include "netsdk/crypto/cryptoutil.h"
#include <string.h>

#define HMAC_INNER_PAD 0x36
#define HMAC_OUTER_PAD 0x5c
#define HMAC_SMALL_BLOCK 64
#define HMAC_LARGE_BLOCK 128
#define HMAC_LARGE_DIGEST_MIN 48

int32_t CryptoHmacCalc(uint8_t* output, int32_t outputLength, const uint8_t* data, int32_t dataLength,
                       const uint8_t* key, int32_t keyLength, CryptoHashTypeE type) {
    CryptoHmacBufferT one = {data, dataLength};
    return CryptoHmacCalcList(output, outputLength, &one, 1, key, keyLength, type);
}

int32_t CryptoHmacCalcList(uint8_t* output, int32_t outputLength, const CryptoHmacBufferT* list,
                           int32_t count, const uint8_t* key, int32_t keyLength, CryptoHashTypeE type) {
    const CryptoHashT* hash = CryptoHashGet(type);
    if (hash == NULL) {
        return CRYPTO_ERR_FAILED;
    }
    const int32_t digestSize = hash->hashSize;
    /* SHA-384 and SHA-512, with digests of 48 and 64 bytes, work on 128-byte blocks; smaller
       digests here get 64. */
    const int32_t blockSize = digestSize < HMAC_LARGE_DIGEST_MIN ? HMAC_SMALL_BLOCK : HMAC_LARGE_BLOCK;
    CryptoHashStateT state;
    uint8_t innerPad[CRYPTO_HASH_MAX_BLOCK_SIZE];
    uint8_t outerPad[CRYPTO_HASH_MAX_BLOCK_SIZE];
    uint8_t digest[CRYPTO_HASH_MAX_DIGEST_SIZE];

    if (key == NULL || keyLength < 0) {
        keyLength = 0;
    }
    /* Shorter keys must be padded with zeros to a full block. A key longer than a block is
       replaced by its digest. */
    memset(innerPad, 0, sizeof(innerPad));
    if (keyLength > blockSize) {
        hash->Init(&state, digestSize);
        hash->Update(&state, key, keyLength);
        hash->Final(&state, innerPad, digestSize);
    } else if (keyLength > 0) {
        memcpy(innerPad, key, (size_t)keyLength);
    }
    for (int32_t i = 0; i < blockSize; i++) {
        /* The outer pad is taken first, while innerPad still holds the bare key block. */
        outerPad[i] = (uint8_t)(innerPad[i] ^ HMAC_OUTER_PAD);
        innerPad[i] ^= HMAC_INNER_PAD;
    }

    hash->Init(&state, digestSize);
    hash->Update(&state, innerPad, blockSize);
    /* A null list gives the MAC of an empty message, and empty entries are skipped. */
    for (int32_t i = 0; list != NULL && i < count; i++) {
        if (list[i].data != NULL && list[i].length > 0) {
            hash->Update(&state, list[i].data, list[i].length);
        }
    }
    hash->Final(&state, digest, digestSize);

    hash->Init(&state, digestSize);
    hash->Update(&state, outerPad, blockSize);
    hash->Update(&state, digest, digestSize);
    if (output != NULL && outputLength > 0) {
        /* Asking for 64 bytes of SHA-256 passes 32 to Final; asking for 16 passes 16. */
        hash->Final(&state, output, outputLength < digestSize ? outputLength : digestSize);
    }

    /* the pads and the inner digest are key material */
    CryptoWipe(innerPad, sizeof(innerPad));
    CryptoWipe(outerPad, sizeof(outerPad));
    CryptoWipe(digest, sizeof(digest));
    CryptoWipe(&state, sizeof(state));
    return 0;
}
