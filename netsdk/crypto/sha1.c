/*
 * Computes a SHA-1 digest piece by piece over a state the caller owns. Init loads the starting
 * words, Update compresses full 64-byte blocks and keeps the leftover in the state's buffer, and
 * Final pads that leftover, compresses it and writes the words big-endian. Between calls the
 * buffer holds fewer than 64 bytes, which Update and Final rely on. Final changes the chaining
 * words, so Init must run before the state takes another message.
 */
#include "netsdk/crypto/sha1.h"

#include "netsdk/crypto/cryptoutil.h"
#include <string.h>

#define SHA1_LENGTH_OFFSET 56
#define SHA1_PAD_BYTE 0x80

static const uint32_t sha1Init[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
static const uint32_t sha1K[4] = {0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xca62c1d6u};

/* n must lie in 1 to 31: a count of 0 would shift right by 32, which C leaves undefined. */
static uint32_t sha1Rotl(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

static void sha1Blocks(uint32_t h[5], const uint8_t* data, size_t blocks) {
    for (size_t n = 0; n < blocks; n++, data += CRYPTO_SHA1_BLOCK_SIZE) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++) {
            w[i] = CryptoLoad32Be(data + 4 * i);
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; i++) {
            uint32_t wi;
            if (i < 16) {
                wi = w[i];
            } else {
                /* The 16-word ring replaces an 80-word schedule: modulo 16, i + 13, i + 8 and i +
                   2 are i - 3, i - 8 and i - 14, and slot i still holds word i - 16. Round 16
                   reads slots 13, 8, 2 and 0, then overwrites slot 0. */
                wi = sha1Rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
                w[i & 15] = wi;
            }
            uint32_t f;
            if (i < 20) {
                f = d ^ (b & (c ^ d));
            } else if (i < 40 || i >= 60) {
                f = b ^ c ^ d;
            } else {
                f = (b & c) | (d & (b | c));
            }
            uint32_t t = sha1Rotl(a, 5) + f + e + sha1K[i / 20] + wi;
            e = d;
            d = c;
            c = sha1Rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

void CryptoSha1Init(CryptoSha1T* state, int32_t hashSize) {
    (void)hashSize;
    memset(state, 0, sizeof(*state));
    memcpy(state->h, sha1Init, sizeof(sha1Init));
}

void CryptoSha1Update(CryptoSha1T* state, const void* data, int32_t length) {
    const uint8_t* in = (const uint8_t*)data;
    if (in == NULL || length <= 0) {
        return;
    }
    size_t remaining = (size_t)length;
    /* With 60 bytes waiting and 100 arriving, 4 complete the buffer, one block is compressed
       straight from the input and 32 bytes are left waiting. */
    if (state->waiting > 0) {
        size_t take = CRYPTO_SHA1_BLOCK_SIZE - state->waiting;
        if (take > remaining) {
            take = remaining;
        }
        memcpy(state->block + state->waiting, in, take);
        state->waiting += (uint32_t)take;
        in += take;
        remaining -= take;
        if (state->waiting < CRYPTO_SHA1_BLOCK_SIZE) {
            return;
        }
        sha1Blocks(state->h, state->block, 1);
        state->count += CRYPTO_SHA1_BLOCK_SIZE;
        state->waiting = 0;
    }
    size_t blocks = remaining / CRYPTO_SHA1_BLOCK_SIZE;
    sha1Blocks(state->h, in, blocks);
    state->count += blocks * CRYPTO_SHA1_BLOCK_SIZE;
    in += blocks * CRYPTO_SHA1_BLOCK_SIZE;
    remaining -= blocks * CRYPTO_SHA1_BLOCK_SIZE;
    memcpy(state->block, in, remaining);
    state->waiting = (uint32_t)remaining;
}

void CryptoSha1Final(CryptoSha1T* state, void* output, int32_t outputLength) {
    uint64_t bits = (state->count + state->waiting) * 8;
    size_t used = state->waiting;
    state->block[used++] = SHA1_PAD_BYTE;
    /* The bit length needs bytes 56 to 63. With 55 bytes waiting, used is 56 and one block is
       enough; with 56 waiting it is 57, so this block is zero-filled and compressed and the length
       goes into a second one. */
    if (used > SHA1_LENGTH_OFFSET) {
        memset(state->block + used, 0, CRYPTO_SHA1_BLOCK_SIZE - used);
        sha1Blocks(state->h, state->block, 1);
        used = 0;
    }
    memset(state->block + used, 0, SHA1_LENGTH_OFFSET - used);
    for (int i = 0; i < 8; i++) {
        state->block[SHA1_LENGTH_OFFSET + i] = (uint8_t)(bits >> (56 - 8 * i));
    }
    sha1Blocks(state->h, state->block, 1);
    state->waiting = 0;

    uint8_t digest[CRYPTO_SHA1_DIGEST_SIZE];
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = (uint8_t)(state->h[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(state->h[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(state->h[i] >> 8);
        digest[4 * i + 3] = (uint8_t)state->h[i];
    }
    if (output != NULL && outputLength > 0) {
        memcpy(output, digest,
               outputLength < CRYPTO_SHA1_DIGEST_SIZE ? (size_t)outputLength : CRYPTO_SHA1_DIGEST_SIZE);
    }
}
