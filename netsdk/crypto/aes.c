#include "netsdk/crypto/aes.h"

#include "netsdk/crypto/cpufeatures.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define AES_HAVE_X86 1
#endif

#define AES_128_ROUNDS 10
#define AES_256_ROUNDS 14
#define AES_REDUCE 0x1b
#define AES_CBC_LANES 8

static const uint8_t aesSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};
static const uint8_t aesInvSbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};

static const uint8_t aesRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

static uint8_t aesXtime(uint8_t x) {
    return (uint8_t)((x << 1) ^ (AES_REDUCE & (0u - (x >> 7))));
}

static uint32_t aesSubWord(uint32_t w) {
    return ((uint32_t)aesSbox[w >> 24] << 24) | ((uint32_t)aesSbox[(w >> 16) & 0xff] << 16) |
           ((uint32_t)aesSbox[(w >> 8) & 0xff] << 8) | aesSbox[w & 0xff];
}

static void aesMixColumn(uint8_t* a) {
    uint8_t t = (uint8_t)(a[0] ^ a[1] ^ a[2] ^ a[3]);
    uint8_t first = a[0];
    a[0] ^= (uint8_t)(t ^ aesXtime((uint8_t)(a[0] ^ a[1])));
    a[1] ^= (uint8_t)(t ^ aesXtime((uint8_t)(a[1] ^ a[2])));
    a[2] ^= (uint8_t)(t ^ aesXtime((uint8_t)(a[2] ^ a[3])));
    a[3] ^= (uint8_t)(t ^ aesXtime((uint8_t)(a[3] ^ first)));
}

static void aesInvMixColumn(uint8_t* a) {
    uint8_t u = aesXtime(aesXtime((uint8_t)(a[0] ^ a[2])));
    uint8_t v = aesXtime(aesXtime((uint8_t)(a[1] ^ a[3])));
    a[0] ^= u;
    a[1] ^= v;
    a[2] ^= u;
    a[3] ^= v;
    aesMixColumn(a);
}

static void aesStoreWord(uint8_t* p, uint32_t w) {
    p[0] = (uint8_t)(w >> 24);
    p[1] = (uint8_t)(w >> 16);
    p[2] = (uint8_t)(w >> 8);
    p[3] = (uint8_t)w;
}

int32_t CryptoAesExpandKey(CryptoAesKeyScheduleT* schedule, const uint8_t* key, int32_t keyLength,
                           int32_t direction) {
    if (key == NULL || (keyLength != CRYPTO_AES_128_KEY_SIZE && keyLength != CRYPTO_AES_256_KEY_SIZE)) {
        return -1;
    }
    const int nk = keyLength / 4;
    const int nr = keyLength == CRYPTO_AES_128_KEY_SIZE ? AES_128_ROUNDS : AES_256_ROUNDS;
    const int total = 4 * (nr + 1);
    uint32_t* w = schedule->words;
    for (int i = 0; i < nk; i++) {
        w[i] = ((uint32_t)key[4 * i] << 24) | ((uint32_t)key[4 * i + 1] << 16) |
               ((uint32_t)key[4 * i + 2] << 8) | key[4 * i + 3];
    }
    for (int i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = aesSubWord((t << 8) | (t >> 24)) ^ ((uint32_t)aesRcon[i / nk - 1] << 24);
        } else if (nk > 6 && i % nk == 4) {
            t = aesSubWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    if (direction == CRYPTO_AES_DECRYPT) {
        for (int i = 4; i < 4 * nr; i++) {
            uint8_t column[4];
            aesStoreWord(column, w[i]);
            aesInvMixColumn(column);
            w[i] = ((uint32_t)column[0] << 24) | ((uint32_t)column[1] << 16) | ((uint32_t)column[2] << 8) |
                   column[3];
        }
    }
    for (int i = 0; i < total; i++) {
        aesStoreWord(schedule->roundKeys + 4 * i, w[i]);
    }
    schedule->rounds = (uint16_t)nr;
    schedule->keyWords = (uint16_t)nk;
    return 0;
}

static void aesAddRoundKey(uint8_t* s, const uint8_t* roundKey) {
    for (int i = 0; i < CRYPTO_AES_BLOCK_SIZE; i++) {
        s[i] ^= roundKey[i];
    }
}

static void aesEncryptPortable(const CryptoAesKeyScheduleT* schedule, const uint8_t* input, uint8_t* output) {
    uint8_t s[CRYPTO_AES_BLOCK_SIZE];
    uint8_t t[CRYPTO_AES_BLOCK_SIZE];
    const int nr = schedule->rounds;
    memcpy(s, input, sizeof(s));
    aesAddRoundKey(s, schedule->roundKeys);
    for (int round = 1; round <= nr; round++) {
        /* SubBytes and ShiftRows: row i of column c comes from column c + i */
        for (int c = 0; c < 4; c++) {
#pragma GCC unroll 16
            for (int i = 0; i < 4; i++) {
                t[4 * c + i] = aesSbox[s[4 * ((c + i) & 3) + i]];
            }
        }
        if (round != nr) {
            for (int c = 0; c < 4; c++) {
                aesMixColumn(t + 4 * c);
            }
        }
        aesAddRoundKey(t, schedule->roundKeys + 16 * round);
        memcpy(s, t, sizeof(s));
    }
    memcpy(output, s, sizeof(s));
}

static void aesDecryptPortable(const CryptoAesKeyScheduleT* schedule, const uint8_t* input, uint8_t* output) {
    uint8_t s[CRYPTO_AES_BLOCK_SIZE];
    uint8_t t[CRYPTO_AES_BLOCK_SIZE];
    const int nr = schedule->rounds;
    memcpy(s, input, sizeof(s));
    aesAddRoundKey(s, schedule->roundKeys + 16 * nr);
    for (int round = nr - 1; round >= 0; round--) {
        /* InvShiftRows and InvSubBytes: row i of column c comes from column c - i */
        for (int c = 0; c < 4; c++) {
#pragma GCC unroll 16
            for (int i = 0; i < 4; i++) {
                t[4 * c + i] = aesInvSbox[s[4 * ((c - i + 4) & 3) + i]];
            }
        }
        if (round != 0) {
            for (int c = 0; c < 4; c++) {
                aesInvMixColumn(t + 4 * c);
            }
        }
        aesAddRoundKey(t, schedule->roundKeys + 16 * round);
        memcpy(s, t, sizeof(s));
    }
    memcpy(output, s, sizeof(s));
}

#ifdef AES_HAVE_X86
#define AES_TARGET __attribute__((target("aes,sse4.1")))

AES_TARGET static void aesEncryptNi(const CryptoAesKeyScheduleT* schedule, const uint8_t* input,
                                    uint8_t* output) {
    const __m128i* rk = (const __m128i*)(const void*)schedule->roundKeys;
    const int nr = schedule->rounds;
    __m128i x = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(const void*)input), _mm_loadu_si128(rk));
    for (int round = 1; round < nr; round++) {
        x = _mm_aesenc_si128(x, _mm_loadu_si128(rk + round));
    }
    x = _mm_aesenclast_si128(x, _mm_loadu_si128(rk + nr));
    _mm_storeu_si128((__m128i*)(void*)output, x);
}

AES_TARGET static void aesCbcEncryptNi(CryptoAesT* state, uint8_t* data, size_t blocks) {
    const __m128i* rk = (const __m128i*)(const void*)state->schedule.roundKeys;
    const int nr = state->schedule.rounds;
    __m128i keys[CRYPTO_AES_MAX_ROUNDS + 1];
    for (int i = 0; i <= nr; i++) {
        keys[i] = _mm_loadu_si128(rk + i);
    }
    __m128i chain = _mm_loadu_si128((const __m128i*)(const void*)state->chain);
    for (size_t n = 0; n < blocks; n++, data += CRYPTO_AES_BLOCK_SIZE) {
        __m128i x = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(const void*)data), chain);
        x = _mm_xor_si128(x, keys[0]);
        for (int round = 1; round < nr; round++) {
            x = _mm_aesenc_si128(x, keys[round]);
        }
        chain = _mm_aesenclast_si128(x, keys[nr]);
        _mm_storeu_si128((__m128i*)(void*)data, chain);
    }
    _mm_storeu_si128((__m128i*)(void*)state->chain, chain);
}

AES_TARGET static void aesCbcDecryptNi(CryptoAesT* state, uint8_t* data, size_t blocks) {
    const __m128i* rk = (const __m128i*)(const void*)state->schedule.roundKeys;
    const int nr = state->schedule.rounds;
    __m128i keys[CRYPTO_AES_MAX_ROUNDS + 1];
    for (int i = 0; i <= nr; i++) {
        keys[i] = _mm_loadu_si128(rk + i);
    }
    __m128i chain = _mm_loadu_si128((const __m128i*)(const void*)state->chain);
    size_t n = 0;
    for (; n + AES_CBC_LANES <= blocks; n += AES_CBC_LANES) {
        __m128i c[AES_CBC_LANES];
        __m128i x[AES_CBC_LANES];
#pragma GCC unroll 16
        for (int j = 0; j < AES_CBC_LANES; j++) {
            c[j] = _mm_loadu_si128((const __m128i*)(const void*)(data + 16 * (n + j)));
            x[j] = _mm_xor_si128(c[j], keys[nr]);
        }
        for (int round = nr - 1; round > 0; round--) {
#pragma GCC unroll 16
            for (int j = 0; j < AES_CBC_LANES; j++) {
                x[j] = _mm_aesdec_si128(x[j], keys[round]);
            }
        }
#pragma GCC unroll 16
        for (int j = 0; j < AES_CBC_LANES; j++) {
            x[j] = _mm_aesdeclast_si128(x[j], keys[0]);
            x[j] = _mm_xor_si128(x[j], j == 0 ? chain : c[j - 1]);
            _mm_storeu_si128((__m128i*)(void*)(data + 16 * (n + j)), x[j]);
        }
        chain = c[AES_CBC_LANES - 1];
    }
    for (; n < blocks; n++) {
        __m128i c = _mm_loadu_si128((const __m128i*)(const void*)(data + 16 * n));
        __m128i x = _mm_xor_si128(c, keys[nr]);
        for (int round = nr - 1; round > 0; round--) {
            x = _mm_aesdec_si128(x, keys[round]);
        }
        x = _mm_xor_si128(_mm_aesdeclast_si128(x, keys[0]), chain);
        _mm_storeu_si128((__m128i*)(void*)(data + 16 * n), x);
        chain = c;
    }
    _mm_storeu_si128((__m128i*)(void*)state->chain, chain);
}
#endif

int32_t CryptoAesInit(CryptoAesT* state, const uint8_t* key, int32_t keyLength, int32_t direction,
                      const uint8_t* iv) {
    memset(state, 0, sizeof(*state));
    if (CryptoAesExpandKey(&state->schedule, key, keyLength, direction) != 0) {
        return -1;
    }
    if (iv != NULL) {
        memcpy(state->chain, iv, CRYPTO_AES_BLOCK_SIZE);
    }
    return 0;
}

void CryptoAesEncryptBlock(const CryptoAesKeyScheduleT* schedule, const uint8_t* input, uint8_t* output) {
    if (schedule->rounds == 0) {
        memset(output, 0, CRYPTO_AES_BLOCK_SIZE);
        return;
    }
#ifdef AES_HAVE_X86
    if (CryptoCpuFeatures() & CRYPTO_CPU_AESNI) {
        aesEncryptNi(schedule, input, output);
        return;
    }
#endif
    aesEncryptPortable(schedule, input, output);
}

void CryptoAesEncryptCbc(CryptoAesT* state, uint8_t* data, int32_t length) {
    if (data == NULL || length < CRYPTO_AES_BLOCK_SIZE) {
        return;
    }
    size_t blocks = (size_t)length / CRYPTO_AES_BLOCK_SIZE;
    if (state->schedule.rounds == 0) {
        memset(data, 0, blocks * CRYPTO_AES_BLOCK_SIZE);
        return;
    }
#ifdef AES_HAVE_X86
    if (CryptoCpuFeatures() & CRYPTO_CPU_AESNI) {
        aesCbcEncryptNi(state, data, blocks);
        return;
    }
#endif
    for (size_t n = 0; n < blocks; n++, data += CRYPTO_AES_BLOCK_SIZE) {
        for (int i = 0; i < CRYPTO_AES_BLOCK_SIZE; i++) {
            data[i] ^= state->chain[i];
        }
        aesEncryptPortable(&state->schedule, data, data);
        memcpy(state->chain, data, CRYPTO_AES_BLOCK_SIZE);
    }
}

void CryptoAesDecryptCbc(CryptoAesT* state, uint8_t* data, int32_t length) {
    if (data == NULL || length < CRYPTO_AES_BLOCK_SIZE) {
        return;
    }
    size_t blocks = (size_t)length / CRYPTO_AES_BLOCK_SIZE;
    if (state->schedule.rounds == 0) {
        memset(data, 0, blocks * CRYPTO_AES_BLOCK_SIZE);
        return;
    }
#ifdef AES_HAVE_X86
    if (CryptoCpuFeatures() & CRYPTO_CPU_AESNI) {
        aesCbcDecryptNi(state, data, blocks);
        return;
    }
#endif
    for (size_t n = 0; n < blocks; n++, data += CRYPTO_AES_BLOCK_SIZE) {
        uint8_t cipher[CRYPTO_AES_BLOCK_SIZE];
        memcpy(cipher, data, sizeof(cipher));
        aesDecryptPortable(&state->schedule, data, data);
        for (int i = 0; i < CRYPTO_AES_BLOCK_SIZE; i++) {
            data[i] ^= state->chain[i];
        }
        memcpy(state->chain, cipher, sizeof(cipher));
    }
}
