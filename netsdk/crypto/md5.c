/*
 * Computes a 16-byte digest over data that arrives in pieces. Init sets the four chaining words,
 * update compresses whole 64-byte blocks and keeps the rest in the state, and final adds the
 * padding and the bit length. Both update and final derive the fill level of the buffer from the
 * byte count, so the count and the buffer must change together. Final pads inside the state, so
 * another message needs a new init.
 */
#include "netsdk/crypto/md5.h"

#include "netsdk/crypto/cryptoutil.h"
#include <string.h>

#define MD5_INIT_A 0x67452301u
#define MD5_INIT_B 0xefcdab89u
#define MD5_INIT_C 0x98badcfeu
#define MD5_INIT_D 0x10325476u
#define MD5_LENGTH_OFFSET 56
#define MD5_PAD_BYTE 0x80

/* floor(abs(sin(i + 1)) * 2^32) */
static const uint32_t md5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

/* Four shifts per round, used in turn. Step 21 is in round 1 with i & 3 = 1, so index 5 gives a
   shift of 9. */
static const uint8_t md5Shift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

/* n must be 1 to 31, because 0 would shift by the full 32 bits, which C leaves undefined. */
static uint32_t md5Rotl(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

static void md5Blocks(CryptoMd5T* state, const uint8_t* data, size_t blocks) {
    for (size_t n = 0; n < blocks; n++, data += CRYPTO_MD5_BLOCK_SIZE) {
        uint32_t m[16];
        for (int i = 0; i < 16; i++) {
            m[i] = CryptoLoad32Le(data + 4 * i);
        }
        uint32_t a = state->a, b = state->b, c = state->c, d = state->d;
        for (int i = 0; i < 64; i++) {
            uint32_t f;
            int g;
            int round = i >> 4;
            if (round == 0) {
                /* Takes the bits of c where b is set and of d elsewhere. */
                f = d ^ (b & (c ^ d));
                g = i;
            } else if (round == 1) {
                /* The same selection with d as the selector between b and c. */
                f = c ^ (d & (b ^ c));
                g = (5 * i + 1) & 15;
            } else if (round == 2) {
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
            }
            /* The old d is saved first because it becomes the new a only after the sum below has
               used the old a. */
            uint32_t t = d;
            d = c;
            c = b;
            b = b + md5Rotl(a + f + md5K[i] + m[g], md5Shift[(round << 2) | (i & 3)]);
            a = t;
        }
        /* Adding the block's starting values keeps the compression from being run backwards. */
        state->a += a;
        state->b += b;
        state->c += c;
        state->d += d;
    }
}

void CryptoMd5Init(CryptoMd5T* state, int32_t hashSize) {
    (void)hashSize;
    memset(state, 0, sizeof(*state));
    state->a = MD5_INIT_A;
    state->b = MD5_INIT_B;
    state->c = MD5_INIT_C;
    state->d = MD5_INIT_D;
}

void CryptoMd5Update(CryptoMd5T* state, const void* data, int32_t length) {
    const uint8_t* in = (const uint8_t*)data;
    size_t remaining;
    if (in == NULL) {
        return;
    }
    /* The terminating NUL of a string is not hashed. */
    remaining = length < 0 ? strlen((const char*)in) : (size_t)length;
    /* Must be read before the count grows, as it is the write position in the buffer. */
    size_t used = (size_t)(state->count % CRYPTO_MD5_BLOCK_SIZE);
    state->count += remaining;
    if (used > 0) {
        size_t take = CRYPTO_MD5_BLOCK_SIZE - used;
        if (take > remaining) {
            take = remaining;
        }
        memcpy(state->block + used, in, take);
        in += take;
        remaining -= take;
        /* A block that is still partial waits for the next call instead of being compressed. */
        if (used + take < CRYPTO_MD5_BLOCK_SIZE) {
            return;
        }
        md5Blocks(state, state->block, 1);
    }
    size_t blocks = remaining / CRYPTO_MD5_BLOCK_SIZE;
    md5Blocks(state, in, blocks);
    in += blocks * CRYPTO_MD5_BLOCK_SIZE;
    remaining -= blocks * CRYPTO_MD5_BLOCK_SIZE;
    /* Fewer than 64 bytes remain. With 6 buffered and 150 new bytes, 58 fill the block, 64 are
       hashed in place and 28 land here, matching 156 % 64. */
    memcpy(state->block, in, remaining);
}

void CryptoMd5Final(CryptoMd5T* state, void* output, int32_t outputLength) {
    static const char hexDigits[] = "0123456789abcdef";
    uint8_t digest[CRYPTO_MD5_DIGEST_SIZE];
    size_t used = (size_t)(state->count % CRYPTO_MD5_BLOCK_SIZE);
    uint64_t bits = state->count * 8;

    /* At most 63 bytes are buffered, so the marker always fits. */
    state->block[used++] = MD5_PAD_BYTE;
    /* The length needs the last 8 bytes. A tail of 55 bytes still fits, while 56 bytes need an
       extra block. */
    if (used > MD5_LENGTH_OFFSET) {
        memset(state->block + used, 0, CRYPTO_MD5_BLOCK_SIZE - used);
        md5Blocks(state, state->block, 1);
        used = 0;
    }
    memset(state->block + used, 0, MD5_LENGTH_OFFSET - used);
    for (int i = 0; i < 8; i++) {
        state->block[MD5_LENGTH_OFFSET + i] = (uint8_t)(bits >> (8 * i));
    }
    md5Blocks(state, state->block, 1);

    CryptoStore32Le(digest, state->a);
    CryptoStore32Le(digest + 4, state->b);
    CryptoStore32Le(digest + 8, state->c);
    CryptoStore32Le(digest + 12, state->d);
    if (output == NULL || outputLength <= 0) {
        return;
    }
    uint8_t* out = (uint8_t*)output;
    /* The output length alone selects the text form. */
    if (outputLength >= CRYPTO_MD5_HEX_OUTPUT_MIN) {
        for (int i = 0; i < CRYPTO_MD5_DIGEST_SIZE; i++) {
            out[2 * i] = (uint8_t)hexDigits[digest[i] >> 4];
            out[2 * i + 1] = (uint8_t)hexDigits[digest[i] & 0x0f];
        }
        out[2 * CRYPTO_MD5_DIGEST_SIZE] = 0;
        return;
    }
    memcpy(out, digest,
           outputLength < CRYPTO_MD5_DIGEST_SIZE ? (size_t)outputLength : CRYPTO_MD5_DIGEST_SIZE);
}
