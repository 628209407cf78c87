/*
 * Computes a 16-byte authentication tag over additional data and message data, each padded with
 * zeros to whole blocks and followed by a block with both lengths. The one-shot entry point sets
 * up the state from the key, feeds the two inputs in that order and finishes with the reduction
 * and the key's second half. Long runs of blocks go through AVX-512 or AVX2 code when the
 * processor has it, and the rest goes through a scalar loop. All three paths read and leave the
 * accumulator in the same partially reduced form, so they can follow one another on one state.
 */
#include "netsdk/crypto/poly1305.h"

#include "netsdk/crypto/cpufeatures.h"
#include "netsdk/crypto/cryptoutil.h"

#include <stddef.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define POLY1305_HAVE_X86 1
#endif

#ifndef __SIZEOF_INT128__
#error "Poly1305 needs a compiler with 128-bit integers"
#endif

#define POLY1305_BLOCK 16

/* The accumulator is h0 + h1 * 2^64 + h2 * 2^128, kept partially reduced modulo 2^130 - 5. */
typedef struct Poly1305StateT {
    /* r is clamped, so r1 is a multiple of 4 and s1 is exact. */
    uint64_t r0, r1, s1; /* s1 = r1 * 5 / 4 folds 2^128 * r1 back below 2^130 */
    /* Between blocks h2 is at most 4, so the value may still exceed the modulus until the final
       step. */
    uint64_t h0, h1, h2;
    uint64_t pad0, pad1; /* s, added at the end */
} Poly1305StateT;

/* Whole 16-byte blocks, each with 2^128 added. */
static void poly1305Blocks(Poly1305StateT* st, const uint8_t* data, size_t blocks) {
    /* Each block is added to h, and the sum is multiplied by r. The work is done on local copies
       that are stored back after the last block, so zero blocks leave the state as it was. */
    typedef unsigned __int128 wideT;
    const uint64_t r0 = st->r0, r1 = st->r1, s1 = st->s1;
    uint64_t h0 = st->h0, h1 = st->h1, h2 = st->h2;
    for (size_t n = 0; n < blocks; n++, data += POLY1305_BLOCK) {
        wideT t = (wideT)h0 + CryptoLoad64Le(data);
        h0 = (uint64_t)t;
        t = (wideT)h1 + CryptoLoad64Le(data + 8) + (uint64_t)(t >> 64);
        h1 = (uint64_t)t;
        /* The 1 is the 2^128 bit that marks a full block; the rest is the carry out of the second
           word. */
        h2 += (uint64_t)(t >> 64) + 1;

        /* h1 * r1 has weight 2^128. As r1 is a multiple of 4, 2^128 * r1 equals 2^130 * (r1 / 4),
           which is 5 * (r1 / 4) = s1 here. */
        wideT d0 = (wideT)h0 * r0 + (wideT)h1 * s1;
        wideT d1 = (wideT)h0 * r1 + (wideT)h1 * r0 + (wideT)h2 * s1;
        /* h2 is only a few units and r0 is below 2^60, so the product fits into 64 bits. */
        uint64_t d2 = h2 * r0;

        h0 = (uint64_t)d0;
        d1 += (uint64_t)(d0 >> 64);
        h1 = (uint64_t)d1;
        h2 = d2 + (uint64_t)(d1 >> 64);

        /* fold the bits above 2^130 back in, times 5 */
        uint64_t c = (h2 >> 2) + (h2 & ~(uint64_t)3);
        /* c holds five times the part above bit 130 and had to be taken before this mask. With h2
           = 13, c is 3 + 12 = 15 = 5 * 3 and 1 remains. */
        h2 &= 3;
        t = (wideT)h0 + c;
        h0 = (uint64_t)t;
        t = (wideT)h1 + (uint64_t)(t >> 64);
        h1 = (uint64_t)t;
        /* The carry can raise h2 from 3 to 4, which the next block or the final reduction absorbs. */
        h2 += (uint64_t)(t >> 64);
    }
    st->h0 = h0;
    st->h1 = h1;
    st->h2 = h2;
}

/* The masks clear the top four bits of key bytes 3, 7, 11 and 15 and the low two bits of bytes 4,
   8 and 12. The scalar and vector products rely on these gaps to fit their sums without overflow. */
#define POLY1305_CLAMP0 0x0ffffffc0fffffffull
#define POLY1305_CLAMP1 0x0ffffffc0ffffffcull
#define POLY1305_P_LOW 5 /* 2^130 - p */

typedef unsigned __int128 poly1305Wide;

#define POLY1305_LIMB_BITS 26
#define POLY1305_LIMB_MASK 0x3ffffffu
#define POLY1305_LANES 4
#define POLY1305_WIDE_LANES 8
/* Inputs from 512 bytes on are considered for the eight-lane code, which first has to compute
   eight powers of r. */
#define POLY1305_WIDE_MIN_BLOCKS 32
/* inputs from this many blocks on go through the vector code */
#define POLY1305_VECTOR_MIN_BLOCKS 16

/* h = h * r modulo 2^130 - 5, partially reduced (the block step without a message). */
static void poly1305MulR(uint64_t* h, uint64_t r0, uint64_t r1, uint64_t s1) {
    /* Used to build the powers of r. The result is again partially reduced, so it can be passed
       straight back in for the next power. */
    poly1305Wide d0 = (poly1305Wide)h[0] * r0 + (poly1305Wide)h[1] * s1;
    poly1305Wide d1 = (poly1305Wide)h[0] * r1 + (poly1305Wide)h[1] * r0 + (poly1305Wide)h[2] * s1;
    uint64_t d2 = h[2] * r0;
    h[0] = (uint64_t)d0;
    d1 += (uint64_t)(d0 >> 64);
    h[1] = (uint64_t)d1;
    h[2] = d2 + (uint64_t)(d1 >> 64);
    uint64_t c = (h[2] >> 2) + (h[2] & ~(uint64_t)3);
    h[2] &= 3;
    poly1305Wide t = (poly1305Wide)h[0] + c;
    h[0] = (uint64_t)t;
    t = (poly1305Wide)h[1] + (uint64_t)(t >> 64);
    h[1] = (uint64_t)t;
    h[2] += (uint64_t)(t >> 64);
}

/* Splits a partially reduced value into five 26-bit limbs (the top limb may be a little wider). */
static void poly1305ToLimbs(const uint64_t* h, uint32_t* limbs) {
    /* The limbs start at bits 0, 26, 52, 78 and 104. The third straddles the two words, taking 12
       bits from the first and 14 from the second. */
    limbs[0] = (uint32_t)(h[0] & POLY1305_LIMB_MASK);
    limbs[1] = (uint32_t)((h[0] >> 26) & POLY1305_LIMB_MASK);
    limbs[2] = (uint32_t)(((h[0] >> 52) | (h[1] << 12)) & POLY1305_LIMB_MASK);
    limbs[3] = (uint32_t)((h[1] >> 14) & POLY1305_LIMB_MASK);
    /* No mask is applied, so the bits of h[2] stay in the limb: 24 bits come from h[1], and h[2] =
       4 sets bit 26. The limb still fits into 32 bits. */
    limbs[4] = (uint32_t)((h[1] >> 40) | (h[2] << 24));
}

#ifdef POLY1305_HAVE_X86
/* Only functions marked with this are built with AVX2 instructions, so the rest runs on any x86
   processor. Callers must test the CPU feature first. */
#define POLY1305_AVX2_TARGET __attribute__((target("avx2")))

/* d = h * r for four lanes of 26-bit limbs; s holds 5 * r for limbs 1 to 4. */
#define POLY1305_AVX2_MUL(d, h, r, s)                                                                        \
    do {                                                                                                     \
        d[0] = _mm256_add_epi64(                                                                             \
            _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(h[0], r[0]), _mm256_mul_epu32(h[1], s[4])),   \
                             _mm256_add_epi64(_mm256_mul_epu32(h[2], s[3]), _mm256_mul_epu32(h[3], s[2]))),  \
            _mm256_mul_epu32(h[4], s[1]));                                                                   \
        d[1] = _mm256_add_epi64(                                                                             \
            _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(h[0], r[1]), _mm256_mul_epu32(h[1], r[0])),   \
                             _mm256_add_epi64(_mm256_mul_epu32(h[2], s[4]), _mm256_mul_epu32(h[3], s[3]))),  \
            _mm256_mul_epu32(h[4], s[2]));                                                                   \
        d[2] = _mm256_add_epi64(                                                                             \
            _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(h[0], r[2]), _mm256_mul_epu32(h[1], r[1])),   \
                             _mm256_add_epi64(_mm256_mul_epu32(h[2], r[0]), _mm256_mul_epu32(h[3], s[4]))),  \
            _mm256_mul_epu32(h[4], s[3]));                                                                   \
        d[3] = _mm256_add_epi64(                                                                             \
            _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(h[0], r[3]), _mm256_mul_epu32(h[1], r[2])),   \
                             _mm256_add_epi64(_mm256_mul_epu32(h[2], r[1]), _mm256_mul_epu32(h[3], r[0]))),  \
            _mm256_mul_epu32(h[4], s[4]));                                                                   \
        d[4] = _mm256_add_epi64(                                                                             \
            _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(h[0], r[4]), _mm256_mul_epu32(h[1], r[3])),   \
                             _mm256_add_epi64(_mm256_mul_epu32(h[2], r[2]), _mm256_mul_epu32(h[3], r[1]))),  \
            _mm256_mul_epu32(h[4], r[0]));                                                                   \
    } while (0)

/* Carries the 64-bit limb sums back to 26 bits each, folding the top carry times 5 into limb 0. */
POLY1305_AVX2_TARGET static inline void poly1305Avx2Carry(__m256i* h, const __m256i* d) {
    /* Two carry chains run interleaved, one from limb 0 upwards and one from limb 3 through limb 4
       back to limb 0. This shortens the dependency between instructions. The multiplication reads
       just the low 32 bits of each lane, so the limbs must be brought back below that before the
       next round. */
    const __m256i mask = _mm256_set1_epi64x(POLY1305_LIMB_MASK);
    __m256i c;
    __m256i t0 = d[0], t1 = d[1], t2 = d[2], t3 = d[3], t4 = d[4];
    c = _mm256_srli_epi64(t0, POLY1305_LIMB_BITS);
    t0 = _mm256_and_si256(t0, mask);
    t1 = _mm256_add_epi64(t1, c);
    c = _mm256_srli_epi64(t3, POLY1305_LIMB_BITS);
    t3 = _mm256_and_si256(t3, mask);
    t4 = _mm256_add_epi64(t4, c);
    c = _mm256_srli_epi64(t1, POLY1305_LIMB_BITS);
    t1 = _mm256_and_si256(t1, mask);
    t2 = _mm256_add_epi64(t2, c);
    c = _mm256_srli_epi64(t4, POLY1305_LIMB_BITS);
    t4 = _mm256_and_si256(t4, mask);
    /* A carry out of limb 4 has weight 2^130, which equals 5 modulo the prime; c + 4 * c gives
       that factor without a multiplication. */
    t0 = _mm256_add_epi64(t0, _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));
    c = _mm256_srli_epi64(t2, POLY1305_LIMB_BITS);
    t2 = _mm256_and_si256(t2, mask);
    t3 = _mm256_add_epi64(t3, c);
    c = _mm256_srli_epi64(t0, POLY1305_LIMB_BITS);
    t0 = _mm256_and_si256(t0, mask);
    t1 = _mm256_add_epi64(t1, c);
    c = _mm256_srli_epi64(t3, POLY1305_LIMB_BITS);
    t3 = _mm256_and_si256(t3, mask);
    /* Limbs 1 and 4 receive a last carry without being masked again, so they may slightly exceed
       26 bits, which the 32-bit multiplication inputs allow. */
    t4 = _mm256_add_epi64(t4, c);
    h[0] = t0;
    h[1] = t1;
    h[2] = t2;
    h[3] = t3;
    h[4] = t4;
}

/* Adds four message blocks (lane j takes block j) as 26-bit limbs with 2^128 set. */
POLY1305_AVX2_TARGET static inline void poly1305Avx2AddMessage(__m256i* h, const uint8_t* data) {
    const __m256i mask = _mm256_set1_epi64x(POLY1305_LIMB_MASK);
    /* The first load holds blocks 0 and 1, the second blocks 2 and 3. */
    __m256i a = _mm256_loadu_si256((const __m256i*)(const void*)data);
    __m256i b = _mm256_loadu_si256((const __m256i*)(const void*)(data + 32));
    /* Unpacking works within 128-bit halves and gives the low words in the block order 0, 2, 1, 3.
       The permutation swaps the middle two, so that lane j holds block j and meets the right power
       of r in the last round. */
    __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xd8);
    __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xd8);
    h[0] = _mm256_add_epi64(h[0], _mm256_and_si256(lo, mask));
    h[1] = _mm256_add_epi64(h[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask));
    h[2] = _mm256_add_epi64(
        h[2], _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask));
    h[3] = _mm256_add_epi64(h[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask));
    /* Limb 4 starts at bit 104, so 1 << 24 stands for 2^128. The message fills just the 24 bits
       below it, so the OR cannot collide. */
    h[4] = _mm256_add_epi64(h[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24)));
}

/* blocks is a multiple of four and at least four. Four interleaved accumulators advance by r^4; the last
   round multiplies them by r^4, r^3, r^2 and r so that their sum is the sequential result. */
POLY1305_AVX2_TARGET static void poly1305BlocksAvx2(Poly1305StateT* st, const uint8_t* data, size_t blocks) {
    /* power[k] is r^(k+1) in the 64-bit radix, each computed from the one before it. */
    uint64_t power[POLY1305_LANES][3];
    uint32_t limbs[POLY1305_LANES][5];
    power[0][0] = st->r0;
    power[0][1] = st->r1;
    power[0][2] = 0;
    for (int k = 1; k < POLY1305_LANES; k++) {
        power[k][0] = power[k - 1][0];
        power[k][1] = power[k - 1][1];
        power[k][2] = power[k - 1][2];
        poly1305MulR(power[k], st->r0, st->r1, st->s1);
    }
    for (int k = 0; k < POLY1305_LANES; k++) {
        poly1305ToLimbs(power[k], limbs[k]); /* limbs[k] = r^(k+1) */
    }
    __m256i r4[5], s4[5], rLast[5], sLast[5];
    for (int i = 0; i < 5; i++) {
        /* Every lane advances by the same r^4, because four blocks lie between two consecutive
           blocks of one lane. */
        r4[i] = _mm256_set1_epi64x(limbs[3][i]);
        s4[i] = _mm256_set1_epi64x(5 * (uint64_t)limbs[3][i]);
        /* lane j ends with r^(4 - j) */
        rLast[i] = _mm256_set_epi64x(limbs[0][i], limbs[1][i], limbs[2][i], limbs[3][i]);
        /* The set intrinsic takes the highest lane first, so r^4 listed last lands in lane 0,
           which holds the earliest block of the round. */
        sLast[i] = _mm256_set_epi64x(5 * (uint64_t)limbs[0][i], 5 * (uint64_t)limbs[1][i],
                                     5 * (uint64_t)limbs[2][i], 5 * (uint64_t)limbs[3][i]);
    }

    /* The accumulator from earlier blocks goes into lane 0 alone, as it has to be added to the
       first block only. In the other lanes it would be counted again with wrong powers. */
    uint64_t hs[3] = {st->h0, st->h1, st->h2};
    uint32_t start[5];
    poly1305ToLimbs(hs, start);
    __m256i h[5], d[5];
    for (int i = 0; i < 5; i++) {
        h[i] = _mm256_set_epi64x(0, 0, 0, start[i]);
    }
    /* The strict comparison leaves exactly four blocks for the closing round. With 16 blocks the
       loop runs three times and blocks 12 to 15 remain. */
    for (size_t n = 0; n + POLY1305_LANES < blocks; n += POLY1305_LANES, data += POLY1305_LANES * 16) {
        poly1305Avx2AddMessage(h, data);
        POLY1305_AVX2_MUL(d, h, r4, s4);
        poly1305Avx2Carry(h, d);
    }
    /* With eight blocks, lane 0 ends as (h + m0) * r^8 + m4 * r^4 and lane 3 as m3 * r^5 + m7 * r.
       These are the powers the one-block loop would give them. */
    poly1305Avx2AddMessage(h, data);
    POLY1305_AVX2_MUL(d, h, rLast, sLast);
    poly1305Avx2Carry(h, d);

    /* sum the lanes and return to the 64-bit radix */
    uint64_t sum[5];
    for (int i = 0; i < 5; i++) {
        /* The upper half is added to the lower, then the two remaining lanes are added together. */
        __m128i x = _mm_add_epi64(_mm256_castsi256_si128(h[i]), _mm256_extracti128_si256(h[i], 1));
        sum[i] = (uint64_t)_mm_cvtsi128_si64(_mm_add_epi64(x, _mm_unpackhi_epi64(x, x)));
    }
    /* The limbs are added rather than joined with OR, because the lane sums can be wider than 26
       bits and overlap their neighbours. */
    poly1305Wide acc = (poly1305Wide)sum[0] + ((poly1305Wide)sum[1] << 26) + ((poly1305Wide)sum[2] << 52) +
                       ((poly1305Wide)sum[3] << 78);
    uint64_t h0 = (uint64_t)acc;
    /* Limb 4 belongs at bit 104 and could pass the top of 128 bits there. It is added after the
       low word has been shifted out, at 104 - 64 = 40. */
    acc = (acc >> 64) + ((poly1305Wide)sum[4] << 40);
    uint64_t h1 = (uint64_t)acc;
    uint64_t h2 = (uint64_t)(acc >> 64);
    uint64_t c = (h2 >> 2) + (h2 & ~(uint64_t)3);
    /* The same fold as in the scalar step brings the state back to the form that the scalar code
       expects for the remaining blocks. */
    h2 &= 3;
    poly1305Wide t = (poly1305Wide)h0 + c;
    st->h0 = (uint64_t)t;
    t = (poly1305Wide)h1 + (uint64_t)(t >> 64);
    st->h1 = (uint64_t)t;
    st->h2 = h2 + (uint64_t)(t >> 64);
}
/* As with AVX2, only the marked functions use these instructions, and the dispatcher tests the
   processor before calling them. */
#define POLY1305_AVX512_TARGET __attribute__((target("avx512f,avx512vl")))

/* d = h * r for eight lanes of 26-bit limbs; s holds 5 * r for limbs 1 to 4. */
#define POLY1305_AVX512_MUL(d, h, r, s)                                                                      \
    do {                                                                                                     \
        d[0] = _mm512_add_epi64(                                                                             \
            _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(h[0], r[0]), _mm512_mul_epu32(h[1], s[4])),   \
                             _mm512_add_epi64(_mm512_mul_epu32(h[2], s[3]), _mm512_mul_epu32(h[3], s[2]))),  \
            _mm512_mul_epu32(h[4], s[1]));                                                                   \
        d[1] = _mm512_add_epi64(                                                                             \
            _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(h[0], r[1]), _mm512_mul_epu32(h[1], r[0])),   \
                             _mm512_add_epi64(_mm512_mul_epu32(h[2], s[4]), _mm512_mul_epu32(h[3], s[3]))),  \
            _mm512_mul_epu32(h[4], s[2]));                                                                   \
        d[2] = _mm512_add_epi64(                                                                             \
            _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(h[0], r[2]), _mm512_mul_epu32(h[1], r[1])),   \
                             _mm512_add_epi64(_mm512_mul_epu32(h[2], r[0]), _mm512_mul_epu32(h[3], s[4]))),  \
            _mm512_mul_epu32(h[4], s[3]));                                                                   \
        d[3] = _mm512_add_epi64(                                                                             \
            _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(h[0], r[3]), _mm512_mul_epu32(h[1], r[2])),   \
                             _mm512_add_epi64(_mm512_mul_epu32(h[2], r[1]), _mm512_mul_epu32(h[3], r[0]))),  \
            _mm512_mul_epu32(h[4], s[4]));                                                                   \
        d[4] = _mm512_add_epi64(                                                                             \
            _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(h[0], r[4]), _mm512_mul_epu32(h[1], r[3])),   \
                             _mm512_add_epi64(_mm512_mul_epu32(h[2], r[2]), _mm512_mul_epu32(h[3], r[1]))),  \
            _mm512_mul_epu32(h[4], r[0]));                                                                   \
    } while (0)

/* Carries the 64-bit limb sums back to 26 bits each, folding the top carry times 5 into limb 0. */
POLY1305_AVX512_TARGET static inline void poly1305Avx512Carry(__m512i* h, const __m512i* d) {
    /* The carry order is the one of the four-lane version, so the limbs keep the same bounds for
       the next multiplication. */
    const __m512i mask = _mm512_set1_epi64(POLY1305_LIMB_MASK);
    __m512i c;
    __m512i t0 = d[0], t1 = d[1], t2 = d[2], t3 = d[3], t4 = d[4];
    c = _mm512_srli_epi64(t0, POLY1305_LIMB_BITS);
    t0 = _mm512_and_si512(t0, mask);
    t1 = _mm512_add_epi64(t1, c);
    c = _mm512_srli_epi64(t3, POLY1305_LIMB_BITS);
    t3 = _mm512_and_si512(t3, mask);
    t4 = _mm512_add_epi64(t4, c);
    c = _mm512_srli_epi64(t1, POLY1305_LIMB_BITS);
    t1 = _mm512_and_si512(t1, mask);
    t2 = _mm512_add_epi64(t2, c);
    c = _mm512_srli_epi64(t4, POLY1305_LIMB_BITS);
    t4 = _mm512_and_si512(t4, mask);
    /* The carry out of limb 4 returns to limb 0 as c + 4 * c. */
    t0 = _mm512_add_epi64(t0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    c = _mm512_srli_epi64(t2, POLY1305_LIMB_BITS);
    t2 = _mm512_and_si512(t2, mask);
    t3 = _mm512_add_epi64(t3, c);
    c = _mm512_srli_epi64(t0, POLY1305_LIMB_BITS);
    t0 = _mm512_and_si512(t0, mask);
    t1 = _mm512_add_epi64(t1, c);
    c = _mm512_srli_epi64(t3, POLY1305_LIMB_BITS);
    t3 = _mm512_and_si512(t3, mask);
    t4 = _mm512_add_epi64(t4, c);
    h[0] = t0;
    h[1] = t1;
    h[2] = t2;
    h[3] = t3;
    h[4] = t4;
}

/* Adds eight message blocks (lane j takes block j) as 26-bit limbs with 2^128 set. */
POLY1305_AVX512_TARGET static inline void poly1305Avx512AddMessage(__m512i* h, const uint8_t* data) {
    const __m512i mask = _mm512_set1_epi64(POLY1305_LIMB_MASK);
    /* After unpacking, the low words stand in the block order 0, 4, 1, 5, 2, 6, 3, 7. This index
       list, written from the highest lane down, picks positions 0, 2, 4, 6, 1, 3, 5, 7 and so
       restores the order 0 to 7. */
    const __m512i order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
    __m512i a = _mm512_loadu_si512((const void*)data);
    __m512i b = _mm512_loadu_si512((const void*)(data + 64));
    __m512i lo = _mm512_permutexvar_epi64(order, _mm512_unpacklo_epi64(a, b));
    __m512i hi = _mm512_permutexvar_epi64(order, _mm512_unpackhi_epi64(a, b));
    h[0] = _mm512_add_epi64(h[0], _mm512_and_si512(lo, mask));
    h[1] = _mm512_add_epi64(h[1], _mm512_and_si512(_mm512_srli_epi64(lo, 26), mask));
    h[2] = _mm512_add_epi64(
        h[2], _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), mask));
    h[3] = _mm512_add_epi64(h[3], _mm512_and_si512(_mm512_srli_epi64(hi, 14), mask));
    /* The added bit is 2^128 in limb 4, just above the 24 message bits. */
    h[4] = _mm512_add_epi64(h[4], _mm512_or_si512(_mm512_srli_epi64(hi, 40), _mm512_set1_epi64(1 << 24)));
}

/* The same over eight lanes: blocks is a multiple of eight, the accumulators advance by r^8 and end with
   r^8 down to r. */
POLY1305_AVX512_TARGET static void poly1305BlocksAvx512(Poly1305StateT* st, const uint8_t* data,
                                                        size_t blocks) {
    /* Holds r up to r^8, built one multiplication at a time from the clamped key. */
    uint64_t power[POLY1305_WIDE_LANES][3];
    uint32_t limbs[POLY1305_WIDE_LANES][5];
    power[0][0] = st->r0;
    power[0][1] = st->r1;
    power[0][2] = 0;
    for (int k = 1; k < POLY1305_WIDE_LANES; k++) {
        power[k][0] = power[k - 1][0];
        power[k][1] = power[k - 1][1];
        power[k][2] = power[k - 1][2];
        poly1305MulR(power[k], st->r0, st->r1, st->s1);
    }
    for (int k = 0; k < POLY1305_WIDE_LANES; k++) {
        poly1305ToLimbs(power[k], limbs[k]); /* limbs[k] = r^(k+1) */
    }
    __m512i rStep[5], sStep[5], rLast[5], sLast[5];
    for (int i = 0; i < 5; i++) {
        /* The last entry is r^8, the distance between two blocks of the same lane. */
        rStep[i] = _mm512_set1_epi64(limbs[POLY1305_WIDE_LANES - 1][i]);
        sStep[i] = _mm512_set1_epi64(5 * (uint64_t)limbs[POLY1305_WIDE_LANES - 1][i]);
        /* lane j ends with r^(8 - j) */
        rLast[i] = _mm512_set_epi64(limbs[0][i], limbs[1][i], limbs[2][i], limbs[3][i], limbs[4][i],
                                    limbs[5][i], limbs[6][i], limbs[7][i]);
        /* r + 4 * r gives the multiples of five that fold products above 2^130. */
        sLast[i] = _mm512_add_epi64(rLast[i], _mm512_slli_epi64(rLast[i], 2));
    }

    uint64_t hs[3] = {st->h0, st->h1, st->h2};
    uint32_t start[5];
    poly1305ToLimbs(hs, start);
    __m512i h[5], d[5];
    for (int i = 0; i < 5; i++) {
        /* The last argument is lane 0, so the earlier accumulator joins only the first block. */
        h[i] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, start[i]);
    }
    /* The last eight blocks stay out of the loop: with 32 blocks it runs three times, and blocks
       24 to 31 get the descending powers below. */
    for (size_t n = 0; n + POLY1305_WIDE_LANES < blocks;
         n += POLY1305_WIDE_LANES, data += POLY1305_WIDE_LANES * 16) {
        poly1305Avx512AddMessage(h, data);
        POLY1305_AVX512_MUL(d, h, rStep, sStep);
        poly1305Avx512Carry(h, d);
    }
    poly1305Avx512AddMessage(h, data);
    POLY1305_AVX512_MUL(d, h, rLast, sLast);
    poly1305Avx512Carry(h, d);

    /* sum the lanes and return to the 64-bit radix */
    uint64_t sum[5];
    for (int i = 0; i < 5; i++) {
        /* Once each lane carries its own power of r, a plain sum over the lanes is the sequential
           result. */
        sum[i] = (uint64_t)_mm512_reduce_add_epi64(h[i]);
    }
    poly1305Wide acc = (poly1305Wide)sum[0] + ((poly1305Wide)sum[1] << 26) + ((poly1305Wide)sum[2] << 52) +
                       ((poly1305Wide)sum[3] << 78);
    uint64_t h0 = (uint64_t)acc;
    /* The low word is taken out first so that limb 4 does not overflow the 128-bit sum. */
    acc = (acc >> 64) + ((poly1305Wide)sum[4] << 40);
    uint64_t h1 = (uint64_t)acc;
    uint64_t h2 = (uint64_t)(acc >> 64);
    uint64_t c = (h2 >> 2) + (h2 & ~(uint64_t)3);
    h2 &= 3;
    poly1305Wide t = (poly1305Wide)h0 + c;
    st->h0 = (uint64_t)t;
    t = (poly1305Wide)h1 + (uint64_t)(t >> 64);
    st->h1 = (uint64_t)t;
    /* The top word may be 4 after this carry, the same bound the scalar loop leaves. */
    st->h2 = h2 + (uint64_t)(t >> 64);
}
#endif

/* Whole blocks through the vector code where it pays, the rest through the scalar step. */
static void poly1305BlocksAny(Poly1305StateT* state, const uint8_t* data, size_t blocks) {
#ifdef POLY1305_HAVE_X86
    /* The features are asked for on each call, and the state passes from one path to the next in
       block order. */
    const uint32_t features = CryptoCpuFeatures();
    /* With 45 blocks, 40 go through here and the other 5 through the scalar loop. At most 7 blocks
       are left, too few for the AVX2 branch. */
    if (blocks >= POLY1305_WIDE_MIN_BLOCKS && (features & CRYPTO_CPU_AVX512)) {
        size_t vectorBlocks = blocks - blocks % POLY1305_WIDE_LANES;
        poly1305BlocksAvx512(state, data, vectorBlocks);
        data += vectorBlocks * POLY1305_BLOCK;
        blocks -= vectorBlocks;
    }
    /* With AVX2 alone, 45 blocks split into 44 here and one scalar block. The count passed on is a
       nonzero multiple of four, as the vector function requires. */
    if (blocks >= POLY1305_VECTOR_MIN_BLOCKS && (features & CRYPTO_CPU_AVX2)) {
        size_t vectorBlocks = blocks - blocks % POLY1305_LANES;
        poly1305BlocksAvx2(state, data, vectorBlocks);
        data += vectorBlocks * POLY1305_BLOCK;
        blocks -= vectorBlocks;
    }
#endif
    /* Takes whatever is left, which may be nothing, and does all the work on other processors. */
    poly1305Blocks(state, data, blocks);
}

/* The key is 32 bytes: the first half becomes the multiplier r, the second half is kept unclamped
   for the final addition. */
static void poly1305Init(Poly1305StateT* state, const uint8_t* key) {
    state->r0 = CryptoLoad64Le(key) & POLY1305_CLAMP0;
    state->r1 = CryptoLoad64Le(key + 8) & POLY1305_CLAMP1;
    /* The shift loses nothing, because the clamp has cleared the low two bits of r1. This is 5 *
       r1 / 4. */
    state->s1 = state->r1 + (state->r1 >> 2);
    state->h0 = state->h1 = state->h2 = 0;
    state->pad0 = CryptoLoad64Le(key + 16);
    state->pad1 = CryptoLoad64Le(key + 24);
}

/* Ends on a block boundary, so it must be called once per complete input; splitting an input at
   other places would insert zeros in the middle. An empty input adds no block at all. */
static void poly1305UpdatePadded(Poly1305StateT* state, const uint8_t* data, size_t length) {
    if (data == NULL || length == 0) {
        return;
    }
    size_t blocks = length / POLY1305_BLOCK;
    poly1305BlocksAny(state, data, blocks);
    size_t rest = length - blocks * POLY1305_BLOCK;
    if (rest > 0) {
        /* The unused bytes are zero: an input of 20 bytes gives one whole block, then 4 bytes
           followed by 12 zeros. The padded block counts as full and also gets its 2^128 bit. */
        uint8_t last[POLY1305_BLOCK] = {0};
        memcpy(last, data + blocks * POLY1305_BLOCK, rest);
        poly1305Blocks(state, last, 1);
    }
}

/* The length block makes the zero padding unambiguous, since inputs that differ only in trailing
   zeros would otherwise give the same blocks. It must come last, after both padded inputs. */
static void poly1305Final(Poly1305StateT* state, uint64_t aadLength, uint64_t dataLength, uint8_t* tag) {
    uint8_t lengths[POLY1305_BLOCK];
    CryptoStore64Le(lengths, aadLength);
    CryptoStore64Le(lengths + 8, dataLength);
    poly1305Blocks(state, lengths, 1);

    /* final reduction: h - p when h >= p, chosen without a branch */
    poly1305Wide t = (poly1305Wide)state->h0 + POLY1305_P_LOW;
    uint64_t g0 = (uint64_t)t;
    t = (poly1305Wide)state->h1 + (uint64_t)(t >> 64);
    uint64_t g1 = (uint64_t)t;
    /* g is h + 5. It reaches 2^130 exactly when h is at least the prime, and then its low 130 bits
       are h - p. */
    uint64_t g2 = state->h2 + (uint64_t)(t >> 64);
    uint64_t useG = 0u - (g2 >> 2); /* all ones when h + 5 reaches 2^130 */
    /* Only the low 128 bits are chosen, because the tag is taken modulo 2^128 and the top word no
       longer matters. */
    uint64_t h0 = (state->h0 & ~useG) | (g0 & useG);
    uint64_t h1 = (state->h1 & ~useG) | (g1 & useG);

    t = (poly1305Wide)h0 + state->pad0;
    h0 = (uint64_t)t;
    /* The carry out of this sum is dropped, which is the reduction modulo 2^128. */
    h1 = h1 + state->pad1 + (uint64_t)(t >> 64);
    CryptoStore64Le(tag, h0);
    CryptoStore64Le(tag + 8, h1);

    /* The volatile stores keep the compiler from dropping the clearing of a state that is not read
       again. The structure consists of eight 64-bit words, so the loop covers all of it, including
       r and the pad. */
    volatile uint64_t* wipe = (volatile uint64_t*)(void*)state;
    for (size_t i = 0; i < sizeof(*state) / sizeof(uint64_t); i++) {
        wipe[i] = 0;
    }
}

/* key must point to 32 bytes and tag to room for 16. A Poly1305 key may authenticate one message
   only, so the caller has to supply a fresh key for each call. */
void CryptoPoly1305Calc(uint8_t* tag, const uint8_t* key, const uint8_t* aad, int32_t aadLength,
                        const uint8_t* data, int32_t dataLength) {
    Poly1305StateT state;
    /* A missing buffer counts as empty, whatever length came with it, so that the length block
       agrees with the bytes that were really processed. Negative lengths are treated likewise
       before they are converted to unsigned values. */
    if (aad == NULL || aadLength < 0) {
        aadLength = 0;
    }
    if (data == NULL || dataLength < 0) {
        dataLength = 0;
    }
    poly1305Init(&state, key);
    /* The additional data goes first. The order is part of the result, so a verifier must feed
       both inputs the same way. */
    poly1305UpdatePadded(&state, aad, (size_t)aadLength);
    poly1305UpdatePadded(&state, data, (size_t)dataLength);
    poly1305Final(&state, (uint64_t)aadLength, (uint64_t)dataLength, tag);
}
