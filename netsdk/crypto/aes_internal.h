/* AES internals shared with the GCM module; not for other callers. */
#ifndef NETSDK_CRYPTO_AES_INTERNAL_H
#define NETSDK_CRYPTO_AES_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "netsdk/crypto/aes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whole blocks through the portable, table-free forward cipher, several at a time. */
void CryptoAesEncryptBlocksPortable(const CryptoAesKeyScheduleT* schedule, const uint8_t* input,
                                    uint8_t* output, size_t blocks);

#ifdef __cplusplus
}
#endif

#endif
