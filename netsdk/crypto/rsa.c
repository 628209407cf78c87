/* RSA: sliding-window Montgomery exponentiation, one window per step, CRT for private keys. */
#include "netsdk/crypto/rsa.h"

#include <string.h>

#include "netsdk/crypto/cryptoutil.h"
#include "netsdk/crypto/ctcheck.h"
#include "netsdk/crypto/wordcarry.h"
#include "netsdk/platform/cryptrand.h"
#include "netsdk/platform/netlib.h"

typedef unsigned __int128 RsaU128T;

#define RSA_WINDOW_BITS (6)
/* Private exponents: fixed windows of 5 bits, the table holding b^0 .. b^31. */
#define RSA_FIXED_WINDOW_BITS (5)
#define RSA_FIXED_WINDOW_MASK (31u)
/* The public exponent that private operations are blinded and checked with. */
#define RSA_BLINDING_EXPONENT_BITS (16)
/* Padding zero bytes are replaced from this 32-bit linear generator. */
#define RSA_LCG_FACTOR (69069u)

typedef struct RsaSlotsT {
    int32_t modulus;
    int32_t exponent;
    int32_t base;
    int32_t accum;
} RsaSlotsT;

static RsaSlotsT RsaCurrentSlots(const CryptoRsaT* rsa) {
    RsaSlotsT slots;
    if (!rsa->crt) {
        slots.modulus = CRYPTO_RSA_PUB_MODULUS;
        slots.exponent = CRYPTO_RSA_PUB_EXPONENT;
        slots.base = CRYPTO_RSA_PUB_BASE;
        slots.accum = CRYPTO_RSA_PUB_ACCUM;
    } else if (rsa->crtPhase == 0) {
        slots.modulus = CRYPTO_RSA_CRT_P;
        slots.exponent = CRYPTO_RSA_CRT_DP;
        slots.base = CRYPTO_RSA_CRT_BASE_P;
        slots.accum = CRYPTO_RSA_CRT_ACCUM_P;
    } else {
        slots.modulus = CRYPTO_RSA_CRT_Q;
        slots.exponent = CRYPTO_RSA_CRT_DQ;
        slots.base = CRYPTO_RSA_CRT_BASE_Q;
        slots.accum = CRYPTO_RSA_CRT_ACCUM_Q;
    }
    return slots;
}

static void RsaReleaseTable(CryptoRsaT* rsa) {
    if (rsa->table != NULL && rsa->table != &rsa->inlineTable) {
        NetLibMemClear(rsa->table, (int32_t)(CRYPTO_RSA_TABLE_ENTRIES * sizeof(CryptoNumT)));
        NetLibMemFree(rsa->table, CRYPTO_RSA_MEMTAG, rsa->memGroupId, rsa->memGroupData);
    }
    rsa->table = NULL;
}

void CryptoRsaRelease(CryptoRsaT* rsa) {
    if (rsa != NULL) {
        RsaReleaseTable(rsa);
    }
}

/* ---- constant-time word arithmetic for the private-key path ---- */

static uint64_t RsaWordsAdd(uint64_t* r, const uint64_t* a, const uint64_t* b, int32_t n) {
    uint8_t carry = 0;
    for (int32_t i = 0; i < n; i += 1) {
        carry = CryptoAddCarry(carry, a[i], b[i], &r[i]);
    }
    return carry;
}

static uint64_t RsaWordsSub(uint64_t* r, const uint64_t* a, const uint64_t* b, int32_t n) {
    uint8_t borrow = 0;
    for (int32_t i = 0; i < n; i += 1) {
        borrow = CryptoSubBorrow(borrow, a[i], b[i], &r[i]);
    }
    return borrow;
}

/* r = mask ? a : b, word by word. */
static void RsaWordsSelect(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t mask, int32_t n) {
    for (int32_t i = 0; i < n; i += 1) {
        r[i] = (a[i] & mask) | (b[i] & ~mask);
    }
}

/* All ones when the n words are zero. */
static uint64_t RsaWordsZeroMask(const uint64_t* a, int32_t n) {
    uint64_t any = 0;
    for (int32_t i = 0; i < n; i += 1) {
        any |= a[i];
    }
    return CryptoEqMask64(any, 0);
}

/* r = (a + b) mod m for a, b below m. */
static void RsaModAdd(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, int32_t n) {
    uint64_t sum[CRYPTO_NUM_MAXWORDS];
    uint64_t diff[CRYPTO_NUM_MAXWORDS];
    uint64_t carry = RsaWordsAdd(sum, a, b, n);
    uint64_t borrow = RsaWordsSub(diff, sum, m, n);
    /* keep the sum only when it was below m: no carry out and the subtraction borrowed */
    RsaWordsSelect(r, sum, diff, CryptoMask64(borrow & (carry ^ 1)), n);
}

/* r = (a - b) mod m for a, b below m. */
static void RsaModSub(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, int32_t n) {
    /* a - b, then m added back under a mask when it borrowed */
    const uint64_t back = CryptoMask64(RsaWordsSub(r, a, b, n));
    uint8_t carry = 0;
    for (int32_t i = 0; i < n; i += 1) {
        carry = CryptoAddCarry(carry, r[i], m[i] & back, &r[i]);
    }
}

/* R^2 mod m (R = 2^(64 n)) without a branch on m: doubling 2^(64 (n - 1)), which is below m because m has n
   words and is odd, 65 times gives 2 R mod m, the Montgomery form of 2, which raised to the public power
   64 n is the Montgomery form of R. */
static void RsaMontR2(uint64_t* r2, const uint64_t* m, int32_t n) {
    uint64_t two[CRYPTO_NUM_MAXWORDS] = {0};
    uint64_t x[CRYPTO_NUM_MAXWORDS];
    const uint64_t m0inv = CryptoWordsMontInverse(m[0]);
    two[n - 1] = 1;
    for (int32_t i = 0; i <= 64; i += 1) {
        RsaModAdd(two, two, two, m, n);
    }
    memcpy(x, two, (size_t)n * sizeof(uint64_t));
    const uint32_t power = 64u * (uint32_t)n;
    int32_t top = 31 - __builtin_clz(power);
    for (int32_t bit = top - 1; bit >= 0; bit -= 1) {
        CryptoWordsMontSqr(x, x, m, m0inv, n);
        if ((power >> bit) & 1u) {
            CryptoWordsMontMul(x, x, two, m, m0inv, n);
        }
    }
    memcpy(r2, x, (size_t)n * sizeof(uint64_t));
}

/* R^2 mod m for a public m. */
static void RsaMontR2Public(uint64_t* r2, const uint64_t* m, int32_t n) {
    uint64_t wide[2 * CRYPTO_NUM_MAXWORDS + 1] = {0};
    wide[2 * n] = 1;
    CryptoWordsDivMod(wide, 2 * n + 1, m, n, r2, NULL);
}

/* a^65537 R mod m for aMont = a R mod m. */
static void RsaMontPow65537(uint64_t* r, const uint64_t* aMont, const uint64_t* m, uint64_t m0inv,
                            int32_t n) {
    uint64_t x[CRYPTO_NUM_MAXWORDS];
    memcpy(x, aMont, (size_t)n * sizeof(uint64_t));
    for (int32_t i = 0; i < RSA_BLINDING_EXPONENT_BITS; i += 1) {
        CryptoWordsMontSqr(x, x, m, m0inv, n);
    }
    CryptoWordsMontMul(r, x, aMont, m, m0inv, n);
}

/* All ones when 65537 d = 1 mod (p - 1), i.e. the key's public exponent is 65537; without a branch on the
   secret numbers (restoring division by p - 1 with a quotient below 2^17). */
static uint64_t RsaExponentIs65537(const CryptoNumT* prime, const CryptoNumT* d, int32_t n) {
    uint64_t x[CRYPTO_NUM_MAXWORDS + 1] = {0};
    uint64_t pm1[CRYPTO_NUM_MAXWORDS + 1] = {0};
    uint64_t shifted[CRYPTO_NUM_MAXWORDS + 1];
    uint64_t trial[CRYPTO_NUM_MAXWORDS + 1];
    uint64_t one[CRYPTO_NUM_MAXWORDS + 1] = {0};
    memcpy(pm1, prime->words, (size_t)n * sizeof(uint64_t));
    pm1[0] &= ~(uint64_t)1; /* p is odd */
    /* x = d 2^16 + d - 1 */
    for (int32_t i = 0; i <= n; i += 1) {
        uint64_t low = i < n ? d->words[i] : 0;
        uint64_t below = i > 0 ? d->words[i - 1] : 0;
        x[i] = (low << RSA_BLINDING_EXPONENT_BITS) | (below >> (64 - RSA_BLINDING_EXPONENT_BITS));
    }
    uint64_t dWords[CRYPTO_NUM_MAXWORDS + 1] = {0};
    memcpy(dWords, d->words, (size_t)n * sizeof(uint64_t));
    RsaWordsAdd(x, x, dWords, n + 1);
    one[0] = 1;
    RsaWordsSub(x, x, one, n + 1);
    for (int32_t shift = RSA_BLINDING_EXPONENT_BITS; shift >= 0; shift -= 1) {
        for (int32_t i = 0; i <= n; i += 1) {
            uint64_t low = pm1[i];
            uint64_t below = i > 0 ? pm1[i - 1] : 0;
            shifted[i] = shift == 0 ? low : (low << shift) | (below >> (64 - shift));
        }
        uint64_t borrow = RsaWordsSub(trial, x, shifted, n + 1);
        RsaWordsSelect(x, x, trial, CryptoMask64(borrow), n + 1);
    }
    uint64_t result = RsaWordsZeroMask(x, n + 1);
    CryptoWipe(x, sizeof(x));
    CryptoWipe(pm1, sizeof(pm1));
    CryptoWipe(shifted, sizeof(shifted));
    CryptoWipe(trial, sizeof(trial));
    CryptoWipe(dWords, sizeof(dWords));
    return result;
}

/* Significant words of a number, found without a branch on its words and then made public (a prime's
   length is part of the key's size). */
static int32_t RsaPublicWords(const CryptoNumT* num) {
    uint64_t count = 0;
    for (int32_t i = 0; i < CRYPTO_NUM_MAXWORDS; i += 1) {
        uint64_t nonZero = ~CryptoEqMask64(num->words[i], 0);
        count = ((uint64_t)(i + 1) & nonZero) | (count & ~nonZero);
    }
    CRYPTO_CT_PUBLIC(&count, sizeof(count));
    return (int32_t)count;
}

static int32_t RsaImportChecked(CryptoNumT* num, const CryptoBlobT* blob) {
    if (blob == NULL || blob->length < 0 || blob->length > CRYPTO_NUM_MAXBYTES ||
        (blob->length > 0 && blob->data == NULL)) {
        return CRYPTO_ERR_FAILED;
    }
    return CryptoNumImport(num, blob->data, blob->length) < 0 ? -1 : 0;
}

int32_t CryptoRsaInitPublic(CryptoRsaT* rsa, const uint8_t* modulus, int32_t modulusLength,
                            const uint8_t* exponent, int32_t exponentLength) {
    memset(rsa, 0, sizeof(*rsa));
    if (modulus == NULL || modulusLength < CRYPTO_RSA_MODULUS_MIN || modulusLength > CRYPTO_RSA_MODULUS_MAX) {
        return CRYPTO_ERR_RSA_MODULUS_LENGTH;
    }
    if (exponent == NULL || exponentLength < 1 || exponentLength > CRYPTO_RSA_EXPONENT_MAX) {
        return CRYPTO_ERR_RSA_NUMBER_LENGTH;
    }
    CryptoNumImport(&rsa->nums[CRYPTO_RSA_PUB_MODULUS], modulus, modulusLength);
    CryptoNumImport(&rsa->nums[CRYPTO_RSA_PUB_EXPONENT], exponent, exponentLength);
    /* Montgomery arithmetic needs an odd modulus; an even one is no RSA key. */
    if (CryptoNumTestBit(&rsa->nums[CRYPTO_RSA_PUB_MODULUS], 0) == 0 ||
        CryptoNumBitLength(&rsa->nums[CRYPTO_RSA_PUB_MODULUS]) < 2) {
        return CRYPTO_ERR_RSA_EVEN_MODULUS;
    }
    rsa->modulusLength = modulusLength;
    rsa->bitIndex = -1;
    return 0;
}

int32_t CryptoRsaInitPrivate(CryptoRsaT* rsa, int32_t modulusLength, const CryptoBlobT* p,
                             const CryptoBlobT* q, const CryptoBlobT* dP, const CryptoBlobT* dQ,
                             const CryptoBlobT* qInv) {
    memset(rsa, 0, sizeof(*rsa));
    if (modulusLength < CRYPTO_RSA_MODULUS_MIN || modulusLength > CRYPTO_RSA_MODULUS_MAX) {
        return CRYPTO_ERR_RSA_MODULUS_LENGTH;
    }
    if (RsaImportChecked(&rsa->nums[CRYPTO_RSA_CRT_P], p) < 0 ||
        RsaImportChecked(&rsa->nums[CRYPTO_RSA_CRT_Q], q) < 0 ||
        RsaImportChecked(&rsa->nums[CRYPTO_RSA_CRT_DP], dP) < 0 ||
        RsaImportChecked(&rsa->nums[CRYPTO_RSA_CRT_DQ], dQ) < 0 ||
        RsaImportChecked(&rsa->nums[CRYPTO_RSA_CRT_QINV], qInv) < 0) {
        memset(rsa, 0, sizeof(*rsa));
        return CRYPTO_ERR_RSA_NUMBER_LENGTH;
    }
    /* Whether p and q are odd and above 1 is public, and so is their length in words; their values are not.
     */
    for (int32_t slot = CRYPTO_RSA_CRT_P; slot <= CRYPTO_RSA_CRT_Q; slot += 1) {
        const CryptoNumT* prime = &rsa->nums[slot];
        uint64_t high = prime->words[0] & ~(uint64_t)1;
        for (int32_t i = 1; i < CRYPTO_NUM_MAXWORDS; i += 1) {
            high |= prime->words[i];
        }
        uint64_t usable = CryptoMask64(prime->words[0]) & ~CryptoEqMask64(high, 0);
        CRYPTO_CT_PUBLIC(&usable, sizeof(usable));
        if (!usable) {
            CryptoWipe(rsa, sizeof(*rsa));
            return CRYPTO_ERR_RSA_EVEN_MODULUS;
        }
    }
    rsa->crt = 1;
    rsa->modulusLength = modulusLength;
    rsa->bitIndex = -1;
    /* The sizes of p and q and n = p q are public. */
    CRYPTO_CT_PUBLIC(&rsa->nums[CRYPTO_RSA_CRT_P].width, sizeof(int32_t));
    CRYPTO_CT_PUBLIC(&rsa->nums[CRYPTO_RSA_CRT_Q].width, sizeof(int32_t));
    int32_t pWords = RsaPublicWords(&rsa->nums[CRYPTO_RSA_CRT_P]);
    int32_t qWords = RsaPublicWords(&rsa->nums[CRYPTO_RSA_CRT_Q]);
    rsa->constantTime = pWords == qWords && 2 * pWords <= CRYPTO_NUM_MAXWORDS;
    rsa->halfWords = pWords;
    if (rsa->constantTime) {
        CryptoNumClear(&rsa->modulus, 2 * pWords);
        for (int32_t i = 0; i < pWords; i += 1) {
            uint64_t carry = 0;
            for (int32_t j = 0; j < pWords; j += 1) {
                RsaU128T t =
                    (RsaU128T)rsa->nums[CRYPTO_RSA_CRT_P].words[i] * rsa->nums[CRYPTO_RSA_CRT_Q].words[j] +
                    rsa->modulus.words[i + j] + carry;
                rsa->modulus.words[i + j] = (uint64_t)t;
                carry = (uint64_t)(t >> 64);
            }
            rsa->modulus.words[i + pWords] = carry;
        }
        CRYPTO_CT_PUBLIC(&rsa->modulus, sizeof(rsa->modulus));
        rsa->modulus.width = CryptoWordsTrim(rsa->modulus.words, 2 * pWords);
        uint64_t is65537 =
            RsaExponentIs65537(&rsa->nums[CRYPTO_RSA_CRT_P], &rsa->nums[CRYPTO_RSA_CRT_DP], pWords) &
            RsaExponentIs65537(&rsa->nums[CRYPTO_RSA_CRT_Q], &rsa->nums[CRYPTO_RSA_CRT_DQ], qWords);
        CRYPTO_CT_PUBLIC(&is65537, sizeof(is65537));
        rsa->blinding = is65537 != 0;
        CryptoNumClear(&rsa->montSquare[0], pWords);
        CryptoNumClear(&rsa->montSquare[1], pWords);
        RsaMontR2(rsa->montSquare[0].words, rsa->nums[CRYPTO_RSA_CRT_P].words, pWords);
        RsaMontR2(rsa->montSquare[1].words, rsa->nums[CRYPTO_RSA_CRT_Q].words, pWords);
    } else {
        CryptoNumMul(&rsa->modulus, &rsa->nums[CRYPTO_RSA_CRT_P], &rsa->nums[CRYPTO_RSA_CRT_Q]);
    }
    return 0;
}

static int32_t RsaHasKey(const CryptoRsaT* rsa) {
    return rsa->modulusLength >= CRYPTO_RSA_MODULUS_MIN && rsa->modulusLength <= CRYPTO_RSA_MODULUS_MAX;
}

/* Words of p (and of q) on the constant-time path. */
static int32_t RsaHalfWords(const CryptoRsaT* rsa) {
    return rsa->halfWords;
}

/* m mod p in constant time for m of 2 w words and p of w words: m = lo + hi R, reduced through Montgomery
   products (each factor below R times a value below p). */
static void RsaReduceHalf(uint64_t* out, const uint64_t* m, const uint64_t* p, const uint64_t* r2,
                          int32_t w) {
    uint64_t lo[CRYPTO_NUM_MAXWORDS];
    uint64_t hi[CRYPTO_NUM_MAXWORDS];
    uint64_t one[CRYPTO_NUM_MAXWORDS] = {0};
    uint64_t m0inv = CryptoWordsMontInverse(p[0]);
    CryptoWordsMontMul(lo, m, r2, p, m0inv, w);     /* lo R */
    CryptoWordsMontMul(hi, m + w, r2, p, m0inv, w); /* hi R */
    CryptoWordsMontMul(hi, hi, r2, p, m0inv, w);    /* hi R^2 */
    RsaModAdd(lo, lo, hi, p, w);                    /* m R */
    one[0] = 1;
    CryptoWordsMontMul(out, lo, one, p, m0inv, w); /* m */
    CryptoWipe(lo, sizeof(lo));
    CryptoWipe(hi, sizeof(hi));
}

/* s (2 w words) = the number below p q that is xp mod p and xq mod q (xp below p, xq below q): Garner's
   xq + q ((xp - xq) qInv mod p), in constant time. */
static void RsaGarner(const CryptoRsaT* rsa, uint64_t* s, const uint64_t* xp, const uint64_t* xq) {
    const int32_t w = RsaHalfWords(rsa);
    const uint64_t* p = rsa->nums[CRYPTO_RSA_CRT_P].words;
    const uint64_t* q = rsa->nums[CRYPTO_RSA_CRT_Q].words;
    const uint64_t* r2 = rsa->montSquare[0].words;
    const uint64_t p0inv = CryptoWordsMontInverse(p[0]);
    uint64_t m1[CRYPTO_NUM_MAXWORDS], m2[CRYPTO_NUM_MAXWORDS], qInv[CRYPTO_NUM_MAXWORDS];
    uint64_t one[CRYPTO_NUM_MAXWORDS] = {0};
    one[0] = 1;
    /* h = (xp - xq) qInv mod p, with xq (below q) reduced mod p through the Montgomery product */
    CryptoWordsMontMul(m1, xp, r2, p, p0inv, w);
    CryptoWordsMontMul(m2, xq, r2, p, p0inv, w);
    RsaModSub(m1, m1, m2, p, w);
    CryptoWordsMontMul(qInv, rsa->nums[CRYPTO_RSA_CRT_QINV].words, r2, p, p0inv, w);
    CryptoWordsMontMul(m1, m1, qInv, p, p0inv, w);
    CryptoWordsMontMul(m1, m1, one, p, p0inv, w);
    /* s = xq + q h, below p q */
    memset(s, 0, (size_t)(2 * w) * sizeof(uint64_t));
    for (int32_t i = 0; i < w; i += 1) {
        uint64_t carry = 0;
        for (int32_t j = 0; j < w; j += 1) {
            RsaU128T t = (RsaU128T)m1[i] * q[j] + s[i + j] + carry;
            s[i + j] = (uint64_t)t;
            carry = (uint64_t)(t >> 64);
        }
        s[i + w] = carry;
    }
    uint64_t low[2 * CRYPTO_NUM_MAXWORDS] = {0};
    memcpy(low, xq, (size_t)w * sizeof(uint64_t));
    RsaWordsAdd(s, s, low, 2 * w);
    CryptoWipe(m1, sizeof(m1));
    CryptoWipe(m2, sizeof(m2));
    CryptoWipe(qInv, sizeof(qInv));
    CryptoWipe(low, sizeof(low));
}

/* Draws the blinding factor r, keeps r^-1 (Montgomery form) and replaces m by m r^65537 mod n. */
static int32_t RsaBlind(CryptoRsaT* rsa, uint64_t* m) {
    const uint64_t* n = rsa->modulus.words;
    const int32_t words = rsa->modulus.width;
    const uint64_t n0inv = CryptoWordsMontInverse(n[0]);
    uint64_t r2[CRYPTO_NUM_MAXWORDS];
    uint64_t rMont[CRYPTO_NUM_MAXWORDS];
    uint64_t check[CRYPTO_NUM_MAXWORDS];
    uint64_t one[CRYPTO_NUM_MAXWORDS] = {0};
    uint8_t bytes[CRYPTO_NUM_MAXBYTES];
    CryptoNumT r;
    one[0] = 1;
    /* r below 2^(8 (k - 1)), so below n */
    if (CryptoRandGet(bytes, rsa->modulusLength - 1) < 0) {
        return CRYPTO_ERR_FAILED;
    }
    CryptoNumImport(&r, bytes, rsa->modulusLength - 1);
    CryptoWipe(bytes, sizeof(bytes));
    /* r^-1 mod p and mod q (a quarter of the work of one inverse mod n each), joined by Garner's formula */
    const int32_t w = RsaHalfWords(rsa);
    uint64_t halves[2][CRYPTO_NUM_MAXWORDS], inverses[2][CRYPTO_NUM_MAXWORDS];
    uint64_t invertible = ~(uint64_t)0;
    for (int32_t half = 0; half < 2; half += 1) {
        const uint64_t* prime = rsa->nums[half == 0 ? CRYPTO_RSA_CRT_P : CRYPTO_RSA_CRT_Q].words;
        RsaReduceHalf(halves[half], r.words, prime, rsa->montSquare[half].words, w);
        invertible &= CryptoWordsInverseMod(inverses[half], halves[half], prime, w);
    }
    CRYPTO_CT_PUBLIC(&invertible, sizeof(invertible)); /* r shares no factor with n, short of a broken key */
    CryptoNumClear(&rsa->blindInverse, words);
    if (invertible) {
        RsaGarner(rsa, rsa->blindInverse.words, inverses[0], inverses[1]);
    }
    CryptoWipe(halves, sizeof(halves));
    CryptoWipe(inverses, sizeof(inverses));
    if (!invertible) {
        CryptoWipe(&r, sizeof(r));
        return CRYPTO_ERR_FAILED;
    }
    RsaMontR2Public(r2, n, words);
    CryptoWordsMontMul(rMont, r.words, r2, n, n0inv, words);
    CryptoWordsMontMul(rsa->blindInverse.words, rsa->blindInverse.words, r2, n, n0inv, words);
    rsa->blindInverse.width = words;
    /* r r^-1 = 1, or r shared a factor with n (never, for a real key): refuse rather than sign unblinded */
    CryptoWordsMontMul(check, rMont, rsa->blindInverse.words, n, n0inv, words);
    CryptoWordsMontMul(check, check, one, n, n0inv, words);
    check[0] ^= 1;
    uint64_t good = RsaWordsZeroMask(check, words);
    CRYPTO_CT_PUBLIC(&good, sizeof(good));
    if (!good) {
        return CRYPTO_ERR_FAILED;
    }
    RsaMontPow65537(rMont, rMont, n, n0inv, words); /* r^e R */
    CryptoWordsMontMul(m, m, rMont, n, n0inv, words);
    CryptoWipe(&r, sizeof(r));
    CryptoWipe(rMont, sizeof(rMont));
    return CRYPTO_ERR_NONE;
}

/* Turns the padded block into the base (or the two CRT bases) and readies the first exponentiation. */
static int32_t RsaLoadBlock(CryptoRsaT* rsa) {
    CryptoNumT block;
    RsaReleaseTable(rsa);
    CryptoNumImport(&block, rsa->block, rsa->modulusLength);
    if (!rsa->crt) {
        CryptoNumDivMod(&block, &rsa->nums[CRYPTO_RSA_PUB_MODULUS], &rsa->nums[CRYPTO_RSA_PUB_BASE], NULL);
    } else if (rsa->constantTime) {
        const int32_t w = RsaHalfWords(rsa);
        uint64_t m[CRYPTO_NUM_MAXWORDS] = {0};
        memcpy(m, block.words, (size_t)(2 * w) * sizeof(uint64_t));
        if (rsa->blinding) {
            if (RsaBlind(rsa, m) != CRYPTO_ERR_NONE) {
                CryptoWipe(&block, sizeof(block));
                CryptoWipe(m, sizeof(m));
                rsa->state = CRYPTO_RSA_STATE_FAILED;
                return CRYPTO_ERR_FAILED;
            }
        }
        CryptoNumClear(&rsa->blinded, rsa->modulus.width);
        memcpy(rsa->blinded.words, m, (size_t)rsa->modulus.width * sizeof(uint64_t));
        CryptoNumClear(&rsa->nums[CRYPTO_RSA_CRT_BASE_P], w);
        CryptoNumClear(&rsa->nums[CRYPTO_RSA_CRT_BASE_Q], w);
        RsaReduceHalf(rsa->nums[CRYPTO_RSA_CRT_BASE_P].words, m, rsa->nums[CRYPTO_RSA_CRT_P].words,
                      rsa->montSquare[0].words, w);
        RsaReduceHalf(rsa->nums[CRYPTO_RSA_CRT_BASE_Q].words, m, rsa->nums[CRYPTO_RSA_CRT_Q].words,
                      rsa->montSquare[1].words, w);
        CryptoWipe(m, sizeof(m));
    } else {
        CryptoNumDivMod(&block, &rsa->nums[CRYPTO_RSA_CRT_P], &rsa->nums[CRYPTO_RSA_CRT_BASE_P], NULL);
        CryptoNumDivMod(&block, &rsa->nums[CRYPTO_RSA_CRT_Q], &rsa->nums[CRYPTO_RSA_CRT_BASE_Q], NULL);
    }
    CryptoWipe(&block, sizeof(block));
    rsa->crtPhase = 0;
    rsa->firstProduct = 1;
    rsa->bitIndex = -1;
    rsa->elapsedMs = 0;
    rsa->elapsedUsec = 0;
    rsa->stepCount = 0;
    rsa->state = CRYPTO_RSA_STATE_LOADED;
    return CRYPTO_ERR_NONE;
}

static int32_t RsaSetupPadded(CryptoRsaT* rsa, const uint8_t* message, int32_t length, int32_t blockType) {
    int32_t k = rsa->modulusLength;
    if (!RsaHasKey(rsa) || length < 0 || length > k - CRYPTO_RSA_PKCS1_OVERHEAD ||
        (length > 0 && message == NULL)) {
        rsa->state = CRYPTO_RSA_STATE_FAILED;
        return CRYPTO_ERR_FAILED;
    }
    int32_t padEnd = k - length - 1; /* index of the 00 separator */
    if (blockType == CRYPTO_RSA_BLOCKTYPE_ENCRYPT) {
        uint8_t seedBytes[4];
        if (CryptoRandGet(rsa->block, k) < 0 || CryptoRandGet(seedBytes, (int32_t)sizeof(seedBytes)) < 0) {
            rsa->state = CRYPTO_RSA_STATE_FAILED;
            return CRYPTO_ERR_FAILED;
        }
        uint32_t state = ((uint32_t)seedBytes[0] << 24) | ((uint32_t)seedBytes[1] << 16) |
                         ((uint32_t)seedBytes[2] << 8) | (uint32_t)seedBytes[3];
        for (int32_t index = 2; index < padEnd; index += 1) {
            /* The generator's low byte runs through all 256 values, so a non-zero one comes soon. */
            for (int32_t guard = 0; guard < 256 && rsa->block[index] == 0; guard += 1) {
                state = state * RSA_LCG_FACTOR + RSA_LCG_FACTOR;
                rsa->block[index] = (uint8_t)state;
            }
            if (rsa->block[index] == 0) {
                rsa->block[index] = 1;
            }
        }
    } else {
        memset(rsa->block + 2, 0xff, (size_t)(padEnd - 2));
    }
    rsa->block[0] = 0;
    rsa->block[1] = (uint8_t)blockType;
    rsa->block[padEnd] = 0;
    if (length > 0) {
        memcpy(rsa->block + padEnd + 1, message, (size_t)length);
    }
    return RsaLoadBlock(rsa);
}

int32_t CryptoRsaSetupEncrypt(CryptoRsaT* rsa, const uint8_t* message, int32_t length) {
    return RsaSetupPadded(rsa, message, length, CRYPTO_RSA_BLOCKTYPE_ENCRYPT);
}

int32_t CryptoRsaSetupSign(CryptoRsaT* rsa, const uint8_t* message, int32_t length) {
    return RsaSetupPadded(rsa, message, length, CRYPTO_RSA_BLOCKTYPE_SIGN);
}

/* A block is an RSA input only when it is below the modulus (n, or p q for a private key); a larger one
   would be reduced and let s and s + n pass as the same signature. */
static int32_t RsaBelowModulus(const CryptoRsaT* rsa, const uint8_t* block, int32_t length) {
    CryptoNumT value, modulus;
    CryptoNumImport(&value, block, length);
    if (!rsa->crt) {
        return CryptoNumCompare(&value, &rsa->nums[CRYPTO_RSA_PUB_MODULUS]) < 0;
    }
    CryptoNumCopy(&modulus, &rsa->modulus);
    int32_t below = CryptoNumCompare(&value, &modulus) < 0;
    memset(&value, 0, sizeof(value));
    return below;
}

int32_t CryptoRsaSetupRaw(CryptoRsaT* rsa, const uint8_t* block, int32_t length) {
    if (!RsaHasKey(rsa) || block == NULL || length != rsa->modulusLength ||
        !RsaBelowModulus(rsa, block, length)) {
        rsa->state = CRYPTO_RSA_STATE_FAILED;
        return CRYPTO_ERR_FAILED;
    }
    memmove(rsa->block, block, (size_t)length);
    return RsaLoadBlock(rsa);
}

/* entry = table[window], reading every word of every entry. Four words at a time stay in registers across
   the entries (an accumulator in memory would make each entry wait for the previous one's store). */
static void RsaTableSelect(uint64_t* entry, const CryptoNumT* table, uint64_t window, int32_t words) {
    uint64_t masks[CRYPTO_RSA_TABLE_ENTRIES];
    for (int32_t index = 0; index < CRYPTO_RSA_TABLE_ENTRIES; index += 1) {
        masks[index] = CryptoEqMask64((uint64_t)index, window);
    }
    int32_t w = 0;
    for (; w + 4 <= words; w += 4) {
        uint64_t acc0 = 0, acc1 = 0, acc2 = 0, acc3 = 0;
        for (int32_t index = 0; index < CRYPTO_RSA_TABLE_ENTRIES; index += 1) {
            const uint64_t* source = table[index].words + w;
            acc0 |= source[0] & masks[index];
            acc1 |= source[1] & masks[index];
            acc2 |= source[2] & masks[index];
            acc3 |= source[3] & masks[index];
        }
        entry[w] = acc0;
        entry[w + 1] = acc1;
        entry[w + 2] = acc2;
        entry[w + 3] = acc3;
    }
    for (; w < words; w += 1) {
        uint64_t acc = 0;
        for (int32_t index = 0; index < CRYPTO_RSA_TABLE_ENTRIES; index += 1) {
            acc |= table[index].words[w] & masks[index];
        }
        entry[w] = acc;
    }
}

/* Constant-time private exponentiation: b^0 .. b^31 in Montgomery form, then per step one fixed 5-bit window
   of the exponent (from the top of the prime's width, whatever the exponent's length) with five squarings and
   one product with an entry read by scanning the whole table. */
static int32_t RsaBeginFixed(CryptoRsaT* rsa, const RsaSlotsT* slots) {
    const CryptoNumT* modulus = &rsa->nums[slots->modulus];
    const int32_t words = RsaHalfWords(rsa);
    const uint64_t* r2 = rsa->montSquare[rsa->crtPhase].words;
    rsa->montWords = words;
    rsa->montInverse = CryptoWordsMontInverse(modulus->words[0]);
    NetLibMemGroupQuery(&rsa->memGroupId, &rsa->memGroupData);
    CryptoNumT* table = (CryptoNumT*)NetLibMemAlloc((int32_t)(CRYPTO_RSA_TABLE_ENTRIES * sizeof(CryptoNumT)),
                                                    CRYPTO_RSA_MEMTAG, rsa->memGroupId, rsa->memGroupData);
    if (table == NULL) {
        return CRYPTO_ERR_FAILED;
    }
    NetLibMemClear(table, (int32_t)(CRYPTO_RSA_TABLE_ENTRIES * sizeof(CryptoNumT)));
    rsa->table = table;
    uint64_t one[CRYPTO_NUM_MAXWORDS] = {0};
    one[0] = 1;
    CryptoNumClear(&table[0], words);
    CryptoWordsMontMul(table[0].words, one, r2, modulus->words, rsa->montInverse, words);
    CryptoNumClear(&table[1], words);
    CryptoWordsMontMul(table[1].words, rsa->nums[slots->base].words, r2, modulus->words, rsa->montInverse,
                       words);
    for (int32_t entry = 2; entry < CRYPTO_RSA_TABLE_ENTRIES; entry += 1) {
        CryptoNumClear(&table[entry], words);
        CryptoWordsMontMul(table[entry].words, table[entry - 1].words, table[1].words, modulus->words,
                           rsa->montInverse, words);
    }
    CryptoNumClear(&rsa->nums[slots->accum], words);
    rsa->firstProduct = 1;
    rsa->bitIndex = (int16_t)((64 * words + RSA_FIXED_WINDOW_BITS - 1) / RSA_FIXED_WINDOW_BITS - 1);
    return CRYPTO_ERR_NONE;
}

static int32_t RsaFixedStep(CryptoRsaT* rsa) {
    RsaSlotsT slots = RsaCurrentSlots(rsa);
    if (rsa->table == NULL) {
        if (RsaBeginFixed(rsa, &slots) < 0) {
            return CRYPTO_ERR_FAILED;
        }
    }
    const uint64_t* exponent = rsa->nums[slots.exponent].words;
    const uint64_t* modulus = rsa->nums[slots.modulus].words;
    const int32_t words = rsa->montWords;
    uint64_t* accum = rsa->nums[slots.accum].words;
    const int32_t position = RSA_FIXED_WINDOW_BITS * rsa->bitIndex;
    uint64_t window = exponent[position / 64] >> (position % 64);
    if (position % 64 > 64 - RSA_FIXED_WINDOW_BITS) {
        window |= exponent[position / 64 + 1] << (64 - position % 64);
    }
    window &= RSA_FIXED_WINDOW_MASK;
    uint64_t entry[CRYPTO_NUM_MAXWORDS];
    RsaTableSelect(entry, rsa->table, window, words);
    if (rsa->firstProduct) {
        memcpy(accum, entry, (size_t)words * sizeof(uint64_t));
        rsa->firstProduct = 0;
    } else {
        for (int32_t bit = 0; bit < RSA_FIXED_WINDOW_BITS; bit += 1) {
            CryptoWordsMontSqr(accum, accum, modulus, rsa->montInverse, words);
        }
        CryptoWordsMontMul(accum, accum, entry, modulus, rsa->montInverse, words);
    }
    CryptoWipe(entry, (size_t)words * sizeof(uint64_t));
    rsa->bitIndex = (int16_t)(rsa->bitIndex - 1);
    if (rsa->bitIndex >= 0) {
        return 1;
    }
    uint64_t one[CRYPTO_NUM_MAXWORDS] = {0};
    one[0] = 1;
    CryptoWordsMontMul(accum, accum, one, modulus, rsa->montInverse, words);
    rsa->nums[slots.accum].width = words;
    RsaReleaseTable(rsa);
    return 0;
}

/* Readies the Montgomery constants and the window table of the current exponentiation. */
static int32_t RsaBeginExponent(CryptoRsaT* rsa, const RsaSlotsT* slots) {
    const CryptoNumT* modulus = &rsa->nums[slots->modulus];
    int32_t words = CryptoWordsTrim(modulus->words, modulus->width);
    uint64_t r2[2 * CRYPTO_NUM_MAXWORDS + 1];
    uint64_t rr[CRYPTO_NUM_MAXWORDS];
    rsa->montWords = words;
    rsa->montInverse = CryptoWordsMontInverse(modulus->words[0]);
    /* R^2 mod m with R = 2^(64 words). */
    memset(r2, 0, sizeof(r2));
    r2[2 * words] = 1;
    CryptoWordsDivMod(r2, 2 * words + 1, modulus->words, words, rr, NULL);

    int32_t expBits = CryptoNumBitLength(&rsa->nums[slots->exponent]);
    CryptoNumT* table = &rsa->inlineTable;
    if (expBits > CRYPTO_RSA_SHORT_EXPONENT_BITS) {
        NetLibMemGroupQuery(&rsa->memGroupId, &rsa->memGroupData);
        table = (CryptoNumT*)NetLibMemAlloc((int32_t)(CRYPTO_RSA_TABLE_ENTRIES * sizeof(CryptoNumT)),
                                            CRYPTO_RSA_MEMTAG, rsa->memGroupId, rsa->memGroupData);
        if (table == NULL) {
            return CRYPTO_ERR_FAILED;
        }
        NetLibMemClear(table, (int32_t)(CRYPTO_RSA_TABLE_ENTRIES * sizeof(CryptoNumT)));
    }
    rsa->table = table;
    CryptoNumClear(&table[0], words);
    CryptoWordsMontMul(table[0].words, rsa->nums[slots->base].words, rr, modulus->words, rsa->montInverse,
                       words);
    if (table != &rsa->inlineTable) {
        uint64_t square[CRYPTO_NUM_MAXWORDS];
        CryptoWordsMontSqr(square, table[0].words, modulus->words, rsa->montInverse, words);
        for (int32_t entry = 1; entry < CRYPTO_RSA_TABLE_ENTRIES; entry += 1) {
            CryptoNumClear(&table[entry], words);
            CryptoWordsMontMul(table[entry].words, table[entry - 1].words, square, modulus->words,
                               rsa->montInverse, words);
        }
    }
    CryptoNumClear(&rsa->nums[slots->accum], words);
    if (expBits == 0) {
        /* x^0 = 1: R mod m in Montgomery form. */
        uint64_t one[CRYPTO_NUM_MAXWORDS] = {0};
        one[0] = 1;
        CryptoWordsMontMul(rsa->nums[slots->accum].words, one, rr, modulus->words, rsa->montInverse, words);
        rsa->firstProduct = 0;
    }
    rsa->bitIndex = (int16_t)(expBits - 1);
    return 0;
}

/* One step of the current exponentiation: 1 more to do, 0 finished, -1 failed. */
static int32_t RsaExponentStep(CryptoRsaT* rsa) {
    if (rsa->crt && rsa->constantTime) {
        return RsaFixedStep(rsa);
    }
    RsaSlotsT slots = RsaCurrentSlots(rsa);
    const CryptoNumT* exponent = &rsa->nums[slots.exponent];
    const uint64_t* modulus = rsa->nums[slots.modulus].words;
    if (rsa->table == NULL) {
        if (RsaBeginExponent(rsa, &slots) < 0) {
            return CRYPTO_ERR_FAILED;
        }
    }
    int32_t words = rsa->montWords;
    uint64_t* accum = rsa->nums[slots.accum].words;
    int32_t index = rsa->bitIndex;
    if (index >= 0) {
        if (CryptoNumTestBit(exponent, index) == 0) {
            if (!rsa->firstProduct) {
                CryptoWordsMontSqr(accum, accum, modulus, rsa->montInverse, words);
            }
            index -= 1;
        } else {
            int32_t length = 1;
            uint32_t window = 1;
            if (rsa->table != &rsa->inlineTable) {
                /* The window ends at the last 1 bit among the next bits. */
                for (int32_t extra = 1; extra < RSA_WINDOW_BITS && index - extra >= 0; extra += 1) {
                    if (CryptoNumTestBit(exponent, index - extra) != 0) {
                        length = extra + 1;
                    }
                }
                window = 0;
                for (int32_t bit = 0; bit < length; bit += 1) {
                    window = (window << 1) | (uint32_t)CryptoNumTestBit(exponent, index - bit);
                }
            }
            const CryptoNumT* entry = &rsa->table[(window - 1) / 2];
            if (rsa->firstProduct) {
                memcpy(accum, entry->words, (size_t)words * sizeof(uint64_t));
                rsa->firstProduct = 0;
            } else {
                for (int32_t bit = 0; bit < length; bit += 1) {
                    CryptoWordsMontSqr(accum, accum, modulus, rsa->montInverse, words);
                }
                CryptoWordsMontMul(accum, accum, entry->words, modulus, rsa->montInverse, words);
            }
            index -= length;
        }
    }
    rsa->bitIndex = (int16_t)(index < 0 ? -1 : index);
    if (index >= 0) {
        return 1;
    }
    /* Leave Montgomery form: multiply by 1. */
    uint64_t one[CRYPTO_NUM_MAXWORDS] = {0};
    one[0] = 1;
    CryptoWordsMontMul(accum, accum, one, modulus, rsa->montInverse, words);
    rsa->nums[slots.accum].width = words;
    RsaReleaseTable(rsa);
    return 0;
}

/* Garner's recombination in constant time, then the check against the blinded input and the unblinding.
   0, or CRYPTO_ERR_FAILED when the result fails its check (a fault): nothing is released then. */
static int32_t RsaFinishConstantTime(CryptoRsaT* rsa, uint64_t* s) {
    const int32_t w = RsaHalfWords(rsa);
    uint64_t one[CRYPTO_NUM_MAXWORDS] = {0};
    one[0] = 1;
    RsaGarner(rsa, s, rsa->nums[CRYPTO_RSA_CRT_ACCUM_P].words, rsa->nums[CRYPTO_RSA_CRT_ACCUM_Q].words);
    if (!rsa->blinding) {
        return CRYPTO_ERR_NONE;
    }
    /* s^65537 must give the blinded input back; then s r^-1 is the result */
    const uint64_t* n = rsa->modulus.words;
    const int32_t words = rsa->modulus.width;
    const uint64_t n0inv = CryptoWordsMontInverse(n[0]);
    uint64_t nr2[CRYPTO_NUM_MAXWORDS], x[CRYPTO_NUM_MAXWORDS];
    RsaMontR2Public(nr2, n, words);
    CryptoWordsMontMul(x, s, nr2, n, n0inv, words);
    RsaMontPow65537(x, x, n, n0inv, words);
    CryptoWordsMontMul(x, x, one, n, n0inv, words);
    RsaWordsSub(x, x, rsa->blinded.words, words);
    uint64_t good = RsaWordsZeroMask(x, words);
    CRYPTO_CT_PUBLIC(&good, sizeof(good));
    if (!good) {
        CryptoWipe(s, (size_t)(2 * w) * sizeof(uint64_t));
        return CRYPTO_ERR_FAILED;
    }
    CryptoWordsMontMul(s, s, rsa->blindInverse.words, n, n0inv, words);
    return CRYPTO_ERR_NONE;
}

static int32_t RsaFinish(CryptoRsaT* rsa) {
    CryptoNumT* result;
    CryptoNumT combined;
    int32_t status = CRYPTO_ERR_NONE;
    if (!rsa->crt) {
        result = &rsa->nums[CRYPTO_RSA_PUB_ACCUM];
    } else if (rsa->constantTime) {
        CryptoNumClear(&combined, 2 * RsaHalfWords(rsa));
        status = RsaFinishConstantTime(rsa, combined.words);
        result = &combined;
    } else {
        /* Garner: m2 + q * ((m1 - m2) * qInv mod p). */
        CryptoNumT h;
        CryptoNumSub(&h, &rsa->nums[CRYPTO_RSA_CRT_ACCUM_P], &rsa->nums[CRYPTO_RSA_CRT_ACCUM_Q]);
        CryptoNumModMul(&h, &h, &rsa->nums[CRYPTO_RSA_CRT_QINV], &rsa->nums[CRYPTO_RSA_CRT_P]);
        CryptoNumMul(&combined, &h, &rsa->nums[CRYPTO_RSA_CRT_Q]);
        CryptoNumAdd(&combined, &rsa->nums[CRYPTO_RSA_CRT_ACCUM_Q]);
        CryptoWipe(&h, sizeof(h));
        result = &combined;
    }
    if (status == CRYPTO_ERR_NONE) {
        CryptoNumExport(result, rsa->block, rsa->modulusLength);
    } else {
        CryptoWipe(rsa->block, sizeof(rsa->block));
    }
    CryptoWipe(&combined, sizeof(combined));
    if (rsa->crt) {
        CryptoWipe(&rsa->nums[CRYPTO_RSA_CRT_ACCUM_P], sizeof(CryptoNumT));
        CryptoWipe(&rsa->nums[CRYPTO_RSA_CRT_ACCUM_Q], sizeof(CryptoNumT));
    }
    rsa->elapsedMs = (int32_t)((rsa->elapsedUsec + 500u) / 1000u);
    rsa->state = status == CRYPTO_ERR_NONE ? CRYPTO_RSA_STATE_DONE : CRYPTO_RSA_STATE_FAILED;
    return status;
}

int32_t CryptoRsaStep(CryptoRsaT* rsa, int32_t count) {
    if (count < 0) {
        return 1;
    }
    if (rsa->state == CRYPTO_RSA_STATE_DONE) {
        return 0;
    }
    if (rsa->state != CRYPTO_RSA_STATE_LOADED) {
        return CRYPTO_ERR_FAILED;
    }
    /* Two exponentiations of at most 4160 bits each, one bit or window per step, bound the work. */
    const int32_t stepLimit = 2 * CRYPTO_NUM_MAXBITS + 4;
    /* One clock reading per call, not per step: a step is a few microseconds. */
    const uint64_t started = NetLibTickUsec();
    for (int32_t steps = 0; (count == 0 || steps < count) && steps < stepLimit; steps += 1) {
        int32_t result = RsaExponentStep(rsa);
        rsa->stepCount += 1;
        if (result < 0) {
            rsa->elapsedUsec += (uint32_t)(NetLibTickUsec() - started);
            RsaReleaseTable(rsa);
            rsa->state = CRYPTO_RSA_STATE_FAILED;
            return CRYPTO_ERR_FAILED;
        }
        if (result == 0) {
            if (rsa->crt && rsa->crtPhase == 0) {
                rsa->crtPhase = 1;
                rsa->firstProduct = 1;
                continue;
            }
            rsa->elapsedUsec += (uint32_t)(NetLibTickUsec() - started);
            return RsaFinish(rsa);
        }
    }
    rsa->elapsedUsec += (uint32_t)(NetLibTickUsec() - started);
    return 1;
}
