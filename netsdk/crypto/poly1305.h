/* Poly1305 one-time authenticator (RFC 8439) in the layout of the ChaCha20-Poly1305 AEAD. */
#ifndef NETSDK_CRYPTO_POLY1305_H
#define NETSDK_CRYPTO_POLY1305_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_POLY1305_KEY_SIZE 32
#define CRYPTO_POLY1305_TAG_SIZE 16

/* Tag over aad, zero padding to 16, data, zero padding to 16, then both lengths as 64-bit little-endian. */
void CryptoPoly1305Calc(uint8_t* tag, const uint8_t* key, const uint8_t* aad, int32_t aadLength,
                        const uint8_t* data, int32_t dataLength);

#ifdef __cplusplus
}
#endif

#endif
