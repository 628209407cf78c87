/*
 * Generates the ChaCha20 key stream, XORs it into buffers in place, and joins it with Poly1305 to
 * seal and open messages. The caller-owned state is sixteen 32-bit words: constant in 0 to 3, key
 * in 4 to 11, block counter in 12, nonce in 13 to 15. Initialisation must succeed before sealing
 * or opening; each of those calls then loads its nonce, spends block 0 on the one-time
 * authenticator key and handles data from block 1 on. Bulk data passes through AVX-512, AVX2 and
 * portable code in turn, and each stage leaves the counter in the state for the next. The tag
 * covers the encrypted bytes, so sealing encrypts before it authenticates, while opening checks
 * the tag before it decrypts.
 */
#include "netsdk/crypto/chacha20poly1305.h"

#include "netsdk/crypto/cpufeatures.h"
#include "netsdk/crypto/cryptoutil.h"
#include "netsdk/crypto/poly1305.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
/* Gates both the vector routines and their dispatch; without it, all data goes through the
   portable loop. */
#define CHACHA_HAVE_X86 1
#endif

/* A double round is one pass over the columns and one over the diagonals, so 10 of them make the
   20 rounds of ChaCha20. */
#define CHACHA_DOUBLE_ROUNDS 10
/* Blocks handled per pass of the AVX2 loop: four registers of two blocks each, 8 * 64 = 512 bytes. */
#define CHACHA_AVX2_BLOCKS 8
#define CHACHA_AVX512_BLOCKS 16
#define CHACHA_COUNTER_WORD 12
#define CHACHA_NONCE_WORD 13
/* 16 * 64 = 1024 bytes, the smallest amount of data for which the AVX-512 path runs. */
#define CHACHA_AVX512_GROUP_BYTES (CHACHA_AVX512_BLOCKS * CRYPTO_CHACHA_BLOCK_SIZE)

/* The text fills all 16 bytes, so no terminating zero is stored; C allows this, and the array must
   not be used as a string. */
static const uint8_t chachaSigma[16] = "expand 32-byte k";
static const uint8_t chachaTau[16] = "expand 16-byte k";

/* n must lie in 1 to 31: with 0, the right shift would be by 32, which is undefined for a 32-bit
   value. The callers pass 16, 12, 8 and 7. */
static uint32_t chachaRotl(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

/* The quarter round, the only mixing step of the cipher. a to d are indexes into x, and each line
   uses the result of the one before, so the order is fixed. The vector macros below do the same
   steps on whole rows. */
#define CHACHA_QUARTER(x, a, b, c, d)                                                                        \
    do {                                                                                                     \
        x[a] += x[b];                                                                                        \
        x[d] = chachaRotl(x[d] ^ x[a], 16);                                                                  \
        x[c] += x[d];                                                                                        \
        x[b] = chachaRotl(x[b] ^ x[c], 12);                                                                  \
        x[a] += x[b];                                                                                        \
        x[d] = chachaRotl(x[d] ^ x[a], 8);                                                                   \
        x[c] += x[d];                                                                                        \
        x[b] = chachaRotl(x[b] ^ x[c], 7);                                                                   \
    } while (0)

/* Produces the 64 key stream bytes for the counter now in input and leaves input unchanged;
   stepping the counter is up to the caller. */
static void chachaBlock(const uint32_t* input, uint8_t* out) {
    uint32_t x[16];
    memcpy(x, input, sizeof(x));
    for (int i = 0; i < CHACHA_DOUBLE_ROUNDS; i++) {
        /* The first four quarter rounds work down the columns of the 4 x 4 word grid and the next
           four along its diagonals, so a change in one column spreads to the others. */
        CHACHA_QUARTER(x, 0, 4, 8, 12);
        CHACHA_QUARTER(x, 1, 5, 9, 13);
        CHACHA_QUARTER(x, 2, 6, 10, 14);
        CHACHA_QUARTER(x, 3, 7, 11, 15);
        CHACHA_QUARTER(x, 0, 5, 10, 15);
        CHACHA_QUARTER(x, 1, 6, 11, 12);
        CHACHA_QUARTER(x, 2, 7, 8, 13);
        CHACHA_QUARTER(x, 3, 4, 9, 14);
    }
#pragma GCC unroll 16
    /* The rounds alone can be run backwards; adding the input words makes the block one-way. Bytes
       are written lowest first by shifts, so the output is the same whatever the processor's byte
       order. */
    for (int i = 0; i < 16; i++) {
        uint32_t v = x[i] + input[i];
        out[4 * i] = (uint8_t)v;
        out[4 * i + 1] = (uint8_t)(v >> 8);
        out[4 * i + 2] = (uint8_t)(v >> 16);
        out[4 * i + 3] = (uint8_t)(v >> 24);
    }
    /* The rounds are invertible, so these working words would give back the key if they stayed on
       the stack. */
    CryptoWipe(x, sizeof(x));
}

/* The block counter is word 12 and carries into word 13. */
static void chachaAdvance(CryptoChachaT* state, uint32_t blocks) {
    /* Joins both words into one 64-bit counter: word 12 at 0xffffffff plus one block becomes 0 and
       word 13 goes up by one. When sealing or opening, word 13 holds nonce bytes, but the carry is
       not reached there: an int32_t length spans at most 2^25 blocks, counted from 1. */
    uint64_t counter = ((uint64_t)state->words[CHACHA_NONCE_WORD] << 32) | state->words[CHACHA_COUNTER_WORD];
    counter += blocks;
    state->words[CHACHA_COUNTER_WORD] = (uint32_t)counter;
    state->words[CHACHA_NONCE_WORD] = (uint32_t)(counter >> 32);
}

/* Handles any length, including zero. A short last piece still uses up a whole block: 100 bytes
   take two blocks, and the last 28 stream bytes are dropped, so a later call starts at the next
   block rather than in mid-block. */
static void chachaXorPortable(CryptoChachaT* state, uint8_t* data, size_t length) {
    uint8_t stream[CRYPTO_CHACHA_BLOCK_SIZE];
    while (length > 0) {
        size_t piece = length < CRYPTO_CHACHA_BLOCK_SIZE ? length : CRYPTO_CHACHA_BLOCK_SIZE;
        chachaBlock(state->words, stream);
        chachaAdvance(state, 1);
        for (size_t i = 0; i < piece; i++) {
            data[i] ^= stream[i];
        }
        data += piece;
        length -= piece;
    }
    CryptoWipe(stream, sizeof(stream));
}

#ifdef CHACHA_HAVE_X86
/* Two blocks per 256-bit register, one state row per register half; four pairs at once. */
#define CHACHA_AVX2_TARGET __attribute__((target("avx2")))

/* AVX2 has no 32-bit rotate, so two shifts are joined. The target attribute lets this compile
   without AVX2 enabled for the whole program, so callers must check the processor first. */
CHACHA_AVX2_TARGET static inline __m256i chachaRot256(__m256i x, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

/* Runs four quarter rounds side by side in each 128-bit half, one per column. Rotations by 16 and
   8 move whole bytes, so a single byte shuffle does them; 12 and 7 need the shift version. */
#define CHACHA_AVX2_HALF(a, b, c, d, rot16, rot8)                                                            \
    do {                                                                                                     \
        a = _mm256_add_epi32(a, b);                                                                          \
        d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);                                              \
        c = _mm256_add_epi32(c, d);                                                                          \
        b = chachaRot256(_mm256_xor_si256(b, c), 12);                                                        \
        a = _mm256_add_epi32(a, b);                                                                          \
        d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);                                               \
        c = _mm256_add_epi32(c, d);                                                                          \
        b = chachaRot256(_mm256_xor_si256(b, c), 7);                                                         \
    } while (0)

/* blocks8 counts groups of eight blocks, not blocks or bytes, and data must hold 512 bytes for
   each. Loads and stores are unaligned, so data may start at any address. */
CHACHA_AVX2_TARGET static void chachaXorAvx2(CryptoChachaT* state, uint8_t* data, size_t blocks8) {
    /* The arguments run from the highest byte down, so the lowest word reads 2, 3, 0, 1: result
       byte 0 comes from source byte 2, which is a left rotation by 16 bits. */
    const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                          14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
    /* Here result byte 0 comes from source byte 3 and the others move up by one, a left rotation
       by 8 bits. */
    const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15,
                                         10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
    /* Both halves get the same row; the two blocks in a register differ only in their counters. */
    const __m256i row0 =
        _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)(const void*)&state->words[0]));
    const __m256i row1 =
        _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)(const void*)&state->words[4]));
    const __m256i row2 =
        _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)(const void*)&state->words[8]));
    /* Set up so that the lower half carries the current counter and the upper half the next one. */
    __m256i row3 =
        _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)(const void*)&state->words[12]));
    /* 64-bit adds keep the carry of word 12 into word 13 */
    row3 = _mm256_add_epi64(row3, _mm256_set_epi64x(0, 1, 0, 0));
    /* Each register covers two blocks, so both halves advance by 2; the zero elements leave words
       14 and 15 alone. */
    const __m256i step = _mm256_set_epi64x(0, 2, 0, 2);

    for (size_t n = 0; n < blocks8; n++, data += CHACHA_AVX2_BLOCKS * CRYPTO_CHACHA_BLOCK_SIZE) {
        /* Keeps the starting counter rows, because the rounds overwrite d0 to d3 and the final
           addition needs the originals. From counter 1 the pairs are (1,2), (3,4), (5,6) and
           (7,8), and row3 moves on to (9,10). */
        __m256i d[4];
        d[0] = row3;
        d[1] = _mm256_add_epi64(d[0], step);
        d[2] = _mm256_add_epi64(d[1], step);
        d[3] = _mm256_add_epi64(d[2], step);
        row3 = _mm256_add_epi64(d[3], step);
        __m256i a0 = row0, a1 = row0, a2 = row0, a3 = row0;
        __m256i b0 = row1, b1 = row1, b2 = row1, b3 = row1;
        __m256i c0 = row2, c1 = row2, c2 = row2, c3 = row2;
        __m256i d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3];
        for (int i = 0; i < CHACHA_DOUBLE_ROUNDS; i++) {
            CHACHA_AVX2_HALF(a0, b0, c0, d0, rot16, rot8);
            CHACHA_AVX2_HALF(a1, b1, c1, d1, rot16, rot8);
            CHACHA_AVX2_HALF(a2, b2, c2, d2, rot16, rot8);
            CHACHA_AVX2_HALF(a3, b3, c3, d3, rot16, rot8);
            /* Turns diagonals into columns so that the same macro can mix them: row b rotates by
               one word (4,5,6,7 to 5,6,7,4), c by two and d by three. Column 0 is then words 0, 5,
               10, 15, as in the portable diagonal round. */
            b0 = _mm256_shuffle_epi32(b0, 0x39);
            b1 = _mm256_shuffle_epi32(b1, 0x39);
            b2 = _mm256_shuffle_epi32(b2, 0x39);
            b3 = _mm256_shuffle_epi32(b3, 0x39);
            c0 = _mm256_shuffle_epi32(c0, 0x4e);
            c1 = _mm256_shuffle_epi32(c1, 0x4e);
            c2 = _mm256_shuffle_epi32(c2, 0x4e);
            c3 = _mm256_shuffle_epi32(c3, 0x4e);
            d0 = _mm256_shuffle_epi32(d0, 0x93);
            d1 = _mm256_shuffle_epi32(d1, 0x93);
            d2 = _mm256_shuffle_epi32(d2, 0x93);
            d3 = _mm256_shuffle_epi32(d3, 0x93);
            CHACHA_AVX2_HALF(a0, b0, c0, d0, rot16, rot8);
            CHACHA_AVX2_HALF(a1, b1, c1, d1, rot16, rot8);
            CHACHA_AVX2_HALF(a2, b2, c2, d2, rot16, rot8);
            CHACHA_AVX2_HALF(a3, b3, c3, d3, rot16, rot8);
            /* Undoes the rotation, with the constants of b and d swapped; c moved by two of four
               places, so the same shuffle restores it. Without this the next column round would
               mix the wrong words. */
            b0 = _mm256_shuffle_epi32(b0, 0x93);
            b1 = _mm256_shuffle_epi32(b1, 0x93);
            b2 = _mm256_shuffle_epi32(b2, 0x93);
            b3 = _mm256_shuffle_epi32(b3, 0x93);
            c0 = _mm256_shuffle_epi32(c0, 0x4e);
            c1 = _mm256_shuffle_epi32(c1, 0x4e);
            c2 = _mm256_shuffle_epi32(c2, 0x4e);
            c3 = _mm256_shuffle_epi32(c3, 0x4e);
            d0 = _mm256_shuffle_epi32(d0, 0x39);
            d1 = _mm256_shuffle_epi32(d1, 0x39);
            d2 = _mm256_shuffle_epi32(d2, 0x39);
            d3 = _mm256_shuffle_epi32(d3, 0x39);
        }
        __m256i out[4][4] = {{a0, b0, c0, d0}, {a1, b1, c1, d1}, {a2, b2, c2, d2}, {a3, b3, c3, d3}};
#pragma GCC unroll 16
        /* Each register set yields two consecutive blocks, so set p covers the 128 bytes from
           offset 128 * p. */
        for (int p = 0; p < 4; p++) {
            __m256i a = _mm256_add_epi32(out[p][0], row0);
            __m256i b = _mm256_add_epi32(out[p][1], row1);
            __m256i c = _mm256_add_epi32(out[p][2], row2);
            __m256i dd = _mm256_add_epi32(out[p][3], d[p]);
            __m256i* dst = (__m256i*)(void*)(data + 2 * CRYPTO_CHACHA_BLOCK_SIZE * (size_t)p);
            /* 0x20 joins the lower halves and 0x31 the upper ones. k0 and k1 are thus rows 0 to 3
               of the first block, k2 and k3 those of the second. x86 is little-endian, so the
               words already have the right byte order. */
            __m256i k0 = _mm256_permute2x128_si256(a, b, 0x20);
            __m256i k1 = _mm256_permute2x128_si256(c, dd, 0x20);
            __m256i k2 = _mm256_permute2x128_si256(a, b, 0x31);
            __m256i k3 = _mm256_permute2x128_si256(c, dd, 0x31);
            _mm256_storeu_si256(dst, _mm256_xor_si256(_mm256_loadu_si256(dst), k0));
            _mm256_storeu_si256(dst + 1, _mm256_xor_si256(_mm256_loadu_si256(dst + 1), k1));
            _mm256_storeu_si256(dst + 2, _mm256_xor_si256(_mm256_loadu_si256(dst + 2), k2));
            _mm256_storeu_si256(dst + 3, _mm256_xor_si256(_mm256_loadu_si256(dst + 3), k3));
        }
    }
    /* The lower half of row3 holds the next unused counter and the unchanged nonce words. Storing
       it lets the next stage carry on without a gap: one group from counter 1 leaves 9. */
    _mm_storeu_si128((__m128i*)(void*)&state->words[12], _mm256_castsi256_si128(row3));
}

/* Four blocks per 512-bit register, one state row per 128-bit lane; four groups at once. */
#define CHACHA_AVX512_TARGET __attribute__((target("avx512f,avx512vl,avx512bw")))

/* The same four parallel quarter rounds per 128-bit lane, but AVX-512 has a rotate instruction, so
   no shuffle tables are needed. */
#define CHACHA_AVX512_HALF(a, b, c, d)                                                                       \
    do {                                                                                                     \
        a = _mm512_add_epi32(a, b);                                                                          \
        d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);                                                    \
        c = _mm512_add_epi32(c, d);                                                                          \
        b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);                                                    \
        a = _mm512_add_epi32(a, b);                                                                          \
        d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);                                                     \
        c = _mm512_add_epi32(c, d);                                                                          \
        b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);                                                     \
    } while (0)

/* Serves both directions: sb and sd of 0x39 and 0x93 line up the diagonals, and swapping them
   restores the columns. The shuffle of c is its own inverse and stays fixed. */
#define CHACHA_AVX512_SHUFFLE(b, c, d, sb, sd)                                                               \
    do {                                                                                                     \
        b = _mm512_shuffle_epi32(b, (_MM_PERM_ENUM)(sb));                                                    \
        c = _mm512_shuffle_epi32(c, (_MM_PERM_ENUM)0x4e);                                                    \
        d = _mm512_shuffle_epi32(d, (_MM_PERM_ENUM)(sd));                                                    \
    } while (0)

/* blocks16 counts groups of 1024 bytes. The caller must have checked for AVX-512 support. */
CHACHA_AVX512_TARGET static void chachaXorAvx512(CryptoChachaT* state, uint8_t* data, size_t blocks16) {
    const __m512i row0 =
        _mm512_broadcast_i32x4(_mm_loadu_si128((const __m128i*)(const void*)&state->words[0]));
    const __m512i row1 =
        _mm512_broadcast_i32x4(_mm_loadu_si128((const __m128i*)(const void*)&state->words[4]));
    const __m512i row2 =
        _mm512_broadcast_i32x4(_mm_loadu_si128((const __m128i*)(const void*)&state->words[8]));
    __m512i row3 = _mm512_broadcast_i32x4(_mm_loadu_si128((const __m128i*)(const void*)&state->words[12]));
    /* Lanes 0 to 3 get counter offsets 0, 1, 2 and 3. As in the AVX2 code, 64-bit adds pass a
       carry from word 12 to word 13. */
    row3 = _mm512_add_epi64(row3, _mm512_set_epi64(0, 3, 0, 2, 0, 1, 0, 0));
    const __m512i step = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);

    for (size_t n = 0; n < blocks16; n++, data += CHACHA_AVX512_BLOCKS * CRYPTO_CHACHA_BLOCK_SIZE) {
        /* From counter 1, d[0] holds counters 1 to 4 and d[3] holds 13 to 16; row3 then starts the
           next pass at 17. */
        __m512i d[4];
        d[0] = row3;
        d[1] = _mm512_add_epi64(d[0], step);
        d[2] = _mm512_add_epi64(d[1], step);
        d[3] = _mm512_add_epi64(d[2], step);
        row3 = _mm512_add_epi64(d[3], step);
        __m512i a0 = row0, a1 = row0, a2 = row0, a3 = row0;
        __m512i b0 = row1, b1 = row1, b2 = row1, b3 = row1;
        __m512i c0 = row2, c1 = row2, c2 = row2, c3 = row2;
        __m512i d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3];
        for (int i = 0; i < CHACHA_DOUBLE_ROUNDS; i++) {
            CHACHA_AVX512_HALF(a0, b0, c0, d0);
            CHACHA_AVX512_HALF(a1, b1, c1, d1);
            CHACHA_AVX512_HALF(a2, b2, c2, d2);
            CHACHA_AVX512_HALF(a3, b3, c3, d3);
            CHACHA_AVX512_SHUFFLE(b0, c0, d0, 0x39, 0x93);
            CHACHA_AVX512_SHUFFLE(b1, c1, d1, 0x39, 0x93);
            CHACHA_AVX512_SHUFFLE(b2, c2, d2, 0x39, 0x93);
            CHACHA_AVX512_SHUFFLE(b3, c3, d3, 0x39, 0x93);
            CHACHA_AVX512_HALF(a0, b0, c0, d0);
            CHACHA_AVX512_HALF(a1, b1, c1, d1);
            CHACHA_AVX512_HALF(a2, b2, c2, d2);
            CHACHA_AVX512_HALF(a3, b3, c3, d3);
            CHACHA_AVX512_SHUFFLE(b0, c0, d0, 0x93, 0x39);
            CHACHA_AVX512_SHUFFLE(b1, c1, d1, 0x93, 0x39);
            CHACHA_AVX512_SHUFFLE(b2, c2, d2, 0x93, 0x39);
            CHACHA_AVX512_SHUFFLE(b3, c3, d3, 0x93, 0x39);
        }
        __m512i out[4][4] = {{a0, b0, c0, d0}, {a1, b1, c1, d1}, {a2, b2, c2, d2}, {a3, b3, c3, d3}};
#pragma GCC unroll 16
        for (int g = 0; g < 4; g++) {
            __m512i a = _mm512_add_epi32(out[g][0], row0);
            __m512i b = _mm512_add_epi32(out[g][1], row1);
            __m512i c = _mm512_add_epi32(out[g][2], row2);
            __m512i dd = _mm512_add_epi32(out[g][3], d[g]);
            /* transpose the 4 x 4 grid of 128-bit lanes: lane k of a, b, c, d is block k */
            __m512i t0 = _mm512_shuffle_i32x4(a, b, 0x44);
            /* Selector 0x44 takes lanes 0 and 1 of each source and 0xee lanes 2 and 3, so t0 is
               a0, a1, b0, b1 and t1 is c0, c1, d0, d1. */
            __m512i t1 = _mm512_shuffle_i32x4(c, dd, 0x44);
            __m512i t2 = _mm512_shuffle_i32x4(a, b, 0xee);
            __m512i t3 = _mm512_shuffle_i32x4(c, dd, 0xee);
            __m512i k[4];
            /* 0x88 picks lanes 0 and 2 of each source, giving a0, b0, c0, d0, which is block 0 in
               byte order; 0xdd picks lanes 1 and 3 for block 1. t2 and t3 give blocks 2 and 3 the
               same way. */
            k[0] = _mm512_shuffle_i32x4(t0, t1, 0x88);
            k[1] = _mm512_shuffle_i32x4(t0, t1, 0xdd);
            k[2] = _mm512_shuffle_i32x4(t2, t3, 0x88);
            k[3] = _mm512_shuffle_i32x4(t2, t3, 0xdd);
            uint8_t* dst = data + 4 * CRYPTO_CHACHA_BLOCK_SIZE * (size_t)g;
#pragma GCC unroll 16
            for (int j = 0; j < 4; j++) {
                __m512i m = _mm512_loadu_si512((const void*)(dst + CRYPTO_CHACHA_BLOCK_SIZE * j));
                _mm512_storeu_si512((void*)(dst + CRYPTO_CHACHA_BLOCK_SIZE * j), _mm512_xor_si512(m, k[j]));
            }
        }
    }
    /* Lane 0 holds the next unused counter, which the AVX2 or portable stage picks up from the
       state. */
    _mm_storeu_si128((__m128i*)(void*)&state->words[12], _mm512_castsi512_si128(row3));
}
#endif

/* XORs the key stream into data with the widest code this processor has. */
static void chachaXorAny(CryptoChachaT* state, uint8_t* data, size_t remaining) {
#ifdef CHACHA_HAVE_X86
    /* Each stage takes only whole groups and hands on the rest. For 1700 bytes with both features
       present, AVX-512 takes 1024, AVX2 takes 512 of the remaining 676, and the portable loop does
       the last 164 as 64 + 64 + 36. */
    const uint32_t features = CryptoCpuFeatures();
    if (features & CRYPTO_CPU_AVX512) {
        size_t groups = remaining / CHACHA_AVX512_GROUP_BYTES;
        if (groups > 0) {
            chachaXorAvx512(state, data, groups);
            data += groups * CHACHA_AVX512_GROUP_BYTES;
            remaining -= groups * CHACHA_AVX512_GROUP_BYTES;
        }
    }
    if (features & CRYPTO_CPU_AVX2) {
        size_t groups = remaining / (CHACHA_AVX2_BLOCKS * CRYPTO_CHACHA_BLOCK_SIZE);
        if (groups > 0) {
            chachaXorAvx2(state, data, groups);
            data += groups * CHACHA_AVX2_BLOCKS * CRYPTO_CHACHA_BLOCK_SIZE;
            remaining -= groups * CHACHA_AVX2_BLOCKS * CRYPTO_CHACHA_BLOCK_SIZE;
        }
    }
#endif
    /* Must come last, as it is the only stage that accepts a partial block; with nothing left it
       leaves the state unchanged. */
    chachaXorPortable(state, data, remaining);
}

/* Applies the raw key stream from the counter and nonce now in the state, without any
   authentication. Null data or a length of zero or less does nothing. To process one stream over
   several calls, every piece but the last must be a multiple of 64 bytes. */
void CryptoChachaXor(CryptoChachaT* state, uint8_t* data, int32_t length) {
    if (data == NULL || length <= 0) {
        return;
    }
    chachaXorAny(state, data, (size_t)length);
}

/* Clears the state before checking the key, so after a failure word 0 is zero and sealing or
   opening refuses to run. Counter and nonce stay zero until a message is started. */
int32_t CryptoChachaInit(CryptoChachaT* state, const uint8_t* key, int32_t keyLength) {
    memset(state, 0, sizeof(*state));
    if (key == NULL || keyLength < CRYPTO_CHACHA_SHORT_KEY_SIZE) {
        return CRYPTO_ERR_FAILED;
    }
    /* The constant must match the key layout below: sigma goes with a full-length key, tau with
       one whose first 16 bytes are used twice. */
    const uint8_t* constant = keyLength == CRYPTO_CHACHA_KEY_SIZE ? chachaSigma : chachaTau;
#pragma GCC unroll 16
    for (int i = 0; i < 4; i++) {
        state->words[i] = CryptoLoad32Le(constant + 4 * i);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) {
        /* a short key fills both halves */
        const uint8_t* p = keyLength == CRYPTO_CHACHA_KEY_SIZE ? key + 4 * i : key + 4 * (i & 3);
        /* For i = 5 a full key supplies bytes 20 to 23, while a short one supplies bytes 4 to 7
           again, since 5 & 3 is 1. */
        state->words[4 + i] = CryptoLoad32Le(p);
    }
    return 0;
}

/* Sets the nonce and counter 0 and derives the one-time Poly1305 key from block 0; the counter is then 1. */
static void chachaStart(CryptoChachaT* state, const uint8_t* nonce, uint8_t* polyKey) {
    uint8_t block[CRYPTO_CHACHA_BLOCK_SIZE];
    state->words[CHACHA_COUNTER_WORD] = 0;
    for (int i = 0; i < 3; i++) {
        /* Overwrites words 13 to 15, so nothing of the previous message's nonce or counter carry
           remains. */
        state->words[CHACHA_NONCE_WORD + i] = CryptoLoad32Le(nonce + 4 * i);
    }
    chachaBlock(state->words, block);
    /* Only the front of block 0 becomes the Poly1305 key; the rest is discarded and never used on
       data. Message data starts at block 1, so it never shares stream bytes with that key. */
    memcpy(polyKey, block, CRYPTO_POLY1305_KEY_SIZE);
    state->words[CHACHA_COUNTER_WORD] = 1;
    CryptoWipe(block, sizeof(block));
}

/* Word 0 is non-zero once a key is set, as it holds the start of the constant, so zero marks an
   uninitialised state. Null data or aad is accepted when its length is zero. state itself is read
   without a null check. */
static int chachaArgumentsBad(const CryptoChachaT* state, const uint8_t* data, int32_t length,
                              const uint8_t* nonce, int32_t nonceLength, const uint8_t* aad,
                              int32_t aadLength) {
    return state->words[0] == 0 || nonce == NULL || nonceLength != CRYPTO_CHACHA_NONCE_SIZE || length < 0 ||
           aadLength < 0 || (data == NULL && length > 0) || (aad == NULL && aadLength > 0);
}

/* Encrypts data in place and returns its length. The state can be reused for further messages
   under the same key, but each needs a fresh nonce: repeating one repeats both the key stream and
   the Poly1305 key. */
int32_t CryptoChachaEncrypt(CryptoChachaT* state, uint8_t* data, int32_t length, const uint8_t* nonce,
                            int32_t nonceLength, const uint8_t* aad, int32_t aadLength, uint8_t* tag,
                            int32_t tagLength) {
    if (chachaArgumentsBad(state, data, length, nonce, nonceLength, aad, aadLength) || tagLength < 0 ||
        (tag == NULL && tagLength > 0)) {
        return CRYPTO_ERR_FAILED;
    }
    uint8_t polyKey[CRYPTO_POLY1305_KEY_SIZE];
    uint8_t fullTag[CRYPTO_CHACHA_TAG_SIZE];
    chachaStart(state, nonce, polyKey);
    chachaXorAny(state, data, (size_t)length);
    /* Runs after the XOR because the tag is computed over the encrypted bytes; swapping the two
       would produce tags that decryption rejects. */
    CryptoPoly1305Calc(fullTag, polyKey, aad, aadLength, data, length);
    if (tagLength > 0) {
        /* A shorter tagLength yields a truncated tag and zero yields none; with a longer one, only
           the full tag is written and the rest of the caller's buffer is left as it was. */
        memcpy(tag, fullTag,
               (size_t)(tagLength < CRYPTO_CHACHA_TAG_SIZE ? tagLength : CRYPTO_CHACHA_TAG_SIZE));
    }
    CryptoWipe(polyKey, sizeof(polyKey));
    CryptoWipe(fullTag, sizeof(fullTag));
    return length;
}

/* Opens data in place and returns its length, so a valid empty message returns 0. Data is
   decrypted only once the tag has matched. */
int32_t CryptoChachaDecrypt(CryptoChachaT* state, uint8_t* data, int32_t length, const uint8_t* nonce,
                            int32_t nonceLength, const uint8_t* aad, int32_t aadLength, const uint8_t* tag,
                            int32_t tagLength) {
    /* Unlike sealing, opening insists on a tag and limits its length: the lower limit stops a very
       short tag from being accepted, and the upper one keeps the comparison inside fullTag. */
    if (chachaArgumentsBad(state, data, length, nonce, nonceLength, aad, aadLength) || tag == NULL ||
        tagLength < CRYPTO_CHACHA_MIN_OPEN_TAG_SIZE || tagLength > CRYPTO_CHACHA_TAG_SIZE) {
        return CRYPTO_ERR_FAILED;
    }
    uint8_t polyKey[CRYPTO_POLY1305_KEY_SIZE];
    uint8_t fullTag[CRYPTO_CHACHA_TAG_SIZE];
    chachaStart(state, nonce, polyKey);
    /* Must run while data is still encrypted, as the tag was made over those bytes. */
    CryptoPoly1305Calc(fullTag, polyKey, aad, aadLength, data, length);
    uint8_t diff = 0;
    /* Collects the differences of all the tag bytes with no early exit, so the time taken does not
       show how many leading bytes matched. A truncated tag is compared over its own length only. */
    for (int32_t i = 0; i < tagLength; i++) {
        diff |= (uint8_t)(fullTag[i] ^ tag[i]);
    }
    CryptoWipe(polyKey, sizeof(polyKey));
    CryptoWipe(fullTag, sizeof(fullTag));
    if (diff != 0) {
        /* nothing was decrypted; the buffer is cleared all the same so no caller mistakes it for plain text
         */
        if (length > 0) {
            memset(data, 0, (size_t)length);
        }
        return CRYPTO_ERR_FAILED;
    }
    /* The counter is still 1 from the start of the message, so this yields the same stream that
       encrypted the data. */
    CryptoChachaXor(state, data, length);
    return length;
}
