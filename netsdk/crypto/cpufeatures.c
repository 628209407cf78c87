/*
 * Asks an x86 processor which instruction-set extensions it has, keeps the answer in one atomic
 * word, and hands it out cut down by a second atomic word, the mask. The first query runs the
 * detection; later ones read the stored word. A new mask takes effect on the next query and loses
 * nothing, since the detected word stays whole. On other processors or compilers the detection
 * finds nothing, so callers get 0.
 */
#include "netsdk/crypto/cpufeatures.h"

static _Atomic uint32_t cryptoCpuDetected = 0x80000000u; /* high bit: not yet detected */
static _Atomic uint32_t cryptoCpuMask = CRYPTO_CPU_ALL;

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define CPU_HAVE_X86 1

/* cpuid leaf 1, ecx */
#define CPUID1_PCLMUL (1u << 1)
#define CPUID1_SSSE3 (1u << 9)
#define CPUID1_SSE41 (1u << 19)
#define CPUID1_AES (1u << 25)
#define CPUID1_OSXSAVE (1u << 27)
/* cpuid leaf 7, ebx */
#define CPUID7_AVX2 (1u << 5)
#define CPUID7_BMI2 (1u << 8)
#define CPUID7_AVX512F (1u << 16)
#define CPUID7_ADX (1u << 19)
#define CPUID7_SHA (1u << 29)
#define CPUID7_AVX512BW (1u << 30)
#define CPUID7_AVX512VL (1u << 31)
/* register state the operating system saves (XCR0) */
#define XCR0_YMM 0x06u
#define XCR0_ZMM 0xe6u

static uint32_t cryptoCpuXcr0(void) {
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    (void)high;
    return low;
}
#endif

static uint32_t cryptoCpuDetect(void) {
    uint32_t features = 0;
#ifdef CPU_HAVE_X86
    unsigned int eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return 0;
    }
    const uint32_t leaf1 = ecx;
    uint32_t leaf7 = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        leaf7 = ebx;
    }
    const int sse41 = (leaf1 & CPUID1_SSE41) && (leaf1 & CPUID1_SSSE3);
    if (sse41 && (leaf1 & CPUID1_AES)) {
        features |= CRYPTO_CPU_AESNI;
    }
    if (sse41 && (leaf1 & CPUID1_PCLMUL)) {
        features |= CRYPTO_CPU_PCLMUL;
    }
    if (sse41 && (leaf7 & CPUID7_SHA)) {
        features |= CRYPTO_CPU_SHA;
    }
    if ((leaf7 & (CPUID7_BMI2 | CPUID7_ADX)) == (CPUID7_BMI2 | CPUID7_ADX)) {
        features |= CRYPTO_CPU_MULX;
    }
    /* xgetbv raises an invalid-opcode fault unless the system has enabled it, which OSXSAVE
       reports, so the bit is tested first. */
    const uint32_t xcr0 = (leaf1 & CPUID1_OSXSAVE) ? cryptoCpuXcr0() : 0;
    if ((xcr0 & XCR0_YMM) == XCR0_YMM && (leaf7 & CPUID7_AVX2)) {
        features |= CRYPTO_CPU_AVX2;
    }
    const uint32_t avx512 = CPUID7_AVX512F | CPUID7_AVX512BW | CPUID7_AVX512VL;
    /* 0xe6 contains the bits of 0x06 and three more, so AVX-512 needs more saved state than AVX2. */
    if ((xcr0 & XCR0_ZMM) == XCR0_ZMM && (leaf7 & avx512) == avx512) {
        features |= CRYPTO_CPU_AVX512;
    }
#endif
    return features;
}

uint32_t CryptoCpuFeatures(void) {
    uint32_t detected = cryptoCpuDetected;
    /* Two threads may both detect at first use; they store the same value, so no lock is needed. */
    if (detected & 0x80000000u) {
        detected = cryptoCpuDetect();
        cryptoCpuDetected = detected;
    }
    return detected & cryptoCpuMask;
}

void CryptoCpuSetMask(uint32_t mask) {
    cryptoCpuMask = mask;
}
