/* Which instruction-set extensions the ciphers, digests and big-number products may use. */
#ifndef NETSDK_CRYPTO_CPUFEATURES_H
#define NETSDK_CRYPTO_CPUFEATURES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_CPU_AESNI 0x01u  /* AES-NI with SSE4.1 */
#define CRYPTO_CPU_PCLMUL 0x02u /* carry-less multiply */
#define CRYPTO_CPU_SHA 0x04u    /* SHA extensions */
#define CRYPTO_CPU_AVX2 0x08u
#define CRYPTO_CPU_AVX512 0x10u /* AVX-512 F, VL and BW */
#define CRYPTO_CPU_MULX 0x20u   /* mulx (BMI2) with the adcx/adox carry chains (ADX) */
#define CRYPTO_CPU_ALL 0xffu

/* Features of this processor that are enabled (detected once, then limited by the mask). */
uint32_t CryptoCpuFeatures(void);

/* Limits the features in use to those in the mask; 0 forces the portable code. Meant for tests
   comparing the code paths; call it while no other thread is inside the crypto functions. */
void CryptoCpuSetMask(uint32_t mask);

#ifdef __cplusplus
}
#endif

#endif
