/*
 * Encrypts and authenticates data in place with AES in GCM mode. A record is prepared once per key
 * by CryptoGcmInit; each seal or open then runs gcmStart, hashes the additional data and the
 * cipher text, applies the counter key stream and has gcmFinish produce the tag. The steps hand
 * their progress on through the record's accumulator and counter block, so their order matters and
 * one record cannot serve two messages at once. gcmGhash and gcmCtr choose between CPU
 * instructions and portable code, and both kinds store those two fields in the same byte layout,
 * so they can be mixed within one message.
 */
#include "netsdk/crypto/gcm.h"

#include "netsdk/crypto/aes_internal.h"
#include "netsdk/crypto/cpufeatures.h"
#include "netsdk/crypto/cryptoutil.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GCM_HAVE_X86 1
#endif

#define GCM_BLOCK 16
#define GCM_REDUCE_TOP 0xe1000000u
/* Must not exceed CRYPTO_GCM_POWERS, because the first block of a group is multiplied by
   h[GCM_LANES - 1], nor the AES round count, because gcmSealStitched hashes one block per round. */
#define GCM_LANES 8

/* Carry-less product of x and y, low 64 bits, with integer multiplies: each operand is split into four
   parts with three zero bits between set bits, so that the sums in a product's bit positions (at most 15
   below bit 60) never carry into the next position of the same part. No branch or memory index depends on
   the operands, and the multiplies take the same time for every value. */
static uint64_t gcmClmulLow(uint64_t x, uint64_t y) {
    const uint64_t m0 = 0x1111111111111111ull;
    const uint64_t m1 = m0 << 1;
    const uint64_t m2 = m0 << 2;
    const uint64_t m3 = m0 << 3;
    const uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
    const uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
    /* Part i times part j only has wanted bits at positions equal to i + j modulo 4, so each z
       gathers the four pairs with the same sum and the masks below drop the carries. For x = y =
       3: z0 = 1, z1 = 2 ^ 2 = 0, z2 = 4, giving 5, where an ordinary multiply gives 9. */
    const uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    const uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    const uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    const uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

/* Reverses the bit order by swapping neighbouring bits, then pairs, then nibbles, and last the
   bytes. The value 1 becomes 2, 8, 0x80 and finally 0x8000000000000000. */
static uint64_t gcmReverse64(uint64_t x) {
    x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    x = ((x >> 4) & 0x0f0f0f0f0f0f0f0full) | ((x & 0x0f0f0f0f0f0f0f0full) << 4);
    return __builtin_bswap64(x);
}

/* Full 128-bit carry-less product of x and y (given with their bit-reversed forms): the high half is the
   reversed low half of the product of the reversed operands, one bit lower. */
static void gcmClmul64(uint64_t x, uint64_t xr, uint64_t y, uint64_t yr, uint64_t* high, uint64_t* low) {
    *low = gcmClmulLow(x, y);
    *high = gcmReverse64(gcmClmulLow(xr, yr)) >> 1;
}

/* out = x * H. GHASH numbers bits from the top of the first byte: bit-reversed, a block is an ordinary
   polynomial (a1 x^64 + a0), multiplied Karatsuba-style and reduced modulo x^128 + x^7 + x^2 + x + 1. Used
   where the CPU has no carry-less multiply. */
static void gcmMultPortable(const CryptoGcmT* state, const uint8_t* x, uint8_t* out) {
    /* Entry 8 of the two tables is H itself, already in the big-endian form that CryptoLoad64Be
       gives for x. Both forms of each half are kept because gcmClmul64 needs the plain and the
       reversed operand. */
    const uint64_t h0r = state->HH[8];
    const uint64_t h1r = state->HL[8];
    const uint64_t h0 = gcmReverse64(h0r);
    const uint64_t h1 = gcmReverse64(h1r);
    const uint64_t a0r = CryptoLoad64Be(x);
    const uint64_t a1r = CryptoLoad64Be(x + 8);
    const uint64_t a0 = gcmReverse64(a0r);
    const uint64_t a1 = gcmReverse64(a1r);
    uint64_t z0h, z0l, z2h, z2l, zmh, zml;
    gcmClmul64(a0, a0r, h0, h0r, &z0h, &z0l);
    gcmClmul64(a1, a1r, h1, h1r, &z2h, &z2l);
    gcmClmul64(a0 ^ a1, a0r ^ a1r, h0 ^ h1, h0r ^ h1r, &zmh, &zml);
    /* Karatsuba: (a0 + a1)(h0 + h1) also contains a0 h0 and a1 h1, so removing those two leaves
       the cross terms. This takes three 64-bit products instead of four; addition and subtraction
       are both XOR here. */
    zmh ^= z0h ^ z2h;
    zml ^= z0l ^ z2l;
    /* p0 to p3 are the 256-bit product from the lowest 64 coefficients to the highest. The middle
       product sits 64 bits up, so its halves overlap p1 and p2. */
    const uint64_t p0 = z0l;
    const uint64_t p1 = z0h ^ zml;
    const uint64_t p2 = z2l ^ zmh;
    const uint64_t p3 = z2h;
    /* x^128 = x^7 + x^2 + x + 1; the few bits that the shifts push past x^127 are folded once more */
    const uint64_t v = (p3 >> 63) ^ (p3 >> 62) ^ (p3 >> 57);
    const uint64_t r0 = p0 ^ p2 ^ (p2 << 1) ^ (p2 << 2) ^ (p2 << 7) ^ v ^ (v << 1) ^ (v << 2) ^ (v << 7);
    const uint64_t r1 = p1 ^ p3 ^ (p3 << 1) ^ (p2 >> 63) ^ (p3 << 2) ^ (p2 >> 62) ^ (p3 << 7) ^ (p2 >> 57);
    /* x has been read completely by now, so out may be the same buffer; gcmGhashPortable and
       CryptoGcmInit both call it that way. */
    CryptoStore64Be(out, gcmReverse64(r0));
    CryptoStore64Be(out + 8, gcmReverse64(r1));
}

/* Folds data into the accumulator, one multiplication by H per block. A short last block is
   zero-padded simply by leaving the other accumulator bytes unchanged: 20 bytes take two
   multiplications, the second after XORing 4 bytes. Since the padding happens at the end of each
   call, a section may be split over several calls only at multiples of 16 bytes. */
static void gcmGhashPortable(CryptoGcmT* state, const uint8_t* data, size_t length) {
    while (length > 0) {
        size_t piece = length < GCM_BLOCK ? length : GCM_BLOCK;
        for (size_t i = 0; i < piece; i++) {
            state->accumulator[i] ^= data[i];
        }
        gcmMultPortable(state, state->accumulator, state->accumulator);
        data += piece;
        length -= piece;
    }
}

static uint32_t gcmCounterGet(const CryptoGcmT* state) {
    return ((uint32_t)state->counter[12] << 24) | ((uint32_t)state->counter[13] << 16) |
           ((uint32_t)state->counter[14] << 8) | state->counter[15];
}

/* Writes only the last four bytes, big-endian, so the 12 IV bytes in front stay as gcmStart copied
   them. The 32-bit value wraps to 0 without carrying into the IV. */
static void gcmCounterSet(CryptoGcmT* state, uint32_t value) {
    state->counter[12] = (uint8_t)(value >> 24);
    state->counter[13] = (uint8_t)(value >> 16);
    state->counter[14] = (uint8_t)(value >> 8);
    state->counter[15] = (uint8_t)value;
}

#define GCM_PORTABLE_BLOCKS 4

/* XORs the key stream onto data, up to four blocks per pass. For 70 bytes the first pass makes 4
   blocks and covers 64 bytes, the second makes 1 block and uses 6 bytes of it. The unused rest of
   a block is dropped, so only the last call of a message may have a length that is not a multiple
   of 16. */
static void gcmCtrPortable(CryptoGcmT* state, uint8_t* data, size_t length) {
    uint8_t counters[GCM_PORTABLE_BLOCKS * GCM_BLOCK];
    uint8_t stream[GCM_PORTABLE_BLOCKS * GCM_BLOCK];
    while (length > 0) {
        size_t blocks = (length + GCM_BLOCK - 1) / GCM_BLOCK;
        blocks = blocks < GCM_PORTABLE_BLOCKS ? blocks : GCM_PORTABLE_BLOCKS;
        for (size_t n = 0; n < blocks; n++) {
            /* Incrementing comes before use: the record holds the last counter value spent.
               gcmStart leaves 1 there, so the first data block is encrypted with 2. */
            gcmCounterSet(state, gcmCounterGet(state) + 1);
            memcpy(counters + n * GCM_BLOCK, state->counter, GCM_BLOCK);
        }
        CryptoAesEncryptBlocksPortable(&state->schedule, counters, stream, blocks);
        size_t piece = length < blocks * GCM_BLOCK ? length : blocks * GCM_BLOCK;
        for (size_t i = 0; i < piece; i++) {
            data[i] ^= stream[i];
        }
        data += piece;
        length -= piece;
    }
    /* Whoever holds the key stream and the cipher text can recover the plain text, so it is not
       left on the stack. */
    CryptoWipe(stream, sizeof(stream));
}

#ifdef GCM_HAVE_X86
/* The target attributes let these functions use instructions that the rest of the file is not
   compiled for. They may therefore be entered only after a check of CryptoCpuFeatures, as
   gcmGhash, gcmCtr and CryptoGcmEncrypt do. */
#define GCM_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define GCM_AES_TARGET __attribute__((target("aes,sse4.1")))
/* The bulk loops start on a cache line of their own: where a loop's jumps fall against the 32-byte
   boundaries decides whether the CPU runs it from its decoded-instruction cache, and without this
   every change to the code placed before them moves them (seen as a 1.3x swing in sealing). */
#define GCM_HOT_LOOP __attribute__((aligned(64)))

/* _mm_set_epi8 takes the highest byte first, so this mask puts byte 0 at the top and byte 15 at
   the bottom. The reversal is its own inverse, which is why the same helper serves for loading and
   for storing the accumulator. */
GCM_CLMUL_TARGET static inline __m128i gcmByteReverse(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

/* Reduces the 256-bit product (lo + mid * 2^64 + hi * 2^128) of two byte-reversed field elements. */
GCM_CLMUL_TARGET static inline __m128i gcmReduce(__m128i lo, __m128i mid, __m128i hi) {
    /* mid straddles the two halves: its low 64 bits belong to the top of lo and its high 64 bits
       to the bottom of hi. */
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    /* the product of bit-reflected operands is one bit short: shift the 256 bits left by one */
    __m128i carryLo = _mm_srli_epi32(lo, 31);
    __m128i carryHi = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    /* The shifts above work on 32-bit lanes, so each lane's lost top bit must be moved into the
       next lane. The one from the top lane of lo crosses over into bit 0 of hi. */
    __m128i cross = _mm_srli_si128(carryLo, 12);
    carryHi = _mm_slli_si128(carryHi, 4);
    carryLo = _mm_slli_si128(carryLo, 4);
    lo = _mm_or_si128(lo, carryLo);
    hi = _mm_or_si128(hi, carryHi);
    hi = _mm_or_si128(hi, cross);
    /* reduce modulo x^128 + x^7 + x^2 + x + 1 in the reflected order */
    __m128i a = _mm_slli_epi32(lo, 31);
    /* Shifts by 31, 30 and 25 are 32 minus 1, 2 and 7: they collect the bits that the right shifts
       by 1, 2 and 7 further down push out of a 32-bit lane. */
    __m128i b = _mm_slli_epi32(lo, 30);
    __m128i c = _mm_slli_epi32(lo, 25);
    a = _mm_xor_si128(_mm_xor_si128(a, b), c);
    /* The three upper lanes of these bits are kept in b for the second step; the lowest lane has
       to enter lo before the right shifts, since they must act on the updated value. */
    b = _mm_srli_si128(a, 4);
    a = _mm_slli_si128(a, 12);
    lo = _mm_xor_si128(lo, a);
    __m128i d = _mm_srli_epi32(lo, 1);
    __m128i e = _mm_srli_epi32(lo, 2);
    __m128i f = _mm_srli_epi32(lo, 7);
    d = _mm_xor_si128(_mm_xor_si128(d, e), _mm_xor_si128(f, b));
    lo = _mm_xor_si128(lo, d);
    return _mm_xor_si128(hi, lo);
}

/* Adds the unreduced product x * h to the running sums: low halves, high halves and the two cross
   products. Because reduction is linear over XOR, many products can be summed this way and reduced
   once by gcmReduce. */
GCM_CLMUL_TARGET static inline void gcmMulAdd(__m128i x, __m128i h, __m128i* lo, __m128i* mid, __m128i* hi) {
    *lo = _mm_xor_si128(*lo, _mm_clmulepi64_si128(x, h, 0x00));
    *hi = _mm_xor_si128(*hi, _mm_clmulepi64_si128(x, h, 0x11));
    *mid = _mm_xor_si128(*mid,
                         _mm_xor_si128(_mm_clmulepi64_si128(x, h, 0x01), _mm_clmulepi64_si128(x, h, 0x10)));
}

/* GHASH with the carry-less multiply. Eight steps of acc = (acc ^ block) * H expand to (acc ^ B0)
   * H^8 ^ B1 * H^7 ^ ... ^ B7 * H, so a group of 128 bytes needs a single reduction. With length 0
   the accumulator is written back unchanged and data is not read, so a null pointer is allowed
   then. */
GCM_CLMUL_TARGET GCM_HOT_LOOP static void gcmGhashClmul(CryptoGcmT* state, const uint8_t* data,
                                                        size_t length) {
    __m128i h[CRYPTO_GCM_POWERS];
#pragma GCC unroll 16
    for (int i = 0; i < CRYPTO_GCM_POWERS; i++) {
        h[i] = _mm_loadu_si128((const __m128i*)(const void*)state->powers[i]);
    }
    __m128i acc = gcmByteReverse(_mm_loadu_si128((const __m128i*)(const void*)state->accumulator));
    while (length >= GCM_LANES * GCM_BLOCK) {
        __m128i lo = _mm_setzero_si128();
        __m128i mid = _mm_setzero_si128();
        __m128i hi = _mm_setzero_si128();
        /* Only the first block of the group takes in the old accumulator; h[i] holds H^(i + 1), so
           it is paired with H^8 at index 7. */
        __m128i x = _mm_xor_si128(acc, gcmByteReverse(_mm_loadu_si128((const __m128i*)(const void*)data)));
        gcmMulAdd(x, h[GCM_LANES - 1], &lo, &mid, &hi);
#pragma GCC unroll 16
        for (int j = 1; j < GCM_LANES; j++) {
            x = gcmByteReverse(_mm_loadu_si128((const __m128i*)(const void*)(data + GCM_BLOCK * j)));
            gcmMulAdd(x, h[GCM_LANES - 1 - j], &lo, &mid, &hi);
        }
        acc = gcmReduce(lo, mid, hi);
        data += GCM_LANES * GCM_BLOCK;
        length -= GCM_LANES * GCM_BLOCK;
    }
    while (length > 0) {
        /* The zeroed copy supplies the padding of a short last block and keeps the 16-byte load
           from reading past the end of data. */
        uint8_t padded[GCM_BLOCK] = {0};
        size_t piece = length < GCM_BLOCK ? length : GCM_BLOCK;
        memcpy(padded, data, piece);
        __m128i x = _mm_xor_si128(acc, gcmByteReverse(_mm_loadu_si128((const __m128i*)(const void*)padded)));
        __m128i lo = _mm_setzero_si128();
        __m128i mid = _mm_setzero_si128();
        __m128i hi = _mm_setzero_si128();
        gcmMulAdd(x, h[0], &lo, &mid, &hi);
        acc = gcmReduce(lo, mid, hi);
        data += piece;
        length -= piece;
    }
    _mm_storeu_si128((__m128i*)(void*)state->accumulator, gcmByteReverse(acc));
}

/* Counter mode with the AES instructions, eight independent blocks at a time so that their rounds
   can overlap in the CPU. It spends counter values exactly as gcmCtrPortable does and stores the
   last one at the end. */
GCM_AES_TARGET GCM_HOT_LOOP static void gcmCtrAesNi(CryptoGcmT* state, uint8_t* data, size_t length) {
    const __m128i* rk = (const __m128i*)(const void*)state->schedule.roundKeys;
    const int nr = state->schedule.rounds;
    __m128i keys[CRYPTO_AES_MAX_ROUNDS + 1];
    for (int i = 0; i <= nr; i++) {
        keys[i] = _mm_loadu_si128(rk + i);
    }
    const __m128i base = _mm_loadu_si128((const __m128i*)(const void*)state->counter);
    uint32_t counter = gcmCounterGet(state);
    while (length >= GCM_LANES * GCM_BLOCK) {
        __m128i x[GCM_LANES];
#pragma GCC unroll 16
        for (int j = 0; j < GCM_LANES; j++) {
            /* Lane 3 covers bytes 12 to 15 of the counter block, and the swap makes the value
               big-endian there. Starting from a stored counter of 1, the first group uses 2 to 9. */
            x[j] = _mm_insert_epi32(base, (int)__builtin_bswap32(counter + 1 + (uint32_t)j), 3);
            x[j] = _mm_xor_si128(x[j], keys[0]);
        }
        counter += GCM_LANES;
        for (int round = 1; round < nr; round++) {
#pragma GCC unroll 16
            for (int j = 0; j < GCM_LANES; j++) {
                x[j] = _mm_aesenc_si128(x[j], keys[round]);
            }
        }
#pragma GCC unroll 16
        for (int j = 0; j < GCM_LANES; j++) {
            __m128i* p = (__m128i*)(void*)(data + GCM_BLOCK * j);
            x[j] = _mm_aesenclast_si128(x[j], keys[nr]);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), x[j]));
        }
        data += GCM_LANES * GCM_BLOCK;
        length -= GCM_LANES * GCM_BLOCK;
    }
    while (length > 0) {
        size_t piece = length < GCM_BLOCK ? length : GCM_BLOCK;
        counter++;
        __m128i x = _mm_xor_si128(_mm_insert_epi32(base, (int)__builtin_bswap32(counter), 3), keys[0]);
        for (int round = 1; round < nr; round++) {
            x = _mm_aesenc_si128(x, keys[round]);
        }
        x = _mm_aesenclast_si128(x, keys[nr]);
        /* The tail passes through a 16-byte local so that neither the load nor the store touches
           bytes beyond the end of data; only piece bytes are copied back. */
        uint8_t block[GCM_BLOCK];
        memcpy(block, data, piece);
        _mm_storeu_si128((__m128i*)(void*)block,
                         _mm_xor_si128(_mm_loadu_si128((const __m128i*)(void*)block), x));
        memcpy(data, block, piece);
        data += piece;
        length -= piece;
    }
    gcmCounterSet(state, counter);
}

/* AVX-512VL only for its 32 vector registers: the stitched loop needs about 30 live values */
#define GCM_BOTH_TARGET __attribute__((target("aes,pclmul,sse4.1,avx512f,avx512vl")))

/* Sealing in one pass over whole groups of eight blocks: the GHASH of each group runs between the AES rounds
   of the next, so the AES and carry-less units work side by side. Returns the bytes done. */
GCM_BOTH_TARGET GCM_HOT_LOOP static size_t gcmSealStitched(CryptoGcmT* state, uint8_t* data, size_t length) {
    const size_t groupBytes = GCM_LANES * GCM_BLOCK;
    /* Only whole groups are handled. For 300 bytes this is 2, so 256 bytes are done here with
       counters 2 to 17, and the caller finishes the other 44 with counters 18 to 20. */
    const size_t groups = length / groupBytes;
    if (groups == 0) {
        return 0;
    }
    const __m128i* rk = (const __m128i*)(const void*)state->schedule.roundKeys;
    const int nr = state->schedule.rounds;
    __m128i keys[CRYPTO_AES_MAX_ROUNDS + 1];
    for (int i = 0; i <= nr; i++) {
        keys[i] = _mm_loadu_si128(rk + i);
    }
    __m128i h[CRYPTO_GCM_POWERS];
#pragma GCC unroll 16
    for (int i = 0; i < CRYPTO_GCM_POWERS; i++) {
        h[i] = _mm_loadu_si128((const __m128i*)(const void*)state->powers[i]);
    }
    __m128i acc = gcmByteReverse(_mm_loadu_si128((const __m128i*)(const void*)state->accumulator));
    const __m128i base = _mm_loadu_si128((const __m128i*)(const void*)state->counter);
    uint32_t counter = gcmCounterGet(state);
    /* The group encrypted last but not yet hashed. It is null in the first pass, when no cipher
       text exists yet. */
    const uint8_t* previous = NULL;

    for (size_t g = 0; g < groups; g++, data += groupBytes) {
        __m128i x[GCM_LANES];
#pragma GCC unroll 16
        for (int j = 0; j < GCM_LANES; j++) {
            x[j] = _mm_insert_epi32(base, (int)__builtin_bswap32(counter + 1 + (uint32_t)j), 3);
            x[j] = _mm_xor_si128(x[j], keys[0]);
        }
        counter += GCM_LANES;
        int round = 1;
        if (previous != NULL) {
            /* every key has more rounds than a group has blocks: one block of GHASH per round, the
               rounds unrolled so that no test is left in the loop */
            __m128i lo = _mm_setzero_si128();
            __m128i mid = _mm_setzero_si128();
            __m128i hi = _mm_setzero_si128();
            __m128i y =
                _mm_xor_si128(acc, gcmByteReverse(_mm_loadu_si128((const __m128i*)(const void*)previous)));
            gcmMulAdd(y, h[GCM_LANES - 1], &lo, &mid, &hi);
#pragma GCC unroll 16
            /* round is both the AES round and the index of the block being hashed. Block 0 went in
               just before, so rounds 1 to 7 take blocks 1 to 7, and the loop after this one runs
               the remaining rounds, or all the middle rounds in the first pass. */
            for (; round < GCM_LANES; round++) {
#pragma GCC unroll 16
                for (int j = 0; j < GCM_LANES; j++) {
                    x[j] = _mm_aesenc_si128(x[j], keys[round]);
                }
                y = gcmByteReverse(
                    _mm_loadu_si128((const __m128i*)(const void*)(previous + GCM_BLOCK * (size_t)round)));
                gcmMulAdd(y, h[GCM_LANES - 1 - round], &lo, &mid, &hi);
            }
            acc = gcmReduce(lo, mid, hi);
        }
        for (; round < nr; round++) {
#pragma GCC unroll 16
            for (int j = 0; j < GCM_LANES; j++) {
                x[j] = _mm_aesenc_si128(x[j], keys[round]);
            }
        }
#pragma GCC unroll 16
        for (int j = 0; j < GCM_LANES; j++) {
            __m128i* p = (__m128i*)(void*)(data + GCM_BLOCK * j);
            x[j] = _mm_aesenclast_si128(x[j], keys[nr]);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), x[j]));
        }
        previous = data;
    }
    /* The accumulator must be stored before the call below, which reads it from the record and
       writes it back with the last group added. */
    _mm_storeu_si128((__m128i*)(void*)state->accumulator, gcmByteReverse(acc));
    gcmCounterSet(state, counter);
    /* the last group's GHASH has no next group to hide behind */
    gcmGhashClmul(state, previous, groupBytes);
    return groups * groupBytes;
}
#endif

/* Every call pads its own data to a block boundary, which is what GCM requires between additional
   data, cipher text and the length block. */
static void gcmGhash(CryptoGcmT* state, const uint8_t* data, size_t length) {
#ifdef GCM_HAVE_X86
    if (CryptoCpuFeatures() & CRYPTO_CPU_PCLMUL) {
        gcmGhashClmul(state, data, length);
        return;
    }
#endif
    gcmGhashPortable(state, data, length);
}

static void gcmCtr(CryptoGcmT* state, uint8_t* data, size_t length) {
#ifdef GCM_HAVE_X86
    if (CryptoCpuFeatures() & CRYPTO_CPU_AESNI) {
        gcmCtrAesNi(state, data, length);
        return;
    }
#endif
    gcmCtrPortable(state, data, length);
}

int32_t CryptoGcmInit(CryptoGcmT* state, const uint8_t* key, int32_t keyLength) {
    /* Zeroing leaves schedule.rounds at 0 until a key is expanded, the value that CryptoGcmEncrypt
       and CryptoGcmDecrypt reject as a record without a key. */
    memset(state, 0, sizeof(*state));
    if (CryptoAesExpandKey(&state->schedule, key, keyLength, CRYPTO_AES_ENCRYPT) != 0) {
        return CRYPTO_ERR_FAILED;
    }
    /* The hash key H is the encryption of an all-zero block, so it depends on the key alone and is
       computed once here. */
    uint8_t h[GCM_BLOCK] = {0};
    CryptoAesEncryptBlock(&state->schedule, h, h);

    uint64_t vh = CryptoLoad64Be(h);
    uint64_t vl = CryptoLoad64Be(h + 8);
    /* This entry must be set before the powers are computed, because gcmMultPortable reads H from
       it. */
    state->HL[8] = vl;
    state->HH[8] = vh;
    for (int i = 4; i > 0; i >>= 1) {
        uint64_t reduce = (vl & 1) * GCM_REDUCE_TOP;
        vl = (vh << 63) | (vl >> 1);
        vh = (vh >> 1) ^ (reduce << 32);
        state->HL[i] = vl;
        state->HH[i] = vh;
    }
    for (int i = 2; i <= 8; i *= 2) {
        for (int j = 1; j < i; j++) {
            state->HH[i + j] = state->HH[i] ^ state->HH[j];
            state->HL[i + j] = state->HL[i] ^ state->HL[j];
        }
    }

    /* H^1..H^8, byte-reversed, for the aggregated carry-less GHASH */
    uint8_t power[GCM_BLOCK];
    memcpy(power, h, sizeof(power));
    /* Pass n stores H^(n + 1): the first takes H as it is, each later one multiplies by H once
       more. The bytes are stored reversed so that the vector code can load a power without
       shuffling it. */
    for (int n = 0; n < CRYPTO_GCM_POWERS; n++) {
        if (n > 0) {
            gcmMultPortable(state, power, power);
        }
#pragma GCC unroll 16
        for (int i = 0; i < GCM_BLOCK; i++) {
            state->powers[n][i] = power[GCM_BLOCK - 1 - i];
        }
    }
    /* H is enough to compute the hash part of a tag, so its stack copies are cleared; the record
       keeps what later calls need. */
    CryptoWipe(h, sizeof(h));
    CryptoWipe(power, sizeof(power));
    return 0;
}

/* Begins a message: the counter block becomes the IV followed by the value 1. The key stream
   depends only on key and IV, so an IV must not be repeated under the same key. The caller has
   checked that iv has 12 bytes. */
static void gcmStart(CryptoGcmT* state, const uint8_t* iv, int32_t mode) {
    memcpy(state->counter, iv, CRYPTO_GCM_IV_SIZE);
    gcmCounterSet(state, 1);
    /* The block for counter 1 is reserved for masking the tag in gcmFinish, and data starts at 2. */
    CryptoAesEncryptBlock(&state->schedule, state->counter, state->encryptedJ0);
    state->length = 0;
    state->aadLength = 0;
    memset(state->accumulator, 0, sizeof(state->accumulator));
    state->mode = mode;
}

/* Hashes the closing length block and masks the result. This changes the accumulator, so it runs
   once per message, after all the data; fullTag needs room for 16 bytes. */
static void gcmFinish(CryptoGcmT* state, uint8_t* fullTag) {
    uint8_t lengths[GCM_BLOCK];
    /* The lengths count bits, additional data first: 20 bytes are stored as 160. The fields are 64
       bits wide, so multiplying an int32_t length by 8 cannot overflow. */
    CryptoStore64Be(lengths, state->aadLength * 8);
    CryptoStore64Be(lengths + 8, state->length * 8);
    gcmGhash(state, lengths, sizeof(lengths));
#pragma GCC unroll 16
    for (int i = 0; i < GCM_BLOCK; i++) {
        fullTag[i] = (uint8_t)(state->encryptedJ0[i] ^ state->accumulator[i]);
    }
}

int32_t CryptoGcmEncrypt(CryptoGcmT* state, uint8_t* data, int32_t length, const uint8_t* iv,
                         int32_t ivLength, const uint8_t* aad, int32_t aadLength, uint8_t* tag,
                         int32_t tagLength) {
    /* These checks come before the record or the buffer is touched. A null pointer is accepted for
       data, aad or tag when its length is 0. */
    if (ivLength != CRYPTO_GCM_IV_SIZE || iv == NULL || tagLength > CRYPTO_GCM_TAG_SIZE || tagLength < 0 ||
        length < 0 || aadLength < 0 || (data == NULL && length > 0) || (aad == NULL && aadLength > 0) ||
        (tag == NULL && tagLength > 0) || state->schedule.rounds == 0) {
        return CRYPTO_ERR_FAILED;
    }
    gcmStart(state, iv, CRYPTO_GCM_SEAL);
    /* The lengths are set after gcmStart, which resets them to 0. */
    state->aadLength = (uint64_t)aadLength;
    state->length = (uint64_t)length;
    gcmGhash(state, aad, (size_t)aadLength);
    size_t done = 0;
#ifdef GCM_HAVE_X86
    const uint32_t features = CryptoCpuFeatures();
    if ((features & CRYPTO_CPU_AESNI) && (features & CRYPTO_CPU_PCLMUL) && (features & CRYPTO_CPU_AVX512)) {
        done = gcmSealStitched(state, data, (size_t)length);
    }
#endif
    /* done is a multiple of 128, so counter and hash both resume on a block boundary. Encryption
       goes first because the tag covers the cipher text. */
    if ((size_t)length > done) {
        gcmCtr(state, data + done, (size_t)length - done);
        gcmGhash(state, data + done, (size_t)length - done);
    }
    uint8_t fullTag[CRYPTO_GCM_TAG_SIZE];
    gcmFinish(state, fullTag);
    if (tagLength > 0) {
        memcpy(tag, fullTag, (size_t)tagLength);
    }
    CryptoWipe(fullTag, sizeof(fullTag));
    return length;
}

int32_t CryptoGcmDecrypt(CryptoGcmT* state, uint8_t* data, int32_t length, const uint8_t* iv,
                         int32_t ivLength, const uint8_t* aad, int32_t aadLength, const uint8_t* tag,
                         int32_t tagLength) {
    if (ivLength != CRYPTO_GCM_IV_SIZE || iv == NULL || tagLength > CRYPTO_GCM_TAG_SIZE ||
        tagLength < CRYPTO_GCM_MIN_OPEN_TAG_SIZE || tag == NULL || length < 0 || aadLength < 0 ||
        (data == NULL && length > 0) || (aad == NULL && aadLength > 0) || state->schedule.rounds == 0) {
        return CRYPTO_ERR_FAILED;
    }
    gcmStart(state, iv, CRYPTO_GCM_OPEN);
    state->aadLength = (uint64_t)aadLength;
    state->length = (uint64_t)length;
    gcmGhash(state, aad, (size_t)aadLength);
    /* The hash must see the cipher text, so it runs before gcmCtr overwrites the buffer. */
    gcmGhash(state, data, (size_t)length);
    uint8_t fullTag[CRYPTO_GCM_TAG_SIZE];
    gcmFinish(state, fullTag);
    uint8_t diff = 0;
    /* Differences are collected without leaving early, so the time taken does not tell how many
       leading bytes of the tag were right. */
    for (int32_t i = 0; i < tagLength; i++) {
        diff |= (uint8_t)(fullTag[i] ^ tag[i]);
    }
    CryptoWipe(fullTag, sizeof(fullTag));
    if (diff != 0) {
        /* nothing was decrypted; the buffer is cleared all the same so no caller mistakes it for plain text
         */
        if (length > 0) {
            memset(data, 0, (size_t)length);
        }
        return CRYPTO_ERR_FAILED;
    }
    /* Hashing has not touched the counter, which still holds the 1 from gcmStart, so decryption
       produces the same key stream as sealing did. */
    gcmCtr(state, data, (size_t)length);
    return length;
}
