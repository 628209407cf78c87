/*
 * Encrypts and decrypts 16-byte AES blocks, singly and in CBC chains, with AES-NI instructions
 * where CryptoCpuFeatures reports them and otherwise with a bit-sliced cipher. A key must be
 * expanded first: the schedule's rounds field sets the round count, and zero there makes the
 * single-block and CBC calls write zeros. The direction chosen at expansion matters, since a
 * decryption schedule holds transformed middle round keys that suit just the decryptors. Both
 * implementations read the same roundKeys bytes. The CBC calls leave the last ciphertext block in
 * chain, so a message can be passed in pieces of whole blocks.
 */
#include "netsdk/crypto/aes.h"
#include "netsdk/crypto/aes_internal.h"

#include "netsdk/crypto/cpufeatures.h"
#include "netsdk/crypto/cryptoutil.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define AES_HAVE_X86 1
#endif

#define AES_128_ROUNDS 10
#define AES_256_ROUNDS 14
#define AES_REDUCE 0x1b
/* Blocks that aesCbcDecryptNi keeps in flight together; CBC encryption cannot use lanes because
   each block waits for the one before. */
#define AES_CBC_LANES 8

/* Indexed by i / nk - 1 in the key expansion: AES-128 reaches index 9 (word 40 of 44), AES-256
   stops at index 6 (word 56 of 60). */
static const uint8_t aesRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

/* Doubles x in GF(2^8). The factor 0u - (x >> 7) is all ones when the top bit is set, so the
   reduction needs no branch: 0x57 gives 0xae, and 0x80 gives 0x100, cut to 0x00, then 0x1b. */
static uint8_t aesXtime(uint8_t x) {
    return (uint8_t)((x << 1) ^ (AES_REDUCE & (0u - (x >> 7))));
}

/* The S-box without tables: inversion in GF(2^8) and the affine map, computed on bit planes (plane b holds
   bit b of up to 64 bytes), so that no memory index or branch depends on the bytes. */
#define AES_SLICE_LANES 64
/* 64 lanes / 16 bytes = 4 blocks per pass of the portable cipher. */
#define AES_SLICE_BLOCKS (AES_SLICE_LANES / CRYPTO_AES_BLOCK_SIZE)

/* Transposes the 8x8 bit matrix held in x (byte r is row r, bit c is column c). */
static uint64_t aesTranspose8(uint64_t x) {
    /* Three rounds of swaps, each exchanging bit groups across the diagonal through a masked XOR:
       single bits 7 apart, then 2x2 blocks 14 apart, then 4x4 blocks 28 apart. For x = 0x02 (row
       0, column 1), t is 0x02 and x becomes 0x100 (row 1, column 0). Transposing twice gives the
       input back, so both plane conversions share this. */
    uint64_t t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000cccc0000ccccull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ull;
    x ^= t ^ (t << 28);
    return x;
}

/* Each group of 8 bytes is transposed, so that byte b of x collects bit b of the eight bytes and
   can be put into plane b at lanes 8g to 8g + 7. With fewer than 8 groups the upper lanes stay
   zero. */
static void aesToPlanes(const uint8_t* bytes, int32_t groups, uint64_t planes[8]) {
    for (int b = 0; b < 8; b++) {
        planes[b] = 0;
    }
    for (int32_t g = 0; g < groups; g++) {
        uint64_t x = aesTranspose8(CryptoLoad64Le(bytes + 8 * g));
        for (int b = 0; b < 8; b++) {
            planes[b] |= ((x >> (8 * b)) & 0xff) << (8 * g);
        }
    }
}

/* Undoes aesToPlanes by gathering byte g of every plane. Lanes at or above 8 * groups are not
   read, so whatever the round steps left there is dropped. */
static void aesFromPlanes(const uint64_t planes[8], int32_t groups, uint8_t* bytes) {
    for (int32_t g = 0; g < groups; g++) {
        uint64_t x = 0;
        for (int b = 0; b < 8; b++) {
            x |= ((planes[b] >> (8 * g)) & 0xff) << (8 * b);
        }
        CryptoStore64Le(bytes + 8 * g, aesTranspose8(x));
    }
}

/* r = a x b modulo x^8 + x^4 + x^3 + x + 1, lane by lane. */
static void aesPlaneMul(uint64_t r[8], const uint64_t a[8], const uint64_t b[8]) {
    /* Coefficients x^0 to x^14 of the unreduced product. Working in p until the end also lets r be
       the same array as a or b. */
    uint64_t p[15] = {0};
    for (int i = 0; i < 8; i++) {
        for (int j = 0; j < 8; j++) {
            p[i + j] ^= a[i] & b[j];
        }
    }
    /* Folds with x^8 = x^4 + x^3 + x + 1, so x^k goes to k - 4, k - 5, k - 7 and k - 8. The order
       must run downwards: p[14] lands in p[10] and p[9], which still have to be folded themselves. */
    for (int k = 14; k >= 8; k--) {
        p[k - 4] ^= p[k];
        p[k - 5] ^= p[k];
        p[k - 7] ^= p[k];
        p[k - 8] ^= p[k];
    }
    for (int i = 0; i < 8; i++) {
        r[i] = p[i];
    }
}

/* r = a^2: squaring is linear; bit k of the square is the sum of the bits i whose x^(2i), reduced, has
   bit k. */
static void aesPlaneSquare(uint64_t r[8], const uint64_t a[8]) {
    /* All eight results are computed before the first store because aesPlaneInvert squares t into
       itself. As an example of the sums, bit 4 squares to x^8, which reduces to bits 4, 3, 1 and
       0, so a[4] appears in r0, r1, r3 and r4. */
    const uint64_t r0 = a[0] ^ a[4] ^ a[6];
    const uint64_t r1 = a[4] ^ a[6] ^ a[7];
    const uint64_t r2 = a[1] ^ a[5];
    const uint64_t r3 = a[4] ^ a[5] ^ a[6] ^ a[7];
    const uint64_t r4 = a[2] ^ a[4] ^ a[7];
    const uint64_t r5 = a[5] ^ a[6];
    const uint64_t r6 = a[3] ^ a[5];
    const uint64_t r7 = a[6] ^ a[7];
    r[0] = r0;
    r[1] = r1;
    r[2] = r2;
    r[3] = r3;
    r[4] = r4;
    r[5] = r5;
    r[6] = r6;
    r[7] = r7;
}

/* a^254, the inverse (0 stays 0). */
static void aesPlaneInvert(uint64_t a[8]) {
    uint64_t x2[8], x3[8], x12[8], x14[8], x15[8], t[8];
    /* The chain is a^2, a^3, a^6, a^12, then a^15 = a^12 a^3 and a^14 = a^12 a^2. A fixed chain
       takes the same steps for every byte value. */
    aesPlaneSquare(x2, a);
    aesPlaneMul(x3, x2, a);
    aesPlaneSquare(t, x3);
    aesPlaneSquare(x12, t);
    aesPlaneMul(x15, x12, x3);
    aesPlaneMul(x14, x12, x2);
    aesPlaneSquare(t, x15);
    /* t starts as a^30 and three squarings make it a^240; multiplied by a^14 that gives a^254. */
    for (int n = 0; n < 3; n++) {
        aesPlaneSquare(t, t);
    }
    aesPlaneMul(a, t, x14);
}

/* SubBytes on planes: the inverse, then the affine map (rotations by 0 to 4, then 0x63). */
static void aesSubPlanes(uint64_t x[8]) {
    uint64_t y[8];
    aesPlaneInvert(x);
    for (int i = 0; i < 8; i++) {
        /* Index (i + 7) & 7 is plane i - 1, a rotation by one bit. XOR with 0x63 inverts planes 0,
           1, 5 and 6; a zero byte, whose inverse is zero, thus becomes 0x63. The results go to y
           because each output plane reads five input planes. */
        y[i] = x[i] ^ x[(i + 7) & 7] ^ x[(i + 6) & 7] ^ x[(i + 5) & 7] ^ x[(i + 4) & 7] ^
               ((0x63 >> i) & 1 ? ~(uint64_t)0 : 0);
    }
    for (int i = 0; i < 8; i++) {
        x[i] = y[i];
    }
}

/* SubBytes (or InvSubBytes) over count bytes, count a multiple of 8 up to 64. */
static void aesSubBytes(uint8_t* bytes, int32_t count, int32_t inverse) {
    uint64_t x[8], y[8];
    const int32_t groups = count / 8;
    aesToPlanes(bytes, groups, x);
    if (inverse) {
        /* inverse affine map: rotations by 1, 3 and 6, then 0x05 */
        for (int i = 0; i < 8; i++) {
            /* The inverse S-box undoes the steps in reverse order, so the affine map comes before
               the inversion here: 0x63 maps to 0, which then stays 0. */
            y[i] = x[(i + 7) & 7] ^ x[(i + 5) & 7] ^ x[(i + 2) & 7] ^ ((0x05 >> i) & 1 ? ~(uint64_t)0 : 0);
        }
        aesPlaneInvert(y);
    } else {
        for (int i = 0; i < 8; i++) {
            y[i] = x[i];
        }
        aesSubPlanes(y);
    }
    aesFromPlanes(y, groups, bytes);
}

/* The other steps of a round on planes. Byte j of block n is bit 16n + j of every plane, and byte j is
   row j % 4 of column j / 4, so a column is a nibble and a block a 16-bit lane. */
#define AES_LANES(mask) ((uint64_t)(mask)*0x0001000100010001ull)
/* Repeats a 4-bit row mask in all sixteen columns of a plane. */
#define AES_NIBBLES(mask) ((uint64_t)(mask)*0x1111111111111111ull)

/* ShiftRows: row i of column c comes from column c + i. */
static uint64_t aesShiftRowsPlane(uint64_t x) {
    /* Row 0 (0x1111) stays. Row 1 moves down one column and column 3 wraps from column 0 by a
       shift of 12; row 2 swaps columns two apart; row 3 takes column c - 1, which equals c + 3.
       The masks also remove bits that a shift carries over from the neighbouring block's lane. */
    return (x & AES_LANES(0x1111)) | ((x >> 4) & AES_LANES(0x0222)) | ((x << 12) & AES_LANES(0x2000)) |
           ((x >> 8) & AES_LANES(0x0044)) | ((x << 8) & AES_LANES(0x4400)) | ((x << 4) & AES_LANES(0x8880)) |
           ((x >> 12) & AES_LANES(0x0008));
}

/* Row i of every column takes row i + 1 (i + 2, i + 3) of the same column. */
static uint64_t aesColumnRot1(uint64_t x) {
    /* Rows 0 to 2 take the next bit of the nibble and row 3 wraps round to row 0; the masks keep
       neighbouring columns apart. */
    return ((x >> 1) & AES_NIBBLES(0x7)) | ((x << 3) & AES_NIBBLES(0x8));
}

static uint64_t aesColumnRot2(uint64_t x) {
    return ((x >> 2) & AES_NIBBLES(0x3)) | ((x << 2) & AES_NIBBLES(0xc));
}

static uint64_t aesColumnRot3(uint64_t x) {
    return ((x >> 3) & AES_NIBBLES(0x1)) | ((x << 1) & AES_NIBBLES(0xe));
}

/* MixColumns: row i becomes 2 a_i + 3 a_(i+1) + a_(i+2) + a_(i+3) = 2 (a_i + a_(i+1)) + a_(i+1) + a_(i+2)
   + a_(i+3); doubling moves plane b to b + 1 and folds plane 7 back as 0x1b. */
static void aesMixColumnsPlanes(uint64_t s[8]) {
    uint64_t t[8], rest[8];
    for (int b = 0; b < 8; b++) {
        const uint64_t next = aesColumnRot1(s[b]);
        t[b] = s[b] ^ next;
        rest[b] = next ^ aesColumnRot2(s[b]) ^ aesColumnRot3(s[b]);
    }
    /* t[7] is the bit that overflows when doubling, so it enters planes 0, 1, 3 and 4, the set
       bits of 0x1b. In a column of four equal bytes every t is zero and rest is the byte itself,
       so the column is unchanged. */
    s[0] = t[7] ^ rest[0];
    s[1] = t[0] ^ t[7] ^ rest[1];
    s[2] = t[1] ^ rest[2];
    s[3] = t[2] ^ t[7] ^ rest[3];
    s[4] = t[3] ^ t[7] ^ rest[4];
    s[5] = t[4] ^ rest[5];
    s[6] = t[5] ^ rest[6];
    s[7] = t[6] ^ rest[7];
}

/* AddRoundKey: the 16-byte round key in every lane; k is the caller's scratch (wiped by the caller). */
static void aesAddRoundKeyPlanes(uint64_t s[8], const uint8_t* roundKey, uint64_t k[8]) {
    aesToPlanes(roundKey, 2, k);
    for (int b = 0; b < 8; b++) {
        /* The 16 key bits of a plane are copied into all four block lanes. Lanes of unused blocks
           get the key too, which does no harm because aesFromPlanes skips them. */
        uint64_t lane = k[b] & 0xffffu;
        lane |= lane << 16;
        s[b] ^= lane | (lane << 32);
    }
}

/* Substitutes the four bytes of a key word. aesSubBytes works in groups of eight, so the other
   four bytes are zero padding whose result is ignored; the buffer held key material and is wiped. */
static uint32_t aesSubWord(uint32_t w) {
    uint8_t bytes[8] = {0};
    CryptoStore32Be(bytes, w);
    aesSubBytes(bytes, 8, 0);
    uint32_t result = CryptoLoad32Be(bytes);
    CryptoWipe(bytes, sizeof(bytes));
    return result;
}

/* Uses 2a + 3b + c + d = a + t + 2(a + b), where t is the sum of the column. a[0] is already
   overwritten when a[3] needs it, hence first: the column 01 00 00 00 becomes 02 01 01 03, and the
   03 depends on the old a[0]. */
static void aesMixColumn(uint8_t* a) {
    uint8_t t = (uint8_t)(a[0] ^ a[1] ^ a[2] ^ a[3]);
    uint8_t first = a[0];
    a[0] ^= (uint8_t)(t ^ aesXtime((uint8_t)(a[0] ^ a[1])));
    a[1] ^= (uint8_t)(t ^ aesXtime((uint8_t)(a[1] ^ a[2])));
    a[2] ^= (uint8_t)(t ^ aesXtime((uint8_t)(a[2] ^ a[3])));
    a[3] ^= (uint8_t)(t ^ aesXtime((uint8_t)(a[3] ^ first)));
}

/* Adds 4(a0 + a2) to the even rows and 4(a1 + a3) to the odd rows, after which the forward mix
   completes the inverse. For 02 01 01 03, u is 0x0c and v is 0x08, giving 0e 09 0d 0b, which
   aesMixColumn turns into 01 00 00 00. */
static void aesInvMixColumn(uint8_t* a) {
    uint8_t u = aesXtime(aesXtime((uint8_t)(a[0] ^ a[2])));
    uint8_t v = aesXtime(aesXtime((uint8_t)(a[1] ^ a[3])));
    a[0] ^= u;
    a[1] ^= v;
    a[2] ^= u;
    a[3] ^= v;
    aesMixColumn(a);
}

int32_t CryptoAesExpandKey(CryptoAesKeyScheduleT* schedule, const uint8_t* key, int32_t keyLength,
                           int32_t direction) {
    if (key == NULL || (keyLength != CRYPTO_AES_128_KEY_SIZE && keyLength != CRYPTO_AES_256_KEY_SIZE)) {
        return CRYPTO_ERR_FAILED;
    }
    const int nk = keyLength / 4;
    const int nr = keyLength == CRYPTO_AES_128_KEY_SIZE ? AES_128_ROUNDS : AES_256_ROUNDS;
    /* One 4-word round key before the first round and one per round: 44 words for AES-128, 60 for
       AES-256. */
    const int total = 4 * (nr + 1);
    uint32_t* w = schedule->words;
    for (int i = 0; i < nk; i++) {
        w[i] = ((uint32_t)key[4 * i] << 24) | ((uint32_t)key[4 * i + 1] << 16) |
               ((uint32_t)key[4 * i + 2] << 8) | key[4 * i + 3];
    }
    for (int i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            /* The word is rotated by one byte, its first byte moving from the top to the bottom,
               then substituted; the round constant goes into the top byte, which is the first key
               byte. */
            t = aesSubWord((t << 8) | (t >> 24)) ^ ((uint32_t)aesRcon[i / nk - 1] << 24);
        } else if (nk > 6 && i % nk == 4) {
            /* With eight key words the word halfway between two rotated ones gets a substitution
               too, without rotation or constant. */
            t = aesSubWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    /* The decryptors run InvMixColumns before adding the round key, so the middle round keys must
       go through the same map. Words 0 to 3 and the last four are left as they are, because no
       InvMixColumns precedes the steps that use them. The keys keep their encryption order;
       decryptors read them backwards. */
    if (direction == CRYPTO_AES_DECRYPT) {
        for (int i = 4; i < 4 * nr; i++) {
            uint8_t column[4];
            CryptoStore32Be(column, w[i]);
            aesInvMixColumn(column);
            w[i] = ((uint32_t)column[0] << 24) | ((uint32_t)column[1] << 16) | ((uint32_t)column[2] << 8) |
                   column[3];
        }
    }
    for (int i = 0; i < total; i++) {
        CryptoStore32Be(schedule->roundKeys + 4 * i, w[i]);
    }
    /* Set after the keys are in place: a non-zero rounds is what marks the schedule as usable. */
    schedule->rounds = (uint16_t)nr;
    schedule->keyWords = (uint16_t)nk;
    return 0;
}

static void aesAddRoundKey(uint8_t* s, const uint8_t* roundKey) {
    for (int i = 0; i < CRYPTO_AES_BLOCK_SIZE; i++) {
        s[i] ^= roundKey[i];
    }
}

/* Up to four blocks through the forward cipher at once, the state kept as planes from the first round key
   to the last. */
static void aesEncryptPortable(const CryptoAesKeyScheduleT* schedule, const uint8_t* input, uint8_t* output,
                               size_t blocks) {
    uint64_t s[8];
    uint64_t k[8];
    const int nr = schedule->rounds;
    /* Two 8-byte groups per block; blocks must be 1 to 4 to fit the 64 lanes. */
    const int32_t groups = (int32_t)blocks * (CRYPTO_AES_BLOCK_SIZE / 8);
    aesToPlanes(input, groups, s);
    aesAddRoundKeyPlanes(s, schedule->roundKeys, k);
    for (int round = 1; round <= nr; round++) {
        aesSubPlanes(s);
        for (int b = 0; b < 8; b++) {
            s[b] = aesShiftRowsPlane(s[b]);
        }
        /* The last round has no MixColumns. */
        if (round != nr) {
            aesMixColumnsPlanes(s);
        }
        aesAddRoundKeyPlanes(s, schedule->roundKeys + 16 * round, k);
    }
    /* The input was fully taken into planes before this store, so output may be the input buffer,
       as the CBC path relies on. */
    aesFromPlanes(s, groups, output);
    CryptoWipe(s, sizeof(s));
    CryptoWipe(k, sizeof(k));
}

static void aesDecryptPortable(const CryptoAesKeyScheduleT* schedule, const uint8_t* input, uint8_t* output,
                               size_t blocks) {
    uint8_t s[AES_SLICE_LANES];
    uint8_t t[AES_SLICE_LANES];
    const int nr = schedule->rounds;
    const int32_t count = (int32_t)blocks * CRYPTO_AES_BLOCK_SIZE;
    /* Decryption keeps its state as bytes and goes to planes just inside aesSubBytes. Working
       copies in s and t allow output to be input. */
    memcpy(s, input, (size_t)count);
    for (size_t n = 0; n < blocks; n++) {
        aesAddRoundKey(s + 16 * n, schedule->roundKeys + 16 * nr);
    }
    for (int round = nr - 1; round >= 0; round--) {
        aesSubBytes(s, count, 1);
        for (size_t n = 0; n < blocks; n++) {
            uint8_t* in = s + 16 * n;
            uint8_t* out = t + 16 * n;
            /* InvShiftRows: row i of column c comes from column c - i */
            for (int c = 0; c < 4; c++) {
#pragma GCC unroll 16
                for (int i = 0; i < 4; i++) {
                    /* For column 0, row 1 this reads in[13], that is column 3, row 1; adding 4
                       keeps the index non-negative before the mask. */
                    out[4 * c + i] = in[4 * ((c - i + 4) & 3) + i];
                }
            }
            if (round != 0) {
                for (int c = 0; c < 4; c++) {
                    aesInvMixColumn(out + 4 * c);
                }
            }
            /* Comes after aesInvMixColumn because CryptoAesExpandKey already passed the middle
               round keys through it; with an encryption schedule the result would be wrong. */
            aesAddRoundKey(out, schedule->roundKeys + 16 * round);
        }
        memcpy(s, t, (size_t)count);
    }
    memcpy(output, s, (size_t)count);
    CryptoWipe(s, sizeof(s));
    CryptoWipe(t, sizeof(t));
}

#ifdef AES_HAVE_X86
/* Allows the intrinsics in these functions alone, without raising the instruction set of the whole
   build. Callers must test CRYPTO_CPU_AESNI first. */
#define AES_TARGET __attribute__((target("aes,sse4.1")))

AES_TARGET static void aesEncryptNi(const CryptoAesKeyScheduleT* schedule, const uint8_t* input,
                                    uint8_t* output) {
    const __m128i* rk = (const __m128i*)(const void*)schedule->roundKeys;
    const int nr = schedule->rounds;
    /* Unaligned loads, since roundKeys is a byte array with no 16-byte alignment promised. */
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
    /* Loads the round keys once for the whole run instead of once per block. */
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
        /* The ciphertext just made is both the output and the value mixed into the next block. */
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
    /* Each plaintext needs only its own ciphertext and the one before, so eight blocks decrypt
       side by side. For 19 blocks this loop runs twice and the loop after it handles the last 3. */
    for (; n + AES_CBC_LANES <= blocks; n += AES_CBC_LANES) {
        __m128i c[AES_CBC_LANES];
        __m128i x[AES_CBC_LANES];
#pragma GCC unroll 16
        for (int j = 0; j < AES_CBC_LANES; j++) {
            /* Keeps the ciphertext, because the store below overwrites data in place while the
               next block still needs it. */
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
        /* The last ciphertext of the batch, not its plaintext, chains into the next batch. */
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
        return CRYPTO_ERR_FAILED;
    }
    /* Without an iv the chaining value stays the zeros written by memset. */
    if (iv != NULL) {
        memcpy(state->chain, iv, CRYPTO_AES_BLOCK_SIZE);
    }
    return 0;
}

void CryptoAesEncryptBlock(const CryptoAesKeyScheduleT* schedule, const uint8_t* input, uint8_t* output) {
    /* No key has been expanded; zeros are written so that the plaintext does not pass through
       unencrypted. */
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
    aesEncryptPortable(schedule, input, output, 1);
}

/* Splits the run into passes of up to four blocks: 10 blocks go as 4, 4 and 2. The schedule must
   already hold an expanded encryption key. */
void CryptoAesEncryptBlocksPortable(const CryptoAesKeyScheduleT* schedule, const uint8_t* input,
                                    uint8_t* output, size_t blocks) {
    while (blocks > 0) {
        size_t now = blocks < AES_SLICE_BLOCKS ? blocks : AES_SLICE_BLOCKS;
        aesEncryptPortable(schedule, input, output, now);
        input += now * CRYPTO_AES_BLOCK_SIZE;
        output += now * CRYPTO_AES_BLOCK_SIZE;
        blocks -= now;
    }
}

void CryptoAesEncryptCbc(CryptoAesT* state, uint8_t* data, int32_t length) {
    if (data == NULL || length < CRYPTO_AES_BLOCK_SIZE) {
        return;
    }
    /* Rounds down to whole blocks: a length of 40 handles 32 bytes and leaves the last 8
       untouched. */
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
        aesEncryptPortable(&state->schedule, data, data, 1);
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
    while (blocks > 0) {
        size_t now = blocks < AES_SLICE_BLOCKS ? blocks : AES_SLICE_BLOCKS;
        uint8_t cipher[AES_SLICE_LANES];
        /* The ciphertext is copied first because decryption happens in place and the XOR below
           needs it. */
        memcpy(cipher, data, now * CRYPTO_AES_BLOCK_SIZE);
        aesDecryptPortable(&state->schedule, data, data, now);
        for (size_t i = 0; i < now * CRYPTO_AES_BLOCK_SIZE; i++) {
            /* The first block of the pass uses the chaining value, later bytes the ciphertext 16
               positions earlier: byte 20 is XORed with cipher[4]. */
            data[i] ^= i < CRYPTO_AES_BLOCK_SIZE ? state->chain[i] : cipher[i - CRYPTO_AES_BLOCK_SIZE];
        }
        /* Must follow the XOR loop, which still reads the old chaining value. */
        memcpy(state->chain, cipher + (now - 1) * CRYPTO_AES_BLOCK_SIZE, CRYPTO_AES_BLOCK_SIZE);
        data += now * CRYPTO_AES_BLOCK_SIZE;
        blocks -= now;
    }
}
