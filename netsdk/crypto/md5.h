/* MD5 message digest (RFC 1321) over a caller-owned state. */
#ifndef NETSDK_CRYPTO_MD5_H
#define NETSDK_CRYPTO_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_MD5_DIGEST_SIZE 16
#define CRYPTO_MD5_BLOCK_SIZE 64
/* Output length from which final writes lower-case hex text with a NUL instead of binary. */
#define CRYPTO_MD5_HEX_OUTPUT_MIN 33

typedef struct CryptoMd5T {
    uint8_t block[CRYPTO_MD5_BLOCK_SIZE + 8]; /* the padding may touch the 8 spare bytes */
    uint64_t count;                           /* all bytes fed so far */
    uint32_t a, b, c, d;
} CryptoMd5T;

/* hashSize is not read; it keeps the signature of the hash table. */
void CryptoMd5Init(CryptoMd5T* state, int32_t hashSize);
/* A negative length means data is a NUL-terminated string. */
void CryptoMd5Update(CryptoMd5T* state, const void* data, int32_t length);
/* Up to 32 bytes of output: the binary digest truncated to the length; 33 or more: 32 hex digits and NUL. */
void CryptoMd5Final(CryptoMd5T* state, void* output, int32_t outputLength);

#ifdef __cplusplus
}
#endif

#endif
