/* Fixed-size big numbers: word-level schoolbook products, long division and Montgomery products. */
#include "netsdk/crypto/bignum.h"

#include <string.h>

typedef unsigned __int128 CryptoU128T;

#define NUM_PRODUCT_WORDS (2 * CRYPTO_NUM_MAXWORDS)

static int32_t NumWidth(const CryptoNumT* num) {
    int32_t width = num->width;
    if (width < 0) {
        return 0;
    }
    return width > CRYPTO_NUM_MAXWORDS ? CRYPTO_NUM_MAXWORDS : width;
}

static int32_t NumMax(int32_t a, int32_t b) {
    return a > b ? a : b;
}

static int32_t NumIsNegative(const CryptoNumT* num) {
    return num->sign != 0;
}

int32_t CryptoWordsTrim(const uint64_t* words, int32_t count) {
    while (count > 0 && words[count - 1] == 0) {
        count -= 1;
    }
    return count;
}

/* Writes count words into the record, trimming the width to the highest non-zero word (at least 1). */
static void NumStoreWords(CryptoNumT* num, const uint64_t* words, int32_t count, int32_t sign) {
    int32_t used = count > CRYPTO_NUM_MAXWORDS ? CRYPTO_NUM_MAXWORDS : count;
    uint64_t copy[CRYPTO_NUM_MAXWORDS];
    memcpy(copy, words, (size_t)used * sizeof(uint64_t));
    memset(num->words, 0, sizeof(num->words));
    memcpy(num->words, copy, (size_t)used * sizeof(uint64_t));
    used = CryptoWordsTrim(num->words, used);
    num->width = used > 0 ? used : 1;
    num->sign = used > 0 ? sign : 0;
}

void CryptoNumSet(CryptoNumT* num, uint32_t value) {
    memset(num->words, 0, sizeof(num->words));
    num->words[0] = value;
    num->width = 1;
    num->sign = 0;
}

void CryptoNumClear(CryptoNumT* num, int32_t width) {
    memset(num->words, 0, sizeof(num->words));
    num->width = width < 0 ? 0 : (width > CRYPTO_NUM_MAXWORDS ? CRYPTO_NUM_MAXWORDS : width);
    num->sign = 0;
}

void CryptoNumCopy(CryptoNumT* dst, const CryptoNumT* src) {
    if (dst != src) {
        memcpy(dst, src, sizeof(*dst));
    }
}

int32_t CryptoNumImport(CryptoNumT* num, const uint8_t* bytes, int32_t length) {
    CryptoNumClear(num, 1);
    if (length < 0 || length > CRYPTO_NUM_MAXBYTES || (length > 0 && bytes == NULL)) {
        return CRYPTO_ERR_FAILED;
    }
    for (int32_t index = 0; index < length; index += 1) {
        int32_t position = length - 1 - index; /* byte position from the least significant end */
        num->words[position / 8] |= (uint64_t)bytes[index] << (8 * (position % 8));
    }
    num->width = (length + 7) / 8;
    return num->width;
}

int32_t CryptoNumImportLe(CryptoNumT* num, const uint8_t* bytes, int32_t length) {
    CryptoNumClear(num, 1);
    if (length < 0 || length > CRYPTO_NUM_MAXBYTES || (length > 0 && bytes == NULL)) {
        return CRYPTO_ERR_FAILED;
    }
    for (int32_t index = 0; index < length; index += 1) {
        num->words[index / 8] |= (uint64_t)bytes[index] << (8 * (index % 8));
    }
    num->width = (length + 7) / 8;
    return num->width;
}

void CryptoNumExport(const CryptoNumT* num, uint8_t* output, int32_t length) {
    for (int32_t index = 0; index < length; index += 1) {
        int32_t position = length - 1 - index;
        uint8_t value = 0;
        if (position < CRYPTO_NUM_MAXBYTES) {
            value = (uint8_t)(num->words[position / 8] >> (8 * (position % 8)));
        }
        output[index] = value;
    }
}

void CryptoNumExportLe(const CryptoNumT* num, uint8_t* output, int32_t length) {
    int32_t count = NumWidth(num) * 8;
    if (length < count) {
        count = length;
    }
    for (int32_t index = 0; index < count; index += 1) {
        output[index] = (uint8_t)(num->words[index / 8] >> (8 * (index % 8)));
    }
}

int32_t CryptoNumByteLength(const CryptoNumT* num) {
    return NumWidth(num) * 8;
}

int32_t CryptoNumBitLength(const CryptoNumT* num) {
    int32_t top = CryptoWordsTrim(num->words, NumWidth(num));
    if (top == 0) {
        return 0;
    }
    return (top - 1) * 64 + (64 - __builtin_clzll(num->words[top - 1]));
}

int32_t CryptoNumTestBit(const CryptoNumT* num, int32_t bit) {
    if (bit < 0 || bit >= CRYPTO_NUM_MAXBITS) {
        return 0;
    }
    return (int32_t)((num->words[bit / 64] >> (bit % 64)) & 1);
}

static int32_t WordsCompare(const uint64_t* a, const uint64_t* b, int32_t count) {
    for (int32_t index = count - 1; index >= 0; index -= 1) {
        if (a[index] != b[index]) {
            return a[index] > b[index] ? 1 : -1;
        }
    }
    return 0;
}

int32_t CryptoNumCompare(const CryptoNumT* a, const CryptoNumT* b) {
    return WordsCompare(a->words, b->words, NumMax(NumWidth(a), NumWidth(b)));
}

void CryptoNumAnd(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b) {
    uint64_t words[CRYPTO_NUM_MAXWORDS];
    int32_t width = NumMax(NumWidth(a), NumWidth(b));
    for (int32_t index = 0; index < width; index += 1) {
        words[index] = a->words[index] & b->words[index];
    }
    NumStoreWords(r, words, width, 0);
}

void CryptoNumXor(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b) {
    uint64_t words[CRYPTO_NUM_MAXWORDS];
    int32_t width = NumMax(NumWidth(a), NumWidth(b));
    for (int32_t index = 0; index < width; index += 1) {
        words[index] = a->words[index] ^ b->words[index];
    }
    NumStoreWords(r, words, width, 0);
}

/* r = a + b over count words; returns the carry out. */
static uint64_t WordsAdd(uint64_t* r, const uint64_t* a, const uint64_t* b, int32_t count) {
    uint64_t carry = 0;
    for (int32_t index = 0; index < count; index += 1) {
        CryptoU128T sum = (CryptoU128T)a[index] + b[index] + carry;
        r[index] = (uint64_t)sum;
        carry = (uint64_t)(sum >> 64);
    }
    return carry;
}

/* r = a - b over count words; returns the borrow out. */
static uint64_t WordsSub(uint64_t* r, const uint64_t* a, const uint64_t* b, int32_t count) {
    uint64_t borrow = 0;
    for (int32_t index = 0; index < count; index += 1) {
        CryptoU128T diff = (CryptoU128T)a[index] - b[index] - borrow;
        r[index] = (uint64_t)diff;
        borrow = (uint64_t)(diff >> 64) & 1;
    }
    return borrow;
}

void CryptoNumAddMag(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b) {
    int32_t width = NumMax(NumWidth(a), NumWidth(b));
    uint64_t carry = WordsAdd(r->words, a->words, b->words, width);
    if (carry != 0 && width < CRYPTO_NUM_MAXWORDS) {
        r->words[width] = carry;
        width += 1;
    }
    for (int32_t index = width; index < CRYPTO_NUM_MAXWORDS; index += 1) {
        r->words[index] = 0;
    }
    r->width = width > 0 ? width : 1;
}

void CryptoNumSubMag(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b) {
    int32_t width = NumMax(NumWidth(a), NumWidth(b));
    WordsSub(r->words, a->words, b->words, width);
    for (int32_t index = width; index < CRYPTO_NUM_MAXWORDS; index += 1) {
        r->words[index] = 0;
    }
    r->width = width > 0 ? width : 1;
}

static void NumTrim(CryptoNumT* num) {
    int32_t width = CryptoWordsTrim(num->words, NumWidth(num));
    num->width = width > 0 ? width : 1;
    if (width == 0) {
        num->sign = 0;
    }
}

void CryptoNumSub(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b) {
    int32_t signA = a->sign;
    if ((a->sign != 0) == (b->sign != 0)) {
        int32_t order = CryptoNumCompare(a, b);
        if (order > 0) {
            CryptoNumSubMag(r, a, b);
            r->sign = signA;
        } else if (order < 0) {
            CryptoNumSubMag(r, b, a);
            r->sign = ~signA;
        } else {
            CryptoNumClear(r, 1);
        }
    } else {
        CryptoNumAddMag(r, a, b);
        r->sign = signA;
    }
    NumTrim(r);
}

void CryptoNumAdd(CryptoNumT* a, const CryptoNumT* b) {
    if (!NumIsNegative(a)) {
        CryptoNumAddMag(a, a, b);
        return;
    }
    CryptoNumT magnitude;
    CryptoNumCopy(&magnitude, a);
    magnitude.sign = 0;
    CryptoNumSub(a, b, &magnitude);
}

void CryptoNumIncrement(CryptoNumT* a) {
    int32_t width = NumWidth(a);
    for (int32_t index = 0; index < CRYPTO_NUM_MAXWORDS; index += 1) {
        a->words[index] += 1;
        if (a->words[index] != 0) {
            if (index >= width) {
                width = index + 1;
            }
            break;
        }
    }
    a->width = width > 0 ? width : 1;
}

void CryptoNumDecrement(CryptoNumT* a) {
    int32_t width = NumWidth(a);
    for (int32_t index = 0; index < width; index += 1) {
        uint64_t before = a->words[index];
        a->words[index] = before - 1;
        if (before != 0) {
            break;
        }
    }
}

void CryptoNumModAdd(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b, const CryptoNumT* m) {
    CryptoNumAddMag(r, a, b);
    r->sign = 0;
    if (CryptoNumCompare(r, m) >= 0) {
        CryptoNumSubMag(r, r, m);
    }
}

void CryptoNumShiftLeft1(CryptoNumT* a) {
    int32_t width = NumWidth(a);
    uint64_t carry = 0;
    for (int32_t index = 0; index < width; index += 1) {
        uint64_t word = a->words[index];
        a->words[index] = (word << 1) | carry;
        carry = word >> 63;
    }
    if (carry != 0 && width < CRYPTO_NUM_MAXWORDS) {
        a->words[width] = carry;
        width += 1;
    }
    a->width = width > 0 ? width : 1;
}

void CryptoNumShiftLeft(CryptoNumT* a, int32_t count) {
    int32_t bits = CryptoNumBitLength(a);
    if (count <= 0 || bits + count > CRYPTO_NUM_MAXBITS) {
        return;
    }
    int32_t wordShift = count / 64;
    int32_t bitShift = count % 64;
    for (int32_t index = CRYPTO_NUM_MAXWORDS - 1; index >= 0; index -= 1) {
        a->words[index] = index >= wordShift ? a->words[index - wordShift] : 0;
    }
    if (bitShift != 0) {
        for (int32_t index = CRYPTO_NUM_MAXWORDS - 1; index >= 0; index -= 1) {
            uint64_t low = index > 0 ? a->words[index - 1] >> (64 - bitShift) : 0;
            a->words[index] = (a->words[index] << bitShift) | low;
        }
    }
    int32_t width = (bits + count + 63) / 64;
    if (width > a->width) {
        a->width = width;
    }
}

void CryptoNumShiftRight(CryptoNumT* a, int32_t count) {
    int32_t bits = CryptoNumBitLength(a);
    if (count <= 0) {
        return;
    }
    if (count >= bits) {
        CryptoNumClear(a, 1);
        return;
    }
    int32_t wordShift = count / 64;
    int32_t bitShift = count % 64;
    for (int32_t index = 0; index < CRYPTO_NUM_MAXWORDS; index += 1) {
        a->words[index] = index + wordShift < CRYPTO_NUM_MAXWORDS ? a->words[index + wordShift] : 0;
    }
    if (bitShift != 0) {
        for (int32_t index = 0; index < CRYPTO_NUM_MAXWORDS; index += 1) {
            uint64_t high = index + 1 < CRYPTO_NUM_MAXWORDS ? a->words[index + 1] << (64 - bitShift) : 0;
            a->words[index] = (a->words[index] >> bitShift) | high;
        }
    }
    int32_t width = NumWidth(a) - wordShift;
    if (width > 1 && a->words[width - 1] == 0) {
        width -= 1;
    }
    a->width = width > 0 ? width : 1;
}

/* r (an + bn words) = a * b. */
static void WordsMul(uint64_t* r, const uint64_t* a, int32_t an, const uint64_t* b, int32_t bn) {
    memset(r, 0, (size_t)(an + bn) * sizeof(uint64_t));
    for (int32_t i = 0; i < an; i += 1) {
        uint64_t carry = 0;
        uint64_t ai = a[i];
        for (int32_t j = 0; j < bn; j += 1) {
            CryptoU128T product = (CryptoU128T)ai * b[j] + r[i + j] + carry;
            r[i + j] = (uint64_t)product;
            carry = (uint64_t)(product >> 64);
        }
        r[i + bn] = carry;
    }
}

void CryptoNumMul(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b) {
    uint64_t product[NUM_PRODUCT_WORDS];
    int32_t an = CryptoWordsTrim(a->words, NumWidth(a));
    int32_t bn = CryptoWordsTrim(b->words, NumWidth(b));
    int32_t sign = ((a->sign != 0) != (b->sign != 0)) ? -1 : 0;
    WordsMul(product, a->words, an, b->words, bn);
    NumStoreWords(r, product, an + bn, sign);
}

void CryptoWordsDivMod(const uint64_t* u, int32_t un, const uint64_t* v, int32_t vn, uint64_t* rem,
                       uint64_t* quot) {
    uint64_t un_[NUM_PRODUCT_WORDS + 1];
    uint64_t vn_[CRYPTO_NUM_MAXWORDS];
    if (un < vn) {
        if (rem != NULL) {
            memset(rem, 0, (size_t)vn * sizeof(uint64_t));
            memcpy(rem, u, (size_t)(un > 0 ? un : 0) * sizeof(uint64_t));
        }
        return;
    }
    if (vn == 1) {
        CryptoU128T carry = 0;
        for (int32_t j = un - 1; j >= 0; j -= 1) {
            CryptoU128T part = (carry << 64) | u[j];
            if (quot != NULL) {
                quot[j] = (uint64_t)(part / v[0]);
            }
            carry = part % v[0];
        }
        if (rem != NULL) {
            rem[0] = (uint64_t)carry;
        }
        return;
    }
    int shift = __builtin_clzll(v[vn - 1]);
    for (int32_t i = vn - 1; i > 0; i -= 1) {
        vn_[i] = (v[i] << shift) | (shift != 0 ? v[i - 1] >> (64 - shift) : 0);
    }
    vn_[0] = v[0] << shift;
    un_[un] = shift != 0 ? u[un - 1] >> (64 - shift) : 0;
    for (int32_t i = un - 1; i > 0; i -= 1) {
        un_[i] = (u[i] << shift) | (shift != 0 ? u[i - 1] >> (64 - shift) : 0);
    }
    un_[0] = u[0] << shift;

    const CryptoU128T base = (CryptoU128T)1 << 64;
    uint64_t top = vn_[vn - 1];
    for (int32_t j = un - vn; j >= 0; j -= 1) {
        CryptoU128T numerator = ((CryptoU128T)un_[j + vn] << 64) | un_[j + vn - 1];
        CryptoU128T qhat = numerator / top;
        CryptoU128T rhat = numerator % top;
        /* At most two corrections (qhat exceeds the true digit by at most 2). */
        for (int round = 0; round < 2; round += 1) {
            if (qhat >= base || qhat * vn_[vn - 2] > ((rhat << 64) | un_[j + vn - 2])) {
                qhat -= 1;
                rhat += top;
                if (rhat < base) {
                    continue;
                }
            }
            break;
        }
        uint64_t digit = (uint64_t)qhat;
        uint64_t carry = 0;
        uint64_t borrow = 0;
        for (int32_t i = 0; i < vn; i += 1) {
            CryptoU128T product = (CryptoU128T)digit * vn_[i] + carry;
            carry = (uint64_t)(product >> 64);
            CryptoU128T diff = (CryptoU128T)un_[i + j] - (uint64_t)product - borrow;
            un_[i + j] = (uint64_t)diff;
            borrow = (uint64_t)(diff >> 64) & 1;
        }
        CryptoU128T diff = (CryptoU128T)un_[j + vn] - carry - borrow;
        un_[j + vn] = (uint64_t)diff;
        borrow = (uint64_t)(diff >> 64) & 1;
        if (borrow != 0) {
            /* The estimate was one too large: add the divisor back. */
            digit -= 1;
            uint64_t addCarry = WordsAdd(&un_[j], &un_[j], vn_, vn);
            un_[j + vn] += addCarry;
        }
        if (quot != NULL) {
            quot[j] = digit;
        }
    }
    if (rem != NULL) {
        for (int32_t i = 0; i < vn; i += 1) {
            rem[i] = (un_[i] >> shift) | (shift != 0 ? un_[i + 1] << (64 - shift) : 0);
        }
    }
}

void CryptoNumDivMod(const CryptoNumT* a, const CryptoNumT* m, CryptoNumT* remainder, CryptoNumT* quotient) {
    uint64_t rem[CRYPTO_NUM_MAXWORDS];
    uint64_t quot[CRYPTO_NUM_MAXWORDS];
    int32_t an = CryptoWordsTrim(a->words, NumWidth(a));
    int32_t mn = CryptoWordsTrim(m->words, NumWidth(m));
    int32_t negative = NumIsNegative(a);
    if (mn == 0) {
        /* Division by zero has no result: both outputs become zero. */
        if (remainder != NULL) {
            CryptoNumClear(remainder, 1);
        }
        if (quotient != NULL) {
            CryptoNumClear(quotient, 1);
        }
        return;
    }
    memset(rem, 0, sizeof(rem));
    memset(quot, 0, sizeof(quot));
    CryptoWordsDivMod(a->words, an, m->words, mn, rem, quot);
    if (quotient != NULL) {
        NumStoreWords(quotient, quot, an >= mn ? an - mn + 1 : 1, 0);
    }
    if (remainder != NULL) {
        if (negative && CryptoWordsTrim(rem, mn) != 0) {
            WordsSub(rem, m->words, rem, mn);
        }
        NumStoreWords(remainder, rem, mn, 0);
    }
}

void CryptoNumModMul(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b, const CryptoNumT* m) {
    uint64_t product[NUM_PRODUCT_WORDS];
    uint64_t rem[CRYPTO_NUM_MAXWORDS];
    int32_t an = CryptoWordsTrim(a->words, NumWidth(a));
    int32_t bn = CryptoWordsTrim(b->words, NumWidth(b));
    int32_t mn = CryptoWordsTrim(m->words, NumWidth(m));
    int32_t differ = (a->sign != 0) != (b->sign != 0);
    if (mn == 0) {
        CryptoNumClear(r, 1);
        return;
    }
    WordsMul(product, a->words, an, b->words, bn);
    int32_t pn = CryptoWordsTrim(product, an + bn);
    memset(rem, 0, sizeof(rem));
    CryptoWordsDivMod(product, pn, m->words, mn, rem, NULL);
    if (differ && CryptoWordsTrim(rem, mn) != 0) {
        WordsSub(rem, m->words, rem, mn);
    }
    NumStoreWords(r, rem, mn, 0);
}

void CryptoNumInverseMod(CryptoNumT* a, const CryptoNumT* m) {
    CryptoNumT u, v, A, B, C, D;
    CryptoNumT input;
    if (CryptoNumBitLength(m) == 0 || CryptoNumTestBit(m, 0) == 0) {
        /* Only odd moduli are supported. */
        CryptoNumClear(a, 1);
        return;
    }
    CryptoNumDivMod(a, m, &input, NULL);
    if (CryptoNumBitLength(&input) == 0) {
        CryptoNumClear(a, 1);
        return;
    }
    CryptoNumCopy(&u, &input);
    CryptoNumCopy(&v, m);
    v.sign = 0;
    CryptoNumSet(&A, 1);
    CryptoNumSet(&B, 0);
    CryptoNumSet(&C, 0);
    CryptoNumSet(&D, 1);
    /* Each round removes at least one bit from u or v. */
    int32_t rounds = 2 * (CryptoNumBitLength(&u) + CryptoNumBitLength(&v)) + 4;
    for (int32_t round = 0; round < rounds && CryptoNumBitLength(&u) != 0; round += 1) {
        for (int32_t guard = 0; guard < CRYPTO_NUM_MAXBITS && CryptoNumTestBit(&u, 0) == 0; guard += 1) {
            CryptoNumShiftRight(&u, 1);
            if (CryptoNumTestBit(&A, 0) != 0 || CryptoNumTestBit(&B, 0) != 0) {
                CryptoNumAdd(&A, m);
                CryptoNumSub(&B, &B, &input);
            }
            CryptoNumShiftRight(&A, 1);
            CryptoNumShiftRight(&B, 1);
        }
        for (int32_t guard = 0; guard < CRYPTO_NUM_MAXBITS && CryptoNumTestBit(&v, 0) == 0; guard += 1) {
            CryptoNumShiftRight(&v, 1);
            if (CryptoNumTestBit(&C, 0) != 0 || CryptoNumTestBit(&D, 0) != 0) {
                CryptoNumAdd(&C, m);
                CryptoNumSub(&D, &D, &input);
            }
            CryptoNumShiftRight(&C, 1);
            CryptoNumShiftRight(&D, 1);
        }
        if (CryptoNumCompare(&u, &v) >= 0) {
            CryptoNumSub(&u, &u, &v);
            CryptoNumSub(&A, &A, &C);
            CryptoNumSub(&B, &B, &D);
        } else {
            CryptoNumSub(&v, &v, &u);
            CryptoNumSub(&C, &C, &A);
            CryptoNumSub(&D, &D, &B);
        }
    }
    CryptoNumT one;
    CryptoNumSet(&one, 1);
    if (CryptoNumBitLength(&u) != 0 || CryptoNumCompare(&v, &one) != 0) {
        /* Not coprime: there is no inverse. */
        CryptoNumClear(a, 1);
        return;
    }
    CryptoNumDivMod(&C, m, a, NULL);
}

uint64_t CryptoWordsMontInverse(uint64_t m0) {
    /* Newton iteration: each round doubles the number of correct low bits. */
    uint64_t inverse = m0;
    for (int round = 0; round < 6; round += 1) {
        inverse *= 2 - m0 * inverse;
    }
    return (uint64_t)0 - inverse;
}

/* r = t - m when t (n words plus a carry word) is at least m, else t; without branching on the values. */
static inline __attribute__((always_inline)) void
MontFinalSubtract(uint64_t* r, const uint64_t* t, uint64_t carry, const uint64_t* m, const int32_t n) {
    uint64_t diff[CRYPTO_NUM_MAXWORDS];
    uint64_t borrow = 0;
    for (int32_t i = 0; i < n; i += 1) {
        CryptoU128T d = (CryptoU128T)t[i] - m[i] - borrow;
        diff[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
    /* Keep t only when the subtraction borrowed and there was no carry word. */
    uint64_t keep = (uint64_t)0 - (borrow & (carry ^ 1));
    for (int32_t i = 0; i < n; i += 1) {
        r[i] = (t[i] & keep) | (diff[i] & ~keep);
    }
}

static inline __attribute__((always_inline)) void MontMulN(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                                           const uint64_t* m, uint64_t m0inv,
                                                           const int32_t n) {
    uint64_t t[CRYPTO_NUM_MAXWORDS + 2];
    for (int32_t i = 0; i < n + 2; i += 1) {
        t[i] = 0;
    }
    for (int32_t i = 0; i < n; i += 1) {
        uint64_t bi = b[i];
        uint64_t carry = 0;
        for (int32_t j = 0; j < n; j += 1) {
            CryptoU128T sum = (CryptoU128T)a[j] * bi + t[j] + carry;
            t[j] = (uint64_t)sum;
            carry = (uint64_t)(sum >> 64);
        }
        CryptoU128T sum = (CryptoU128T)t[n] + carry;
        t[n] = (uint64_t)sum;
        t[n + 1] = (uint64_t)(sum >> 64);
        uint64_t q = t[0] * m0inv;
        sum = (CryptoU128T)q * m[0] + t[0];
        carry = (uint64_t)(sum >> 64);
        for (int32_t j = 1; j < n; j += 1) {
            sum = (CryptoU128T)q * m[j] + t[j] + carry;
            t[j - 1] = (uint64_t)sum;
            carry = (uint64_t)(sum >> 64);
        }
        sum = (CryptoU128T)t[n] + carry;
        t[n - 1] = (uint64_t)sum;
        t[n] = t[n + 1] + (uint64_t)(sum >> 64);
    }
    MontFinalSubtract(r, t, t[n], m, n);
}

static inline __attribute__((always_inline)) void MontSqrN(uint64_t* r, const uint64_t* a, const uint64_t* m,
                                                           uint64_t m0inv, const int32_t n) {
    uint64_t t[NUM_PRODUCT_WORDS + 1];
    for (int32_t i = 0; i < 2 * n + 1; i += 1) {
        t[i] = 0;
    }
    /* Cross products once, doubled, then the squares on the diagonal. */
    for (int32_t i = 0; i < n; i += 1) {
        uint64_t carry = 0;
        uint64_t ai = a[i];
        for (int32_t j = i + 1; j < n; j += 1) {
            CryptoU128T sum = (CryptoU128T)ai * a[j] + t[i + j] + carry;
            t[i + j] = (uint64_t)sum;
            carry = (uint64_t)(sum >> 64);
        }
        t[i + n] = carry;
    }
    uint64_t top = 0;
    for (int32_t i = 0; i < 2 * n; i += 1) {
        uint64_t word = t[i];
        t[i] = (word << 1) | top;
        top = word >> 63;
    }
    uint64_t carry = 0;
    for (int32_t i = 0; i < n; i += 1) {
        CryptoU128T square = (CryptoU128T)a[i] * a[i];
        CryptoU128T sum = (CryptoU128T)t[2 * i] + (uint64_t)square + carry;
        t[2 * i] = (uint64_t)sum;
        sum = (CryptoU128T)t[2 * i + 1] + (uint64_t)(square >> 64) + (uint64_t)(sum >> 64);
        t[2 * i + 1] = (uint64_t)sum;
        carry = (uint64_t)(sum >> 64);
    }
    /* Montgomery reduction of the 2n-word square. */
    uint64_t upper = 0;
    for (int32_t i = 0; i < n; i += 1) {
        uint64_t q = t[i] * m0inv;
        uint64_t mulCarry = 0;
        for (int32_t j = 0; j < n; j += 1) {
            CryptoU128T sum = (CryptoU128T)q * m[j] + t[i + j] + mulCarry;
            t[i + j] = (uint64_t)sum;
            mulCarry = (uint64_t)(sum >> 64);
        }
        CryptoU128T sum = (CryptoU128T)t[i + n] + mulCarry + upper;
        t[i + n] = (uint64_t)sum;
        upper = (uint64_t)(sum >> 64);
    }
    MontFinalSubtract(r, &t[n], upper, m, n);
}

/* Product-scanning Montgomery product (column by column, three-word accumulator kept in registers). */
#define MONT_ACCUMULATE(lo, hi, x, y)                                                                        \
    do {                                                                                                     \
        CryptoU128T product_ = (CryptoU128T)(x) * (y);                                                       \
        lo += product_;                                                                                      \
        hi += (uint64_t)(lo < product_);                                                                     \
    } while (0)

static inline __attribute__((always_inline)) void MontMulColumnsN(uint64_t* r, const uint64_t* a,
                                                                  const uint64_t* b, const uint64_t* m,
                                                                  uint64_t m0inv, const int32_t n) {
    uint64_t q[CRYPTO_NUM_MAXWORDS];
    uint64_t out[CRYPTO_NUM_MAXWORDS];
    CryptoU128T lo = 0;
    uint64_t hi = 0;
    for (int32_t i = 0; i < n; i += 1) {
        for (int32_t j = 0; j < i; j += 1) {
            MONT_ACCUMULATE(lo, hi, a[j], b[i - j]);
            MONT_ACCUMULATE(lo, hi, q[j], m[i - j]);
        }
        MONT_ACCUMULATE(lo, hi, a[i], b[0]);
        q[i] = (uint64_t)lo * m0inv;
        MONT_ACCUMULATE(lo, hi, q[i], m[0]);
        lo = (lo >> 64) | ((CryptoU128T)hi << 64);
        hi = 0;
    }
    for (int32_t i = n; i < 2 * n; i += 1) {
        for (int32_t j = i - n + 1; j < n; j += 1) {
            MONT_ACCUMULATE(lo, hi, a[j], b[i - j]);
            MONT_ACCUMULATE(lo, hi, q[j], m[i - j]);
        }
        out[i - n] = (uint64_t)lo;
        lo = (lo >> 64) | ((CryptoU128T)hi << 64);
        hi = 0;
    }
    MontFinalSubtract(r, out, (uint64_t)lo, m, n);
}

/* Product-scanning Montgomery square: each cross product once, doubled per column. */
static inline __attribute__((always_inline)) void
MontSqrColumnsN(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv, const int32_t n) {
    uint64_t q[CRYPTO_NUM_MAXWORDS];
    uint64_t out[CRYPTO_NUM_MAXWORDS];
    CryptoU128T lo = 0;
    uint64_t hi = 0;
    for (int32_t i = 0; i < 2 * n - 1; i += 1) {
        CryptoU128T crossLo = 0;
        uint64_t crossHi = 0;
        int32_t first = i < n ? 0 : i - n + 1;
        for (int32_t j = first; j < i - j; j += 1) {
            MONT_ACCUMULATE(crossLo, crossHi, a[j], a[i - j]);
        }
        crossHi = (crossHi << 1) | (uint64_t)(crossLo >> 127);
        crossLo <<= 1;
        lo += crossLo;
        hi += crossHi + (uint64_t)(lo < crossLo);
        if ((i & 1) == 0) {
            MONT_ACCUMULATE(lo, hi, a[i / 2], a[i / 2]);
        }
        if (i < n) {
            for (int32_t j = 0; j < i; j += 1) {
                MONT_ACCUMULATE(lo, hi, q[j], m[i - j]);
            }
            q[i] = (uint64_t)lo * m0inv;
            MONT_ACCUMULATE(lo, hi, q[i], m[0]);
        } else {
            for (int32_t j = i - n + 1; j < n; j += 1) {
                MONT_ACCUMULATE(lo, hi, q[j], m[i - j]);
            }
            out[i - n] = (uint64_t)lo;
        }
        lo = (lo >> 64) | ((CryptoU128T)hi << 64);
        hi = 0;
    }
    out[n - 1] = (uint64_t)lo;
    MontFinalSubtract(r, out, (uint64_t)(lo >> 64), m, n);
}

/* Common RSA and curve sizes get a copy with the word count fixed, which the compiler unrolls. From 16 words
   on the product beats the column square, whose extra accumulator costs more than the products it saves. */
#define MONT_SIZES(X) X(4) X(6) X(8) X(12) X(16) X(24) X(32) X(48) X(64)
#define MONT_DEFINE(N)                                                                                       \
    static void MontMul##N(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,             \
                           uint64_t v) {                                                                     \
        MontMulColumnsN(r, a, b, m, v, N);                                                                   \
    }                                                                                                        \
    static void MontSqr##N(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t v) {                  \
        if (N >= 16) {                                                                                       \
            MontMulColumnsN(r, a, a, m, v, N);                                                               \
        } else {                                                                                             \
            MontSqrColumnsN(r, a, m, v, N);                                                                  \
        }                                                                                                    \
    }
MONT_SIZES(MONT_DEFINE)

void CryptoWordsMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t m0inv,
                        int32_t n) {
    switch (n) {
#define MONT_CASE_MUL(N)                                                                                     \
    case N:                                                                                                  \
        MontMul##N(r, a, b, m, m0inv);                                                                       \
        return;
        MONT_SIZES(MONT_CASE_MUL)
    default:
        MontMulN(r, a, b, m, m0inv, n);
    }
}

void CryptoWordsMontSqr(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv, int32_t n) {
    switch (n) {
#define MONT_CASE_SQR(N)                                                                                     \
    case N:                                                                                                  \
        MontSqr##N(r, a, m, m0inv);                                                                          \
        return;
        MONT_SIZES(MONT_CASE_SQR)
    default:
        MontSqrN(r, a, m, m0inv, n);
    }
}
