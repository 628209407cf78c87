/* Cryptographic random bytes, the ARC4 primitive and the unscrambling of stored texts. */
#ifndef NETSDK_PLATFORM_CRYPTRAND_H
#define NETSDK_PLATFORM_CRYPTRAND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptoArc4T {
    uint8_t state[256];
    uint8_t i;
    uint8_t j;
} CryptoArc4T;

/* Opens the system random source; 0, or -1 when it is not usable. */
int32_t CryptoRandInit(void);
void CryptoRandShutdown(void);
/* Fills the buffer with cryptographic random bytes: 0 on success, -1 when the system source failed
   (the buffer is then zeroed and must not be used). There is no predictable fallback. */
int32_t CryptoRandGet(uint8_t* buffer, int32_t length);

/* ARC4 key schedule; a warm-up of 2 or more drops warmUp x 256 keystream bytes. */
void CryptoArc4Init(CryptoArc4T* arc4, const uint8_t* key, int32_t keyLength, int32_t warmUp);
/* XORs the next length keystream bytes into the buffer. */
void CryptoArc4Apply(CryptoArc4T* arc4, uint8_t* buffer, int32_t length);

/* Turns a stored scrambled text back into clear text in place (its own inverse); returns 0. */
int32_t NetLibStringUnscramble(uint8_t* buffer, int32_t bufferLength, const uint8_t* key, int32_t keyLength);

#ifdef __cplusplus
}
#endif

#endif
