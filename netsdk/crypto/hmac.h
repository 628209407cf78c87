/* HMAC (RFC 2104) over any digest of the hash table. */
#ifndef NETSDK_CRYPTO_HMAC_H
#define NETSDK_CRYPTO_HMAC_H

#include "netsdk/crypto/hash.h"

#include "netsdk/crypto/cryptoerr.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One piece of an HMAC input list. */
typedef struct CryptoHmacBufferT {
    const uint8_t* data;
    int32_t length;
} CryptoHmacBufferT;

/* HMAC of one buffer; writes min(digest size, outputLength) bytes. 0, or -1 for an unknown type. */
int32_t CryptoHmacCalc(uint8_t* output, int32_t outputLength, const uint8_t* data, int32_t dataLength,
                       const uint8_t* key, int32_t keyLength, CryptoHashTypeE type);
/* HMAC of the concatenation of the list's buffers, fed in order without copying them together. */
int32_t CryptoHmacCalcList(uint8_t* output, int32_t outputLength, const CryptoHmacBufferT* list,
                           int32_t count, const uint8_t* key, int32_t keyLength, CryptoHashTypeE type);

#ifdef __cplusplus
}
#endif

#endif
