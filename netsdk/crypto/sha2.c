/*
 * Computes the four SHA-2 digests over one caller-owned state. Init picks the starting words and
 * the block size from the digest size, and the block size then steers the rest: 64 selects the
 * 32-bit compression and 128 the 64-bit one, each with its own union member. Update compresses
 * full blocks and buffers the remainder; Final pads, compresses the last one or two blocks and
 * writes the digest. On x86 the 32-bit compression uses the SHA instructions when the processor
 * reports them. A state needs Init before its first Update and again after Final.
 */
#include "netsdk/crypto/sha2.h"

#include "netsdk/crypto/cpufeatures.h"
#include "netsdk/crypto/cryptoutil.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SHA2_HAVE_X86 1
#endif

#define SHA2_PAD_BYTE 0x80

/* SHA-224 runs the same rounds as SHA-256 but starts from different words, so its digest is not a
   shortened SHA-256 digest. The same holds for SHA-384 and SHA-512. */
static const uint32_t sha224Init[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                                       0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
static const uint32_t sha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                       0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
static const uint64_t sha384Init[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull,
                                       0x152fecd8f70e5939ull, 0x67332667ffc00b31ull, 0x8eb44a8768581511ull,
                                       0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
static const uint64_t sha512Init[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                                       0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                                       0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

/* Indexed by round in the portable code and loaded four at a time from 4 * i in the SHA extension
   code, so both depend on this order. */
static const uint32_t sha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static const uint64_t sha512K[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

static uint32_t ror32(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}

static uint64_t ror64(uint64_t x, unsigned n) {
    return (x >> n) | (x << (64 - n));
}

static void sha256BlocksPortable(uint32_t h[8], const uint8_t* data, size_t blocks) {
    for (size_t n = 0; n < blocks; n++, data += CRYPTO_SHA256_BLOCK_SIZE) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++) {
            w[i] = CryptoLoad32Be(data + 4 * i);
        }
        /* A new word reads the entries 2, 7, 15 and 16 places back, so the loop must run upwards:
           w[16] comes from w[14], w[9], w[1] and w[0]. */
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; i++) {
            /* g ^ (e & (f ^ g)) takes the bit of f where e is 1 and of g where it is 0; the last
               term of t2 is the bitwise majority of a, b and c. The sums wrap modulo 2^32, as the
               algorithm requires. */
            uint32_t t1 =
                hh + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + (g ^ (e & (f ^ g))) + sha256K[i] + w[i];
            uint32_t t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) | (c & (a | b)));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

#ifdef SHA2_HAVE_X86
/* SHA-256 with the SHA extensions: the state is kept as ABEF and CDGH. */
__attribute__((target("sha,sse4.1"))) static void sha256BlocksShaExt(uint32_t h[8], const uint8_t* data,
                                                                     size_t blocks) {
    /* Reverses the bytes inside each 32-bit lane, because message words are big-endian and x86
       loads are little-endian: bytes 0 to 3 come out as 3, 2, 1, 0. */
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i tmp = _mm_loadu_si128((const __m128i*)(const void*)&h[0]);
    __m128i state1 = _mm_loadu_si128((const __m128i*)(const void*)&h[4]);
    /* Written from high lane to low, the loads give DCBA and HGFE. The shuffles turn them into
       CDAB and EFGH; alignr then joins AB with EF, and the blend joins CD with GH. alignr must
       come first, because the blend overwrites the state1 it reads. */
    tmp = _mm_shuffle_epi32(tmp, 0xb1);
    state1 = _mm_shuffle_epi32(state1, 0x1b);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xf0);

    for (size_t n = 0; n < blocks; n++, data += CRYPTO_SHA256_BLOCK_SIZE) {
        __m128i saveAbef = state0;
        __m128i saveCdgh = state1;
        __m128i w[4];
        for (int i = 0; i < 4; i++) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(const void*)(data + 16 * i)), byteSwap);
        }
#pragma GCC unroll 16
        /* One pass does four rounds, so 16 passes make 64. w is a ring of four vectors, with w[i &
           3] holding the message words of the current pass. */
        for (int i = 0; i < 16; i++) {
            __m128i msg =
                _mm_add_epi32(w[i & 3], _mm_loadu_si128((const __m128i*)(const void*)&sha256K[4 * i]));
            /* The instruction does two rounds with the low two lanes of msg and returns the new
               ABEF, while the old ABEF serves as the new CDGH. So the two calls swap the roles of
               state0 and state1, and after the second one state0 is ABEF again. */
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (i < 12) {
                /* msg1 adds the sigma of the words 15 back to the words 16 back, alignr supplies
                   the words 7 back, and msg2 adds the sigma of the words 2 back. The result
                   replaces the oldest vector, which msg has already used. Twelve passes make the
                   48 words that the block itself does not supply. */
                __m128i next = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
                w[i & 3] = _mm_sha256msg2_epu32(next, w[(i + 3) & 3]);
            }
            msg = _mm_shuffle_epi32(msg, 0x0e);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, saveAbef);
        state1 = _mm_add_epi32(state1, saveCdgh);
    }

    /* Undoes the packing: FEBA and DCHG are joined back into DCBA and HGFE, so that h[0] to h[7]
       are stored in order. */
    tmp = _mm_shuffle_epi32(state0, 0x1b);
    state1 = _mm_shuffle_epi32(state1, 0xb1);
    state0 = _mm_blend_epi16(tmp, state1, 0xf0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128((__m128i*)(void*)&h[0], state0);
    _mm_storeu_si128((__m128i*)(void*)&h[4], state1);
}
#endif

static void sha256Blocks(uint32_t h[8], const uint8_t* data, size_t blocks) {
    /* Update asks for zero blocks when less than a full block is left; returning here skips the
       feature query. */
    if (blocks == 0) {
        return;
    }
#ifdef SHA2_HAVE_X86
    if (CryptoCpuFeatures() & CRYPTO_CPU_SHA) {
        sha256BlocksShaExt(h, data, blocks);
        return;
    }
#endif
    sha256BlocksPortable(h, data, blocks);
}

/* Same shape as the 32-bit version, with 128-byte blocks, 64-bit words, 80 rounds and other
   rotation counts. */
static void sha512Blocks(uint64_t h[8], const uint8_t* data, size_t blocks) {
    for (size_t n = 0; n < blocks; n++, data += CRYPTO_SHA512_BLOCK_SIZE) {
        uint64_t w[80];
        for (int i = 0; i < 16; i++) {
            w[i] = CryptoLoad64Be(data + 8 * i);
        }
        for (int i = 16; i < 80; i++) {
            uint64_t s0 = ror64(w[i - 15], 1) ^ ror64(w[i - 15], 8) ^ (w[i - 15] >> 7);
            uint64_t s1 = ror64(w[i - 2], 19) ^ ror64(w[i - 2], 61) ^ (w[i - 2] >> 6);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 80; i++) {
            uint64_t t1 =
                hh + (ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41)) + (g ^ (e & (f ^ g))) + sha512K[i] + w[i];
            uint64_t t2 = (ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39)) + ((a & b) | (c & (a | b)));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

static void sha2Blocks(CryptoSha2T* state, const uint8_t* data, size_t blocks) {
    /* The choice must agree with the union member that Init filled, since h32 and h64 share
       storage. */
    if (state->blockSize == CRYPTO_SHA256_BLOCK_SIZE) {
        sha256Blocks(state->h.h32, data, blocks);
    } else {
        sha512Blocks(state->h.h64, data, blocks);
    }
}

void CryptoSha2Init(CryptoSha2T* state, int32_t hashSize) {
    memset(state, 0, sizeof(*state));
    switch (hashSize) {
    case CRYPTO_SHA224_DIGEST_SIZE:
        memcpy(state->h.h32, sha224Init, sizeof(sha224Init));
        break;
    case CRYPTO_SHA384_DIGEST_SIZE:
        memcpy(state->h.h64, sha384Init, sizeof(sha384Init));
        break;
    case CRYPTO_SHA512_DIGEST_SIZE:
        memcpy(state->h.h64, sha512Init, sizeof(sha512Init));
        break;
    default:
        /* hashSize is rewritten so that the fields set below describe SHA-256: a request for 20 is
           stored as digest size 32 and block size 64. */
        hashSize = CRYPTO_SHA256_DIGEST_SIZE;
        memcpy(state->h.h32, sha256Init, sizeof(sha256Init));
        break;
    }
    state->hashSize = (uint8_t)hashSize;
    state->blockSize =
        hashSize < CRYPTO_SHA384_DIGEST_SIZE ? CRYPTO_SHA256_BLOCK_SIZE : CRYPTO_SHA512_BLOCK_SIZE;
}

void CryptoSha2Update(CryptoSha2T* state, const void* data, int32_t length) {
    const uint8_t* in = (const uint8_t*)data;
    if (in == NULL || length <= 0) {
        return;
    }
    size_t remaining = (size_t)length;
    size_t blockSize = state->blockSize;
    /* A partly filled buffer goes first, so that bytes are compressed in message order. waiting
       may reach blockSize for a moment; 128 still fits its 8 bits. */
    if (state->waiting > 0) {
        size_t take = blockSize - state->waiting;
        if (take > remaining) {
            take = remaining;
        }
        memcpy(state->block + state->waiting, in, take);
        state->waiting = (uint8_t)(state->waiting + take);
        in += take;
        remaining -= take;
        if (state->waiting < blockSize) {
            return;
        }
        sha2Blocks(state, state->block, 1);
        state->count += blockSize;
        state->waiting = 0;
    }
    size_t blocks = remaining / blockSize;
    sha2Blocks(state, in, blocks);
    state->count += blocks * blockSize;
    in += blocks * blockSize;
    remaining -= blocks * blockSize;
    memcpy(state->block, in, remaining);
    state->waiting = (uint8_t)remaining;
}

void CryptoSha2Final(CryptoSha2T* state, void* output, int32_t outputLength) {
    size_t blockSize = state->blockSize;
    size_t lengthOffset = blockSize - 8; /* the bit count fits the last 8 bytes of the length field */
    uint64_t bits = (state->count + state->waiting) * 8;
    size_t used = state->waiting;

    state->block[used++] = SHA2_PAD_BYTE;
    /* The length field takes 8 bytes of a 64-byte block and 16 of a 128-byte one, so padding must
       end by byte 56 or 112. For SHA-512, 111 bytes waiting give used = 112 and one block; 112
       waiting give 113 and a second block. */
    if (used > lengthOffset - (blockSize == CRYPTO_SHA512_BLOCK_SIZE ? 8 : 0)) {
        memset(state->block + used, 0, blockSize - used);
        sha2Blocks(state, state->block, 1);
        used = 0;
    }
    /* For 128-byte blocks this also clears bytes 112 to 119, the upper half of the length field,
       which the 64-bit count does not fill. */
    memset(state->block + used, 0, lengthOffset - used);
    for (int i = 0; i < 8; i++) {
        state->block[lengthOffset + i] = (uint8_t)(bits >> (56 - 8 * i));
    }
    sha2Blocks(state, state->block, 1);
    state->waiting = 0;

    /* Takes the full eight words, 32 or 64 bytes, even for SHA-224 and SHA-384; the copy below
       then keeps at most the first 28 or 48. */
    uint8_t digest[CRYPTO_SHA2_MAX_DIGEST_SIZE];
    if (blockSize == CRYPTO_SHA256_BLOCK_SIZE) {
        for (int i = 0; i < 8; i++) {
            uint32_t v = state->h.h32[i];
            digest[4 * i] = (uint8_t)(v >> 24);
            digest[4 * i + 1] = (uint8_t)(v >> 16);
            digest[4 * i + 2] = (uint8_t)(v >> 8);
            digest[4 * i + 3] = (uint8_t)v;
        }
    } else {
        for (int i = 0; i < 8; i++) {
            uint64_t v = state->h.h64[i];
            for (int j = 0; j < 8; j++) {
                digest[8 * i + j] = (uint8_t)(v >> (56 - 8 * j));
            }
        }
    }
    if (output != NULL && outputLength > 0) {
        size_t n = (size_t)outputLength < state->hashSize ? (size_t)outputLength : state->hashSize;
        memcpy(output, digest, n);
    }
}
