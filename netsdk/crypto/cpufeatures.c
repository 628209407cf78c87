#include "netsdk/crypto/cpufeatures.h"

static _Atomic uint32_t cryptoCpuDetected = 0x80000000u; /* high bit: not yet detected */
static _Atomic uint32_t cryptoCpuMask = CRYPTO_CPU_ALL;

static uint32_t cryptoCpuDetect(void) {
    uint32_t features = 0;
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1")) {
        features |= CRYPTO_CPU_AESNI;
    }
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
        features |= CRYPTO_CPU_PCLMUL;
    }
    if (__builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1")) {
        features |= CRYPTO_CPU_SHA;
    }
    if (__builtin_cpu_supports("avx2")) {
        features |= CRYPTO_CPU_AVX2;
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw")) {
        features |= CRYPTO_CPU_AVX512;
    }
#endif
    return features;
}

uint32_t CryptoCpuFeatures(void) {
    uint32_t detected = cryptoCpuDetected;
    if (detected & 0x80000000u) {
        detected = cryptoCpuDetect();
        cryptoCpuDetected = detected;
    }
    return detected & cryptoCpuMask;
}

void CryptoCpuSetMask(uint32_t mask) {
    cryptoCpuMask = mask;
}
