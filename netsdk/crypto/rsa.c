/* RSA: sliding-window Montgomery exponentiation, one window per step, CRT for private keys. */
#include "netsdk/crypto/rsa.h"

#include <string.h>

#include "netsdk/platform/cryptrand.h"
#include "netsdk/platform/netlib.h"

#define RSA_WINDOW_BITS (6)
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
    for (int32_t slot = CRYPTO_RSA_CRT_P; slot <= CRYPTO_RSA_CRT_Q; slot += 1) {
        if (CryptoNumTestBit(&rsa->nums[slot], 0) == 0 || CryptoNumBitLength(&rsa->nums[slot]) < 2) {
            memset(rsa, 0, sizeof(*rsa));
            return CRYPTO_ERR_RSA_EVEN_MODULUS;
        }
    }
    rsa->crt = 1;
    rsa->modulusLength = modulusLength;
    rsa->bitIndex = -1;
    return 0;
}

static int32_t RsaHasKey(const CryptoRsaT* rsa) {
    return rsa->modulusLength >= CRYPTO_RSA_MODULUS_MIN && rsa->modulusLength <= CRYPTO_RSA_MODULUS_MAX;
}

/* Turns the padded block into the base (or the two CRT bases) and readies the first exponentiation. */
static void RsaLoadBlock(CryptoRsaT* rsa) {
    CryptoNumT block;
    RsaReleaseTable(rsa);
    CryptoNumImport(&block, rsa->block, rsa->modulusLength);
    if (!rsa->crt) {
        CryptoNumDivMod(&block, &rsa->nums[CRYPTO_RSA_PUB_MODULUS], &rsa->nums[CRYPTO_RSA_PUB_BASE], NULL);
    } else {
        CryptoNumDivMod(&block, &rsa->nums[CRYPTO_RSA_CRT_P], &rsa->nums[CRYPTO_RSA_CRT_BASE_P], NULL);
        CryptoNumDivMod(&block, &rsa->nums[CRYPTO_RSA_CRT_Q], &rsa->nums[CRYPTO_RSA_CRT_BASE_Q], NULL);
    }
    memset(&block, 0, sizeof(block));
    rsa->crtPhase = 0;
    rsa->firstProduct = 1;
    rsa->bitIndex = -1;
    rsa->elapsedMs = 0;
    rsa->elapsedUsec = 0;
    rsa->stepCount = 0;
    rsa->state = CRYPTO_RSA_STATE_LOADED;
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
    RsaLoadBlock(rsa);
    return 0;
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
    CryptoNumMul(&modulus, &rsa->nums[CRYPTO_RSA_CRT_P], &rsa->nums[CRYPTO_RSA_CRT_Q]);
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
    RsaLoadBlock(rsa);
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

static void RsaFinish(CryptoRsaT* rsa) {
    CryptoNumT* result;
    CryptoNumT combined;
    if (!rsa->crt) {
        result = &rsa->nums[CRYPTO_RSA_PUB_ACCUM];
    } else {
        /* Garner: m2 + q * ((m1 - m2) * qInv mod p). */
        CryptoNumT h;
        CryptoNumSub(&h, &rsa->nums[CRYPTO_RSA_CRT_ACCUM_P], &rsa->nums[CRYPTO_RSA_CRT_ACCUM_Q]);
        CryptoNumModMul(&h, &h, &rsa->nums[CRYPTO_RSA_CRT_QINV], &rsa->nums[CRYPTO_RSA_CRT_P]);
        CryptoNumMul(&combined, &h, &rsa->nums[CRYPTO_RSA_CRT_Q]);
        CryptoNumAdd(&combined, &rsa->nums[CRYPTO_RSA_CRT_ACCUM_Q]);
        memset(&h, 0, sizeof(h));
        result = &combined;
    }
    CryptoNumExport(result, rsa->block, rsa->modulusLength);
    memset(&combined, 0, sizeof(combined));
    rsa->elapsedMs = (int32_t)((rsa->elapsedUsec + 500u) / 1000u);
    rsa->state = CRYPTO_RSA_STATE_DONE;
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
    for (int32_t steps = 0; (count == 0 || steps < count) && steps < stepLimit; steps += 1) {
        uint64_t started = NetLibTickUsec();
        int32_t result = RsaExponentStep(rsa);
        rsa->elapsedUsec += (uint32_t)(NetLibTickUsec() - started);
        rsa->stepCount += 1;
        if (result < 0) {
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
            RsaFinish(rsa);
            return 0;
        }
    }
    return 1;
}
