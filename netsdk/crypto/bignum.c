/* Fixed-size big numbers: word-level schoolbook products, long division, Montgomery products (with a mulx
   copy for the common RSA sizes) and a constant-time modular inverse. */
#include "netsdk/crypto/bignum.h"

#include <string.h>

#include "netsdk/crypto/cpufeatures.h"
#include "netsdk/crypto/cryptoutil.h"
#include "netsdk/crypto/wordcarry.h"

/* Wide enough for a word product plus two further words: (2^64 - 1)^2 + 2(2^64 - 1) = 2^128 - 1.
   The multiply loops rely on this to add a stored word and a carry without overflow. */
typedef unsigned __int128 CryptoU128T;

#ifdef NETSDK_CT_CHECK
/* Present just in NETSDK_CT_CHECK builds. A non-zero value makes MontMulxFor hand out the mulx
   routines even when the processor flag is not reported. */
int cryptoCtCheckMulx = 0;
#endif

/* Room for the full product of two numbers of the largest width. */
#define NUM_PRODUCT_WORDS (2 * CRYPTO_NUM_MAXWORDS)

/* Clamps the recorded width to 0..CRYPTO_NUM_MAXWORDS, so a bad width cannot lead a loop outside
   the words array. */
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

/* Negative is any non-zero sign; CryptoNumMul stores -1 and CryptoNumSub stores the complement of
   0, which is also -1. */
static int32_t NumIsNegative(const CryptoNumT* num) {
    return num->sign != 0;
}

/* Counts words up to the highest non-zero one: {5, 0, 0} gives 1 and all zeros give 0. The loop
   stops on the data, so its running time depends on the value. */
int32_t CryptoWordsTrim(const uint64_t* words, int32_t count) {
    while (count > 0 && words[count - 1] == 0) {
        count -= 1;
    }
    return count;
}

/* Writes count words into the record, trimming the width to the highest non-zero word (at least 1). */
static void NumStoreWords(CryptoNumT* num, const uint64_t* words, int32_t count, int32_t sign) {
    /* Words beyond the record's capacity are cut off, so a longer product is kept modulo 2^(64
       CRYPTO_NUM_MAXWORDS). The words pass through copy because the source may be num's own array,
       which is cleared next. */
    int32_t used = count > CRYPTO_NUM_MAXWORDS ? CRYPTO_NUM_MAXWORDS : count;
    uint64_t copy[CRYPTO_NUM_MAXWORDS];
    memcpy(copy, words, (size_t)used * sizeof(uint64_t));
    memset(num->words, 0, sizeof(num->words));
    memcpy(num->words, copy, (size_t)used * sizeof(uint64_t));
    used = CryptoWordsTrim(num->words, used);
    num->width = used > 0 ? used : 1;
    /* Zero is stored without a sign, so there is no negative zero. */
    num->sign = used > 0 ? sign : 0;
}

void CryptoNumSet(CryptoNumT* num, uint32_t value) {
    memset(num->words, 0, sizeof(num->words));
    num->words[0] = value;
    num->width = 1;
    num->sign = 0;
}

/* Makes a zero with a chosen width, clamped to the capacity. All words are cleared, not only those
   within the width: comparisons and sums read up to the wider operand's width and count on zeros
   above the narrower one. */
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

/* Reads big-endian bytes and returns the width in words, which counts leading zero bytes too.
   Length 0 gives the value zero with width 0. On a bad length or a null pointer with a non-zero
   length the number is left as zero with width 1. */
int32_t CryptoNumImport(CryptoNumT* num, const uint8_t* bytes, int32_t length) {
    CryptoNumClear(num, 1);
    if (length < 0 || length > CRYPTO_NUM_MAXBYTES || (length > 0 && bytes == NULL)) {
        return CRYPTO_ERR_FAILED;
    }
    for (int32_t index = 0; index < length; index += 1) {
        int32_t position = length - 1 - index; /* byte position from the least significant end */
        /* For 9 bytes, index 0 has position 8 and becomes the low byte of word 1, while index 8
           becomes the low byte of word 0. */
        num->words[position / 8] |= (uint64_t)bytes[index] << (8 * (position % 8));
    }
    num->width = (length + 7) / 8;
    return num->width;
}

/* The little-endian twin of CryptoNumImport, with the same limits and return value; byte index is
   already the position from the low end. */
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

/* Writes exactly length bytes, big-endian. Longer outputs are padded with zeros in front and
   shorter ones lose the high bytes: 0x0102 in 4 bytes gives 00 00 01 02. The width is not
   consulted, so the words above it must be zero. */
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

/* Writes at most the bytes of the current width. When length is greater, the rest of output is not
   touched, so a caller that wants padding must clear the buffer beforehand. */
void CryptoNumExportLe(const CryptoNumT* num, uint8_t* output, int32_t length) {
    int32_t count = NumWidth(num) * 8;
    if (length < count) {
        count = length;
    }
    for (int32_t index = 0; index < count; index += 1) {
        output[index] = (uint8_t)(num->words[index / 8] >> (8 * (index % 8)));
    }
}

/* Size of the recorded width, not of the value: the number 1 with width 1 gives 8. */
int32_t CryptoNumByteLength(const CryptoNumT* num) {
    return NumWidth(num) * 8;
}

/* The zero case returns early because __builtin_clzll is undefined for 0; after trimming, the top
   word is non-zero. For words {0, 5} the result is 64 + (64 - 61) = 67. */
int32_t CryptoNumBitLength(const CryptoNumT* num) {
    int32_t top = CryptoWordsTrim(num->words, NumWidth(num));
    if (top == 0) {
        return 0;
    }
    return (top - 1) * 64 + (64 - __builtin_clzll(num->words[top - 1]));
}

/* Bits outside the record read as 0. Within it the width is ignored, so this too relies on zero
   words above the width. */
int32_t CryptoNumTestBit(const CryptoNumT* num, int32_t bit) {
    if (bit < 0 || bit >= CRYPTO_NUM_MAXBITS) {
        return 0;
    }
    return (int32_t)((num->words[bit / 64] >> (bit % 64)) & 1);
}

/* The highest differing word decides, so the scan goes from the top and ends there; equal arrays
   give 0. */
static int32_t WordsCompare(const uint64_t* a, const uint64_t* b, int32_t count) {
    for (int32_t index = count - 1; index >= 0; index -= 1) {
        if (a[index] != b[index]) {
            return a[index] > b[index] ? 1 : -1;
        }
    }
    return 0;
}

/* Compares magnitudes only; signs are not looked at. Taking the larger width lets numbers with
   different leading zeros compare correctly. */
int32_t CryptoNumCompare(const CryptoNumT* a, const CryptoNumT* b) {
    return WordsCompare(a->words, b->words, NumMax(NumWidth(a), NumWidth(b)));
}

/* The result is non-negative whatever the operand signs. A local array is used, so r may be a or
   b. */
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
        /* Two words and a carry of 0 or 1 stay below 2^65, so the carry out is again 0 or 1. Each
           word is read before it is written, which permits r to be a or b. */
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
        /* When the subtraction goes below zero the 128-bit value wraps and its high half is all
           ones, so bit 64 is the borrow: 0 - 1 leaves 2^64 - 1 in the word and a borrow of 1. */
        CryptoU128T diff = (CryptoU128T)a[index] - b[index] - borrow;
        r[index] = (uint64_t)diff;
        borrow = (uint64_t)(diff >> 64) & 1;
    }
    return borrow;
}

/* Adds the magnitudes and leaves r's sign to the caller. A carry out of the top word extends the
   width by one, except at full capacity, where it is dropped. */
void CryptoNumAddMag(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b) {
    int32_t width = NumMax(NumWidth(a), NumWidth(b));
    uint64_t carry = WordsAdd(r->words, a->words, b->words, width);
    if (carry != 0 && width < CRYPTO_NUM_MAXWORDS) {
        r->words[width] = carry;
        width += 1;
    }
    /* Clears what r held before above the new width, keeping the rule that those words are zero. */
    for (int32_t index = width; index < CRYPTO_NUM_MAXWORDS; index += 1) {
        r->words[index] = 0;
    }
    r->width = width > 0 ? width : 1;
}

/* Needs |a| >= |b|: the final borrow is not examined, and a smaller a would wrap round. Callers
   compare first or know the order. The sign is left to the caller. */
void CryptoNumSubMag(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b) {
    int32_t width = NumMax(NumWidth(a), NumWidth(b));
    WordsSub(r->words, a->words, b->words, width);
    for (int32_t index = width; index < CRYPTO_NUM_MAXWORDS; index += 1) {
        r->words[index] = 0;
    }
    r->width = width > 0 ? width : 1;
}

/* Drops leading zero words but keeps a width of at least 1, and clears the sign of a zero. */
static void NumTrim(CryptoNumT* num) {
    int32_t width = CryptoWordsTrim(num->words, NumWidth(num));
    num->width = width > 0 ? width : 1;
    if (width == 0) {
        num->sign = 0;
    }
}

void CryptoNumSub(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b) {
    /* Saved first because r may be the same record as a. */
    int32_t signA = a->sign;
    /* With equal signs the smaller magnitude is taken from the larger one. Equal magnitudes give a
       clean zero. */
    if ((a->sign != 0) == (b->sign != 0)) {
        int32_t order = CryptoNumCompare(a, b);
        if (order > 0) {
            CryptoNumSubMag(r, a, b);
            r->sign = signA;
        } else if (order < 0) {
            CryptoNumSubMag(r, b, a);
            /* The result lies on the other side of zero: 3 - 5 gives magnitude 2 with sign ~0 =
               -1, and (-3) - (-5) gives magnitude 2 with sign ~(-1) = 0. */
            r->sign = ~signA;
        } else {
            CryptoNumClear(r, 1);
        }
    } else {
        /* With opposite signs the magnitudes add up and a's sign stays: 3 - (-5) = 8 and (-3) - 5
           = -8. */
        CryptoNumAddMag(r, a, b);
        r->sign = signA;
    }
    NumTrim(r);
}

/* Adds b in place, with b expected to be non-negative: the first branch adds magnitudes without
   reading b's sign. CryptoNumInverseMod uses it to add the modulus to cofactors that may be
   negative. */
void CryptoNumAdd(CryptoNumT* a, const CryptoNumT* b) {
    if (!NumIsNegative(a)) {
        CryptoNumAddMag(a, a, b);
        return;
    }
    /* A negative a is handled as b - |a|, for example -3 + 7 = 7 - 3. The magnitude needs its own
       record since a receives the result. */
    CryptoNumT magnitude;
    CryptoNumCopy(&magnitude, a);
    magnitude.sign = 0;
    CryptoNumSub(a, b, &magnitude);
}

/* Adds one to the magnitude, passing a carry on while words wrap to zero. One word of 2^64 - 1
   becomes {0, 1} and the width grows to 2; if every word of the record is all ones, the value
   wraps to zero. */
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

/* Subtracts one from the magnitude; the borrow moves on only through words that were zero. The
   value has to be at least 1. The width is not trimmed, so {0, 1} becomes {2^64 - 1, 0} with width
   2. */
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

/* A single subtraction brings the sum below m, which holds when a and b are both below m: 5 + 6
   with m = 7 gives 11, then 4. */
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
    /* The bit shifted out of the top word opens a new word, unless the record is already at full
       width, in which case it is lost. */
    if (carry != 0 && width < CRYPTO_NUM_MAXWORDS) {
        a->words[width] = carry;
        width += 1;
    }
    a->width = width > 0 ? width : 1;
}

void CryptoNumShiftLeft(CryptoNumT* a, int32_t count) {
    int32_t bits = CryptoNumBitLength(a);
    /* Does nothing when the shift is not positive or the result would not fit the record; there is
       no error return, so the caller must know that it fits. */
    if (count <= 0 || bits + count > CRYPTO_NUM_MAXBITS) {
        return;
    }
    int32_t wordShift = count / 64;
    int32_t bitShift = count % 64;
    /* Runs from the top word down because the move is in place: each word is read from a lower
       index that has not been overwritten yet. */
    for (int32_t index = CRYPTO_NUM_MAXWORDS - 1; index >= 0; index -= 1) {
        a->words[index] = index >= wordShift ? a->words[index - wordShift] : 0;
    }
    /* A shift by whole words is finished at this point. Skipping it matters, since 64 - bitShift
       would be 64, a shift count C does not define for a 64-bit word. */
    if (bitShift != 0) {
        for (int32_t index = CRYPTO_NUM_MAXWORDS - 1; index >= 0; index -= 1) {
            uint64_t low = index > 0 ? a->words[index - 1] >> (64 - bitShift) : 0;
            a->words[index] = (a->words[index] << bitShift) | low;
        }
    }
    /* Rounds the new bit length up to words: 10 bits shifted by 60 make 70 bits, hence width 2.
       The width only grows here, so leading zero words already counted stay counted. */
    int32_t width = (bits + count + 63) / 64;
    if (width > a->width) {
        a->width = width;
    }
}

/* Shifts the magnitude and keeps the sign, which CryptoNumInverseMod uses to halve negative even
   cofactors exactly. Shifting out every bit gives a plain zero without a sign. */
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
    /* Runs upwards, the opposite of the left shift, because each word comes from a higher index.
       Words past the end of the record count as zero. */
    for (int32_t index = 0; index < CRYPTO_NUM_MAXWORDS; index += 1) {
        a->words[index] = index + wordShift < CRYPTO_NUM_MAXWORDS ? a->words[index + wordShift] : 0;
    }
    if (bitShift != 0) {
        for (int32_t index = 0; index < CRYPTO_NUM_MAXWORDS; index += 1) {
            uint64_t high = index + 1 < CRYPTO_NUM_MAXWORDS ? a->words[index + 1] << (64 - bitShift) : 0;
            a->words[index] = (a->words[index] >> bitShift) | high;
        }
    }
    /* The word shift removes that many words, and the bit shift can empty at most one more if the
       old width had no leading zero words. */
    int32_t width = NumWidth(a) - wordShift;
    if (width > 1 && a->words[width - 1] == 0) {
        width -= 1;
    }
    a->width = width > 0 ? width : 1;
}

/* r (an + bn words) = a * b. */
static void WordsMul(uint64_t* r, const uint64_t* a, int32_t an, const uint64_t* b, int32_t bn) {
    /* r is cleared before a and b are read, so it must not overlap either of them. */
    memset(r, 0, (size_t)(an + bn) * sizeof(uint64_t));
    for (int32_t i = 0; i < an; i += 1) {
        uint64_t carry = 0;
        uint64_t ai = a[i];
        for (int32_t j = 0; j < bn; j += 1) {
            /* The product, the word already there and the carry together just fit 128 bits. */
            CryptoU128T product = (CryptoU128T)ai * b[j] + r[i + j] + carry;
            r[i + j] = (uint64_t)product;
            carry = (uint64_t)(product >> 64);
        }
        /* Row i is the first to reach word i + bn, so the carry is stored rather than added. */
        r[i + bn] = carry;
    }
}

/* The product is built in a local array, so r may be a or b. Trimming the operands first saves
   rows for leading zero words. A product wider than the record is cut by NumStoreWords;
   CryptoNumModMul reduces the full product instead. */
void CryptoNumMul(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b) {
    uint64_t product[NUM_PRODUCT_WORDS];
    int32_t an = CryptoWordsTrim(a->words, NumWidth(a));
    int32_t bn = CryptoWordsTrim(b->words, NumWidth(b));
    int32_t sign = ((a->sign != 0) != (b->sign != 0)) ? -1 : 0;
    WordsMul(product, a->words, an, b->words, bn);
    NumStoreWords(r, product, an + bn, sign);
}

/* Schoolbook division in base 2^64. The top word of v must be non-zero and vn at least 1. rem
   receives vn words and quot un - vn + 1 words; either may be null. */
void CryptoWordsDivMod(const uint64_t* u, int32_t un, const uint64_t* v, int32_t vn, uint64_t* rem,
                       uint64_t* quot) {
    uint64_t un_[NUM_PRODUCT_WORDS + 1];
    uint64_t vn_[CRYPTO_NUM_MAXWORDS];
    /* A dividend with fewer words than the divisor is its own remainder. quot is left untouched
       here, so callers that want it must zero it in advance, as CryptoNumDivMod does. */
    if (un < vn) {
        if (rem != NULL) {
            memset(rem, 0, (size_t)vn * sizeof(uint64_t));
            memcpy(rem, u, (size_t)(un > 0 ? un : 0) * sizeof(uint64_t));
        }
        return;
    }
    /* The general path reads the second-highest divisor word, so one-word divisors are handled
       apart. carry stays below v[0], which is why every partial quotient fits one word. */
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
    /* Shifts both operands left until the divisor's top bit is set; without that, the digit
       estimate could be off by far more than 2. The quotient is unaffected and the remainder is
       shifted back at the end. Each shift by 64 - shift is skipped when shift is 0. */
    int shift = __builtin_clzll(v[vn - 1]);
    for (int32_t i = vn - 1; i > 0; i -= 1) {
        vn_[i] = (v[i] << shift) | (shift != 0 ? v[i - 1] >> (64 - shift) : 0);
    }
    vn_[0] = v[0] << shift;
    /* The dividend gets one extra word for the bits pushed out of its top word. */
    un_[un] = shift != 0 ? u[un - 1] >> (64 - shift) : 0;
    for (int32_t i = un - 1; i > 0; i -= 1) {
        un_[i] = (u[i] << shift) | (shift != 0 ? u[i - 1] >> (64 - shift) : 0);
    }
    un_[0] = u[0] << shift;

    const CryptoU128T base = (CryptoU128T)1 << 64;
    uint64_t top = vn_[vn - 1];
    for (int32_t j = un - vn; j >= 0; j -= 1) {
        /* Estimates a quotient digit from the top two words of the current remainder and the top
           word of the divisor. */
        CryptoU128T numerator = ((CryptoU128T)un_[j + vn] << 64) | un_[j + vn - 1];
        CryptoU128T qhat = numerator / top;
        CryptoU128T rhat = numerator % top;
        /* At most two corrections (qhat exceeds the true digit by at most 2). */
        for (int round = 0; round < 2; round += 1) {
            /* Refines the estimate with the divisor's second word. The test for qhat >= base comes
               first, because just a one-word qhat is sure to keep the product within 128 bits. */
            if (qhat >= base || qhat * vn_[vn - 2] > ((rhat << 64) | un_[j + vn - 2])) {
                qhat -= 1;
                rhat += top;
                /* Once rhat reaches 2^64 the test could not succeed again, and shifting rhat left
                   by 64 would lose its top bit, so the loop ends. */
                if (rhat < base) {
                    continue;
                }
            }
            break;
        }
        uint64_t digit = (uint64_t)qhat;
        uint64_t carry = 0;
        uint64_t borrow = 0;
        /* Subtracts digit times the divisor from the remainder in place, with separate carries for
           the product and the subtraction. */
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
        /* A borrow out of the top word means the remainder went negative. */
        if (borrow != 0) {
            /* The estimate was one too large: add the divisor back. */
            digit -= 1;
            uint64_t addCarry = WordsAdd(&un_[j], &un_[j], vn_, vn);
            /* The carry of the addition cancels the borrow left in the top word. */
            un_[j + vn] += addCarry;
        }
        if (quot != NULL) {
            quot[j] = digit;
        }
    }
    if (rem != NULL) {
        for (int32_t i = 0; i < vn; i += 1) {
            /* Undoes the normalising shift, so the remainder belongs to the divisor as it was
               passed in. */
            rem[i] = (un_[i] >> shift) | (shift != 0 ? un_[i + 1] << (64 - shift) : 0);
        }
    }
}

/* The remainder is the non-negative residue of a modulo |m|, while the quotient is that of the
   magnitudes, without a sign: a = -7, m = 5 gives remainder 3 and quotient 1. Either output may be
   null. */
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
    /* CryptoWordsDivMod writes no quotient for a dividend shorter than the divisor, so the zeros
       set here become the answer. */
    memset(rem, 0, sizeof(rem));
    memset(quot, 0, sizeof(quot));
    CryptoWordsDivMod(a->words, an, m->words, mn, rem, quot);
    if (quotient != NULL) {
        NumStoreWords(quotient, quot, an >= mn ? an - mn + 1 : 1, 0);
    }
    if (remainder != NULL) {
        /* A negative a needs m - rem, but just for a non-zero remainder; otherwise the result
           would be m itself, which is not reduced. */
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
    /* The product is negative when exactly one operand is. */
    int32_t differ = (a->sign != 0) != (b->sign != 0);
    if (mn == 0) {
        CryptoNumClear(r, 1);
        return;
    }
    WordsMul(product, a->words, an, b->words, bn);
    /* Trimming shortens the division; a zero product has no words left and takes the
       short-dividend path, giving remainder 0. */
    int32_t pn = CryptoWordsTrim(product, an + bn);
    memset(rem, 0, sizeof(rem));
    CryptoWordsDivMod(product, pn, m->words, mn, rem, NULL);
    /* Maps the residue of a negative product into 0..m - 1: (-2) * 4 modulo 5 has rem 3 and
       returns 2. */
    if (differ && CryptoWordsTrim(rem, mn) != 0) {
        WordsSub(rem, m->words, rem, mn);
    }
    NumStoreWords(r, rem, mn, 0);
}

/* Binary extended GCD that replaces a with its inverse modulo m, or with zero when there is none.
   Throughout, A input + B m = u and C input + D m = v. For a = 3 and m = 7, v goes 7, 4, 2, 1
   while C goes 0, -1, 3, 5; then u reaches 0 and the answer is 5, as 3 * 5 = 15 = 2 * 7 + 1.
   Unlike CryptoWordsInverseMod, it branches on the values. */
void CryptoNumInverseMod(CryptoNumT* a, const CryptoNumT* m) {
    CryptoNumT u, v, A, B, C, D;
    CryptoNumT input;
    if (CryptoNumBitLength(m) == 0 || CryptoNumTestBit(m, 0) == 0) {
        /* Only odd moduli are supported. */
        CryptoNumClear(a, 1);
        return;
    }
    /* Brings a into 0..m - 1, which also turns a negative a into its residue. The reduced value
       stays in input because the cofactor updates need it unchanged. */
    CryptoNumDivMod(a, m, &input, NULL);
    if (CryptoNumBitLength(&input) == 0) {
        CryptoNumClear(a, 1);
        return;
    }
    CryptoNumCopy(&u, &input);
    CryptoNumCopy(&v, m);
    /* The modulus is used by magnitude, so its sign is dropped. */
    v.sign = 0;
    CryptoNumSet(&A, 1);
    CryptoNumSet(&B, 0);
    CryptoNumSet(&C, 0);
    CryptoNumSet(&D, 1);
    /* Each round removes at least one bit from u or v. */
    int32_t rounds = 2 * (CryptoNumBitLength(&u) + CryptoNumBitLength(&v)) + 4;
    for (int32_t round = 0; round < rounds && CryptoNumBitLength(&u) != 0; round += 1) {
        /* Takes all factors of two out of u. The outer loop guarantees that u is not zero, and
           guard bounds the count regardless. */
        for (int32_t guard = 0; guard < CRYPTO_NUM_MAXBITS && CryptoNumTestBit(&u, 0) == 0; guard += 1) {
            CryptoNumShiftRight(&u, 1);
            /* Halving u requires A and B to be even. Adding m to A and subtracting input from B
               leaves A input + B m the same, and because m is odd this one adjustment makes both
               even. */
            if (CryptoNumTestBit(&A, 0) != 0 || CryptoNumTestBit(&B, 0) != 0) {
                CryptoNumAdd(&A, m);
                CryptoNumSub(&B, &B, &input);
            }
            CryptoNumShiftRight(&A, 1);
            CryptoNumShiftRight(&B, 1);
        }
        /* The same halving for v with its cofactors C and D. */
        for (int32_t guard = 0; guard < CRYPTO_NUM_MAXBITS && CryptoNumTestBit(&v, 0) == 0; guard += 1) {
            CryptoNumShiftRight(&v, 1);
            if (CryptoNumTestBit(&C, 0) != 0 || CryptoNumTestBit(&D, 0) != 0) {
                CryptoNumAdd(&C, m);
                CryptoNumSub(&D, &D, &input);
            }
            CryptoNumShiftRight(&C, 1);
            CryptoNumShiftRight(&D, 1);
        }
        /* Both u and v are odd here, so their difference is even and the next round can halve it.
           Subtracting the cofactors in the same way keeps both equations true. */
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
    /* When u has reached zero, v is the greatest common divisor, and an inverse exists only if
       that is 1. */
    if (CryptoNumBitLength(&u) != 0 || CryptoNumCompare(&v, &one) != 0) {
        /* Not coprime: there is no inverse. */
        CryptoNumClear(a, 1);
        return;
    }
    /* C can be negative or larger than m, so it is reduced into 0..m - 1 as the result. */
    CryptoNumDivMod(&C, m, a, NULL);
}

/* Returns -1/m0 modulo 2^64, the factor that lets a Montgomery step choose q so that the lowest
   word becomes zero. m0 must be odd, as an even number has no inverse modulo a power of two. */
uint64_t CryptoWordsMontInverse(uint64_t m0) {
    /* Newton iteration: each round doubles the number of correct low bits. */
    uint64_t inverse = m0;
    /* An odd m0 satisfies m0 * m0 = 1 modulo 8, so the start value is right in 3 bits. The rounds
       give 6, 12, 24, 48 and 96 bits, so all 64 are settled after the fifth; the sixth changes
       nothing. */
    for (int round = 0; round < 6; round += 1) {
        inverse *= 2 - m0 * inverse;
    }
    return (uint64_t)0 - inverse;
}

/* ---- constant-time modular inversion: binary GCD in batches of 31 steps ----
   a and b start as the value and the modulus; each batch runs 31 binary-GCD steps on 64-bit stand-ins of a
   and b (their low 31 bits and their top 33 bits at the common length), which gives exact factors for those
   steps; the factors are then applied to the full a and b and to the two cofactors u and v, keeping
   a = u x and b = v x mod m. b stays odd and ends at gcd(x, m); a ends at 0. 2 (64 n) - 1 steps suffice. */
#define INV_BATCH (31)
/* The low 31 bits, which decide the parity of a and b in every step of a batch. */
#define INV_LOW_MASK ((((uint64_t)1) << INV_BATCH) - 1)

/* All ones when a < b (unsigned), without a branch. */
static inline uint64_t InvLessMask(uint64_t a, uint64_t b) {
    /* Computes the borrow of a - b in the top bit. With equal top bits that is the top bit of z;
       with different ones the expression reduces to the top bit of b, which is set exactly when a
       is the smaller. */
    uint64_t z = a - b;
    return (uint64_t)0 - ((z ^ ((a ^ b) & (b ^ z))) >> 63);
}

/* Leading zero bits of a non-zero word, without a branch on it. */
static inline uint64_t InvLeadingZeros(uint64_t x) {
    uint64_t count = 0;
    /* Halving search: when the upper bits are empty, they are counted and x is moved up by that
       much. For x = 1 the count is 32 + 16 + 8 + 4 + 2 + 1 = 63. */
    for (int32_t bits = 32; bits >= 1; bits >>= 1) {
        uint64_t empty = CryptoEqMask64(x >> (64 - bits), 0);
        count += (uint64_t)bits & empty;
        x = ((x << bits) & empty) | (x & ~empty);
    }
    return count;
}

/* 64-bit stand-ins of a and b: exact when both fit a word, else top 33 and low 31 bits at their common
   length. */
static void InvApproximate(const uint64_t* a, const uint64_t* b, int32_t n, uint64_t* aApprox,
                           uint64_t* bApprox) {
    /* Scans all n words whatever they hold, so the highest used position does not show in the
       timing. The Hi values take the words at the highest index where a or b is non-zero, the Lo
       values the words below. */
    uint64_t aHi = 0, aLo = 0, bHi = 0, bLo = 0, found = 0, topIndex = 0;
    for (int32_t i = n - 1; i >= 0; i -= 1) {
        /* All ones for the first index from the top with a non-zero word in either number, and
           zero afterwards because found is then set. */
        uint64_t take = ~CryptoEqMask64(a[i] | b[i], 0) & ~found;
        aHi |= a[i] & take;
        bHi |= b[i] & take;
        aLo |= (i > 0 ? a[i - 1] : 0) & take;
        bLo |= (i > 0 ? b[i - 1] : 0) & take;
        topIndex |= (uint64_t)i & take;
        found |= take;
    }
    /* Setting bit 0 keeps the argument non-zero, as InvLeadingZeros requires, and does not alter
       the count for a word that is already non-zero. */
    uint64_t shift = InvLeadingZeros(aHi | bHi | 1);
    /* Fills the vacated low bits from the next word. Splitting the shift into 1 and 63 - shift
       avoids a shift by 64 when shift is 0. Both numbers use the same shift, so their sizes remain
       comparable. */
    uint64_t aTop = (aHi << shift) | ((aLo >> 1) >> (63 - shift));
    uint64_t bTop = (bHi << shift) | ((bLo >> 1) >> (63 - shift));
    uint64_t exact = CryptoEqMask64(topIndex, 0);
    *aApprox = (a[0] & exact) | (((aTop & ~INV_LOW_MASK) | (a[0] & INV_LOW_MASK)) & ~exact);
    *bApprox = (b[0] & exact) | (((bTop & ~INV_LOW_MASK) | (b[0] & INV_LOW_MASK)) & ~exact);
}

/* Signed 128-bit accumulator (lo, hi): += x f for a word x and a signed factor f given as a two's-complement
   word, with one unsigned product (x f taken unsigned counts x 2^64 too much when f < 0). */
static inline __attribute__((always_inline)) void InvMulAdd(uint64_t* lo, uint64_t* hi, uint64_t x,
                                                            uint64_t f) {
    uint64_t productHi;
    uint64_t productLo = CryptoMulWide(x, f, &productHi);
    /* A negative f reads as f + 2^64, so x must come off the high word. For x = 5 and f = -1 the
       unsigned product has high word 4 and low word 2^64 - 5; taking off 5 leaves high word -1,
       and the pair is -5. */
    productHi -= x & CryptoMask64(f >> 63);
    uint8_t carry = CryptoAddCarry(0, *lo, productLo, lo);
    *hi += productHi + carry;
}

/* Moves the accumulator down one word (signed): returns the low word. */
static inline __attribute__((always_inline)) uint64_t InvShiftDown(uint64_t* lo, uint64_t* hi) {
    /* The high word moves down and its sign fills the place above, so a negative running sum stays
       negative. */
    uint64_t word = *lo;
    *lo = *hi;
    *hi = (uint64_t)((int64_t)*hi >> 63);
    return word;
}

/* Stores word i of a value being divided by 2^31: r[i - 1] takes the bits that fall below word i. */
static inline __attribute__((always_inline)) void InvStoreShifted(uint64_t* r, int32_t i, uint64_t word,
                                                                  uint64_t* previous) {
    if (i > 0) {
        /* The upper 33 bits of the previous word and the lower 31 bits of this one form a result
           word, so storing lags one word behind. The low 31 bits of word 0 are dropped; they are
           zero because the division is exact. */
        r[i - 1] = (*previous >> INV_BATCH) | (word << (64 - INV_BATCH));
    }
    *previous = word;
}

/* r = -r over n words when mask is all ones. */
static void InvNegate(uint64_t* r, uint64_t mask, int32_t n) {
    /* Two's complement, that is invert and add one. With a zero mask both parts have no effect, so
       the same work is done in either case. */
    uint8_t add = (uint8_t)(mask & 1);
    for (int32_t i = 0; i < n; i += 1) {
        add = CryptoAddCarry(add, r[i] ^ mask, 0, &r[i]);
    }
}

/* ra = |x fa + y ga| / 2^31 and rb = |x fb + y gb| / 2^31 over n words (the divisions are exact); the
   returned masks are all ones where the sum was negative. */
static void InvCombine(uint64_t* ra, uint64_t* rb, const uint64_t* x, const uint64_t* y, uint64_t fa,
                       uint64_t ga, uint64_t fb, uint64_t gb, int32_t n, uint64_t* negA, uint64_t* negB) {
    /* Two separate signed accumulators, one per result. Each combined factor pair stays within
       2^31 in magnitude, so a sum plus its carry is far from overflowing the 128 bits. */
    uint64_t aLo = 0, aHi = 0, bLo = 0, bHi = 0, aPrev = 0, bPrev = 0;
    for (int32_t i = 0; i < n; i += 1) {
        InvMulAdd(&aLo, &aHi, x[i], fa);
        InvMulAdd(&aLo, &aHi, y[i], ga);
        InvMulAdd(&bLo, &bHi, x[i], fb);
        InvMulAdd(&bLo, &bHi, y[i], gb);
        InvStoreShifted(ra, i, InvShiftDown(&aLo, &aHi), &aPrev);
        InvStoreShifted(rb, i, InvShiftDown(&bLo, &bHi), &bPrev);
    }
    /* After the loop, aLo holds the signed word above the number; its low 31 bits complete the
       last result word and its top bit gives the sign. */
    ra[n - 1] = (aPrev >> INV_BATCH) | (aLo << (64 - INV_BATCH));
    rb[n - 1] = (bPrev >> INV_BATCH) | (bLo << (64 - INV_BATCH));
    *negA = CryptoMask64(aLo >> 63);
    *negB = CryptoMask64(bLo >> 63);
    /* Makes both results non-negative. The caller uses the returned masks to flip the matching
       factors. */
    InvNegate(ra, *negA, n);
    InvNegate(rb, *negB, n);
}

/* r = value / 2^31 mod m for a value (n words and a signed top word) in (-m 2^31, 2m 2^31) and divisible by
   2^31: the quotient, in (-m, 2m), is brought below m. */
static void InvFinishMod(uint64_t* r, uint64_t previous, uint64_t top, const uint64_t* m, int32_t n) {
    r[n - 1] = (previous >> INV_BATCH) | (top << (64 - INV_BATCH));
    /* Arithmetic shift, so top is -1, 0 or a small positive value and its sign bit still tells
       whether the quotient is negative. */
    top = (uint64_t)((int64_t)top >> INV_BATCH);
    /* below zero: add m */
    uint64_t mask = CryptoMask64(top >> 63);
    uint8_t carry = 0;
    for (int32_t i = 0; i < n; i += 1) {
        carry = CryptoAddCarry(carry, r[i], m[i] & mask, &r[i]);
    }
    /* For a negative quotient the carry of adding m turns top from -1 into 0. */
    top += carry;
    /* at least m: subtract it */
    uint64_t diff[CRYPTO_NUM_MAXWORDS];
    uint8_t borrow = 0;
    for (int32_t i = 0; i < n; i += 1) {
        borrow = CryptoSubBorrow(borrow, r[i], m[i], &diff[i]);
    }
    /* Extends the borrow through the top word, so the final borrow means the whole value was
       already below m. */
    borrow = CryptoSubBorrow(borrow, top, 0, &top);
    mask = CryptoMask64(borrow);
    for (int32_t i = 0; i < n; i += 1) {
        /* Keeps r when it was below m and takes the difference otherwise; one addition and one
           subtraction cover the whole range (-m, 2m). */
        r[i] = (r[i] & mask) | (diff[i] & ~mask);
    }
}

/* ra = (u fa + v ga) / 2^31 mod m and rb = (u fb + v gb) / 2^31 mod m for u and v below m and factor pairs
   with |f| + |g| <= 2^31; mNeg = -m^-1 mod 2^64. A multiple k m (k below 2^31) makes each sum divisible. */
static void InvCombineMod(uint64_t* ra, uint64_t* rb, const uint64_t* u, const uint64_t* v, uint64_t fa,
                          uint64_t ga, uint64_t fb, uint64_t gb, const uint64_t* m, uint64_t mNeg,
                          int32_t n) {
    /* The low word of the sum times -1/m gives the multiple of m that clears the low 31 bits. The
       low words alone decide this, so it is known before the long addition starts. */
    const uint64_t ka = ((u[0] * fa + v[0] * ga) * mNeg) & INV_LOW_MASK;
    const uint64_t kb = ((u[0] * fb + v[0] * gb) * mNeg) & INV_LOW_MASK;
    uint64_t aLo = 0, aHi = 0, bLo = 0, bHi = 0, aPrev = 0, bPrev = 0;
    for (int32_t i = 0; i < n; i += 1) {
        InvMulAdd(&aLo, &aHi, u[i], fa);
        InvMulAdd(&aLo, &aHi, v[i], ga);
        /* ka is below 2^31 and counts as a positive factor. It moves the sum from (-m 2^31, m
           2^31) into (-m 2^31, 2m 2^31), the range InvFinishMod accepts. */
        InvMulAdd(&aLo, &aHi, m[i], ka);
        InvMulAdd(&bLo, &bHi, u[i], fb);
        InvMulAdd(&bLo, &bHi, v[i], gb);
        InvMulAdd(&bLo, &bHi, m[i], kb);
        InvStoreShifted(ra, i, InvShiftDown(&aLo, &aHi), &aPrev);
        InvStoreShifted(rb, i, InvShiftDown(&bLo, &bHi), &bPrev);
    }
    InvFinishMod(ra, aPrev, aLo, m, n);
    InvFinishMod(rb, bPrev, bLo, m, n);
}

/* Writes the inverse of x modulo the odd m to out and returns a mask that is non-zero for an
   invertible x. out is written even when there is no inverse, so the mask has to be checked; for n
   outside 1..CRYPTO_NUM_MAXWORDS the result is 0 and out is untouched. */
uint64_t CryptoWordsInverseMod(uint64_t* out, const uint64_t* x, const uint64_t* m, int32_t n) {
    uint64_t a[CRYPTO_NUM_MAXWORDS], b[CRYPTO_NUM_MAXWORDS], u[CRYPTO_NUM_MAXWORDS], v[CRYPTO_NUM_MAXWORDS];
    uint64_t na[CRYPTO_NUM_MAXWORDS], nb[CRYPTO_NUM_MAXWORDS];
    if (n <= 0 || n > CRYPTO_NUM_MAXWORDS) {
        return 0;
    }
    memcpy(a, x, (size_t)n * sizeof(uint64_t));
    memcpy(b, m, (size_t)n * sizeof(uint64_t));
    memset(u, 0, (size_t)n * sizeof(uint64_t));
    memset(v, 0, (size_t)n * sizeof(uint64_t));
    /* Start of the invariant: a = x = 1 x, and b = m = 0 x modulo m. */
    u[0] = 1;
    const uint64_t mNeg = CryptoWordsMontInverse(m[0]);
    /* The number of batches depends on n alone, never on the values. For n = 4 there are 511 steps
       to cover: 17 batches of 31 make 527, and one more is added. Batches after a has reached 0
       leave the result correct. */
    const int32_t batches = (2 * 64 * n - 1 + INV_BATCH - 1) / INV_BATCH + 1;
    for (int32_t batch = 0; batch < batches; batch += 1) {
        uint64_t aw, bw;
        InvApproximate(a, b, n, &aw, &bw);
        /* factors as two's-complement words: new a = (a f0 + b g0) / 2^31, new b = (a f1 + b g1) / 2^31 */
        uint64_t f0 = 1, g0 = 0, f1 = 0, g1 = 1;
        for (int32_t step = 0; step < INV_BATCH; step += 1) {
            /* Set when aw is odd; an even aw is simply halved in this step. */
            uint64_t odd = CryptoMask64(aw);
            /* An odd aw smaller than bw is exchanged with it, so the subtraction below cannot go
               negative and bw stays odd. The factors are exchanged along with the values. */
            uint64_t swap = odd & InvLessMask(aw, bw);
            uint64_t t = (aw ^ bw) & swap;
            aw ^= t;
            bw ^= t;
            t = (f0 ^ f1) & swap;
            f0 ^= t;
            f1 ^= t;
            t = (g0 ^ g1) & swap;
            g0 ^= t;
            g1 ^= t;
            /* Odd minus odd is even, so the halving that follows loses nothing. */
            aw -= bw & odd;
            f0 -= f1 & odd;
            g0 -= g1 & odd;
            aw >>= 1;
            /* Doubling the factors of b replaces halving those of a, which keeps all four whole;
               the common divisor of 2^31 is removed once in InvCombine. For aw = 3, bw = 5 the
               first step gives f0 = -1, g0 = 1, f1 = 2, g1 = 0, and indeed (-3 + 5) / 2 = 1 and (2
               * 3) / 2 = 3. */
            f1 <<= 1;
            g1 <<= 1;
        }
        uint64_t negA, negB;
        InvCombine(na, nb, a, b, f0, g0, f1, g1, n, &negA, &negB);
        /* a value that came out negative was made positive: its factors change sign with it */
        f0 = (f0 ^ negA) - negA;
        g0 = (g0 ^ negA) - negA;
        f1 = (f1 ^ negB) - negB;
        g1 = (g1 ^ negB) - negB;
        memcpy(a, na, (size_t)n * sizeof(uint64_t));
        memcpy(b, nb, (size_t)n * sizeof(uint64_t));
        /* The cofactors go through the same factors, after their signs were corrected, so that a =
           u x and b = v x modulo m still hold. */
        InvCombineMod(na, nb, u, v, f0, g0, f1, g1, m, mNeg, n);
        memcpy(u, na, (size_t)n * sizeof(uint64_t));
        memcpy(v, nb, (size_t)n * sizeof(uint64_t));
    }
    /* b = gcd(x, m): one for an invertible x */
    b[0] ^= 1;
    /* With its low bit flipped, b is all zeros exactly when the common divisor was 1. */
    uint64_t invertible = CryptoWordsZeroMask(b, n);
    /* Since b = v x modulo m and b is 1 for an invertible x, v is the inverse. */
    memcpy(out, v, (size_t)n * sizeof(uint64_t));
    /* The working values are derived from x, so none are left on the stack. */
    CryptoWipe(a, sizeof(a));
    CryptoWipe(b, sizeof(b));
    CryptoWipe(u, sizeof(u));
    CryptoWipe(v, sizeof(v));
    CryptoWipe(na, sizeof(na));
    CryptoWipe(nb, sizeof(nb));
    return invertible;
}

/* r = t - m when t (n words plus a carry word) is at least m, else t; without branching on the values. */
static inline __attribute__((always_inline)) void
MontFinalSubtract(uint64_t* r, const uint64_t* t, uint64_t carry, const uint64_t* m, const int32_t n) {
    /* t has to be below 2m, so one subtraction is enough. The difference has its own array, and r
       is written last, which lets r overlap the operands of the product. */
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
        /* Keeps t only for a borrow without a carry word. A borrow with a carry word means t
           exceeds 2^(64n), hence m, and the wrapped difference is the right one. */
        r[i] = (t[i] & keep) | (diff[i] & ~keep);
    }
}

/* Montgomery product a b / 2^(64n) modulo m, for any word count, with a multiplication row and a
   reduction row in turn. a and b must be below m, m odd, and m0inv from CryptoWordsMontInverse.
   With n = 1, m = 7, a = 3 and b = 4: 2^64 is 2 modulo 7, its inverse is 4, and 12 * 4 = 48 gives
   6. */
static inline __attribute__((always_inline)) void MontMulN(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                                           const uint64_t* m, uint64_t m0inv,
                                                           const int32_t n) {
    /* Two words above n: one for the running sum's overflow and one for the carry out of that
       word. */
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
        /* Chosen so that t + q m has a zero lowest word, which makes the division by 2^64 exact. */
        uint64_t q = t[0] * m0inv;
        sum = (CryptoU128T)q * m[0] + t[0];
        carry = (uint64_t)(sum >> 64);
        for (int32_t j = 1; j < n; j += 1) {
            sum = (CryptoU128T)q * m[j] + t[j] + carry;
            /* Storing one place lower performs that division as part of the addition. */
            t[j - 1] = (uint64_t)sum;
            carry = (uint64_t)(sum >> 64);
        }
        sum = (CryptoU128T)t[n] + carry;
        t[n - 1] = (uint64_t)sum;
        /* Refills the top word with the carry set aside by the multiplication half and the one
           from this half. */
        t[n] = t[n + 1] + (uint64_t)(sum >> 64);
    }
    MontFinalSubtract(r, t, t[n], m, n);
}

/* Montgomery square for any word count: the complete 2n-word square first, then n reduction rows.
   It needs about half the word products of a general multiplication for the square itself. */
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
        /* Word i + n has not been reached by earlier rows, so the carry is stored directly. */
        t[i + n] = carry;
    }
    uint64_t top = 0;
    /* Shifts the whole array left by one bit to count each cross product twice. Nothing falls out
       at the top, because twice the cross products is at most a^2, which fits 2n words. */
    for (int32_t i = 0; i < 2 * n; i += 1) {
        uint64_t word = t[i];
        t[i] = (word << 1) | top;
        top = word >> 63;
    }
    uint64_t carry = 0;
    /* Each square a[i]^2 covers two words, 2i and 2i + 1, and the carry links one pair to the
       next. */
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
        /* Makes word i zero once q m is added at that position, so after n rows the lower half is
           zero. */
        uint64_t q = t[i] * m0inv;
        uint64_t mulCarry = 0;
        for (int32_t j = 0; j < n; j += 1) {
            CryptoU128T sum = (CryptoU128T)q * m[j] + t[i + j] + mulCarry;
            t[i + j] = (uint64_t)sum;
            mulCarry = (uint64_t)(sum >> 64);
        }
        /* upper is the carry out of word i + n, which belongs to word i + 1 + n and is therefore
           added in the next row. */
        CryptoU128T sum = (CryptoU128T)t[i + n] + mulCarry + upper;
        t[i + n] = (uint64_t)sum;
        upper = (uint64_t)(sum >> 64);
    }
    /* Dropping the n zero words is the division by 2^(64n). */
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
    /* The multipliers must all be kept, since later columns need q[j] m[i - j] again. */
    uint64_t q[CRYPTO_NUM_MAXWORDS];
    uint64_t out[CRYPTO_NUM_MAXWORDS];
    CryptoU128T lo = 0;
    uint64_t hi = 0;
    for (int32_t i = 0; i < n; i += 1) {
        /* Column i collects the products whose indices add up to i, from a b and from q m
           together. The pair with j = i is left out because q[i] is not known yet. */
        for (int32_t j = 0; j < i; j += 1) {
            MONT_ACCUMULATE(lo, hi, a[j], b[i - j]);
            MONT_ACCUMULATE(lo, hi, q[j], m[i - j]);
        }
        MONT_ACCUMULATE(lo, hi, a[i], b[0]);
        /* Needs the complete a b part of the column and all earlier q products; it is the value
           that makes the column's low word zero. */
        q[i] = (uint64_t)lo * m0inv;
        MONT_ACCUMULATE(lo, hi, q[i], m[0]);
        /* Moves the three-word accumulator down one word. hi becomes the upper half of lo, so it
           restarts from zero. */
        lo = (lo >> 64) | ((CryptoU128T)hi << 64);
        hi = 0;
    }
    for (int32_t i = n; i < 2 * n; i += 1) {
        /* In the upper half the indices are limited by n on both sides: with n = 4, column 5 has j
           = 2 and 3, that is a[2] b[3] and a[3] b[2]. */
        for (int32_t j = i - n + 1; j < n; j += 1) {
            MONT_ACCUMULATE(lo, hi, a[j], b[i - j]);
            MONT_ACCUMULATE(lo, hi, q[j], m[i - j]);
        }
        out[i - n] = (uint64_t)lo;
        lo = (lo >> 64) | ((CryptoU128T)hi << 64);
        hi = 0;
    }
    /* What is left in lo after the last column is the carry word above the n result words. */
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
        /* Lowest j for which i - j is still a valid index. */
        int32_t first = i < n ? 0 : i - n + 1;
        /* Stops before the middle, so each pair is met once. Column 4 (for n above 4) takes a[0]
           a[4] and a[1] a[3], doubles them, and adds a[2]^2 separately. */
        for (int32_t j = first; j < i - j; j += 1) {
            MONT_ACCUMULATE(crossLo, crossHi, a[j], a[i - j]);
        }
        /* The top bit of crossLo must be carried over before crossLo itself is shifted. */
        crossHi = (crossHi << 1) | (uint64_t)(crossLo >> 127);
        crossLo <<= 1;
        lo += crossLo;
        /* A sum smaller than what was added shows that lo wrapped, which is a carry into hi. */
        hi += crossHi + (uint64_t)(lo < crossLo);
        /* Only even columns contain a square. */
        if ((i & 1) == 0) {
            MONT_ACCUMULATE(lo, hi, a[i / 2], a[i / 2]);
        }
        if (i < n) {
            for (int32_t j = 0; j < i; j += 1) {
                MONT_ACCUMULATE(lo, hi, q[j], m[i - j]);
            }
            /* As in MontMulColumnsN, the whole square part of the column has to be in lo before
               q[i] is derived. */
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
    /* Column 2n - 1 has no products of its own; its word is what the column before it carried
       over. */
    out[n - 1] = (uint64_t)lo;
    MontFinalSubtract(r, out, (uint64_t)(lo >> 64), m, n);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(CRYPTO_PORTABLE_BIGNUM)
/* x86-64 with mulx and adcx/adox (checked at run time): each row of the Montgomery product runs two carry
   chains at once, adcx adding the low words of the products and adox the high words, so the row needs no
   carry word of its own. The assembler needs no compiler flag for these instructions. */
#define MONT_HAVE_MULX (1)

/* t[dst] = t[j] + low(x[j] rdx) + high(x[j - 1] rdx) + carries; even and odd words swap the registers so that
   the previous high word is still there. */
#define MX_STEP(src, j, dst, lo, hi, prev)                                                                   \
    "mulxq " #j "*8(%[" src "]), %%" lo ", %%" hi "\n\t"                                                     \
    "adcxq " #j "*8(%[t]), %%" lo "\n\t"                                                                     \
    "adoxq %%" prev ", %%" lo "\n\t"                                                                         \
    "movq %%" lo ", " dst "(%[t])\n\t"
/* t += a b_i: word j stays in place. */
#define MX_MUL_E(j) MX_STEP("a", j, #j "*8", "r8", "r9", "r11")
/* Even steps leave the high product word in r9 and add the one in r11, odd steps do the reverse,
   so E and O must alternate starting with E. Neither mulx nor mov changes the flags, so both carry
   chains survive from word to word. */
#define MX_MUL_O(j) MX_STEP("a", j, #j "*8", "r10", "r11", "r9")
/* t = (t + q m) / 2^64: word j moves down one place (word 0, zero by the choice of q, lands in t[-1]). */
#define MX_RED_E(j) MX_STEP("m", j, #j "*8-8", "r8", "r9", "r11")
/* The same register exchange as in the multiplication half. */
#define MX_RED_O(j) MX_STEP("m", j, #j "*8-8", "r10", "r11", "r9")

/* Each list is an unrolled loop over word indices that is built from the next shorter list. The
   counts are even, so a list ends with an odd step and the last high word is in r11, where MX_ROW
   picks it up. */
#define MX_WORDS16(E, O) E(0) O(1) E(2) O(3) E(4) O(5) E(6) O(7) E(8) O(9) E(10) O(11) E(12) O(13) E(14) O(15)
#define MX_WORDS24(E, O) MX_WORDS16(E, O) E(16) O(17) E(18) O(19) E(20) O(21) E(22) O(23)
#define MX_WORDS32(E, O) MX_WORDS24(E, O) E(24) O(25) E(26) O(27) E(28) O(29) E(30) O(31)
#define MX_WORDS48(E, O)                                                                                     \
    MX_WORDS32(E, O)                                                                                         \
    E(32) O(33) E(34) O(35) E(36) O(37) E(38) O(39) E(40) O(41) E(42) O(43) E(44) O(45) E(46) O(47)
#define MX_WORDS64(E, O)                                                                                     \
    MX_WORDS48(E, O)                                                                                         \
    E(48) O(49) E(50) O(51) E(52) O(53) E(54) O(55) E(56) O(57) E(58) O(59) E(60) O(61) E(62) O(63)

/* r = t - m when t (N words and a carry word) is at least m, else t: the borrow chain leaves its verdict in
   the carry flag, which cmov reads (the loads happen either way). */
#define MX_SUB(j)                                                                                            \
    "movq " #j "*8(%[t]), %%rax\n\t"                                                                         \
    "sbbq " #j "*8(%[m]), %%rax\n\t"                                                                         \
    "movq %%rax, " #j "*8(%[d])\n\t"
/* Takes the word of t when the carry flag is set, else the difference. mov and cmov leave the flag
   alone, so one verdict serves all words. */
#define MX_SELECT(j)                                                                                         \
    "movq " #j "*8(%[d]), %%rax\n\t"                                                                         \
    "cmovcq " #j "*8(%[t]), %%rax\n\t"                                                                       \
    "movq %%rax, " #j "*8(%[r])\n\t"
/* The sbb on the carry word ends the borrow chain, so the flag is set just when t with its carry
   word is below m. d must be an array separate from t, as both are read again in the selection. */
#define MX_FINAL(WORDS, rWords, tWords, mWords, dWords, carry)                                               \
    __asm__ volatile("clc\n\t" WORDS(MX_SUB, MX_SUB) "sbbq $0, %[c]\n\t" WORDS(MX_SELECT, MX_SELECT)         \
                     : [c] "+r"(carry)                                                                       \
                     : [r] "r"(rWords), [t] "r"(tWords), [m] "r"(mWords), [d] "r"(dWords)                    \
                     : "rax", "cc", "memory")

/* One row over t (n + 1 words, with a scratch word before it): t += a b_i; q = t_0 m0inv; t = (t + q m) /
   2^64. The word above t[n] lives in rcx between the two halves. */
#define MX_ROW(N, WORDS, tWords, aWords, mWords, bi, m0inv)                                                  \
    __asm__ volatile("movq %[b], %%rdx\n\t"                                                                  \
                     "xorl %%r11d, %%r11d\n\t"                                                               \
                     "xorl %%eax, %%eax\n\t" WORDS(                                                          \
                         MX_MUL_E, MX_MUL_O) "movq " #N "*8(%[t]), %%r8\n\t"                                 \
                                             "adcxq %%rax, %%r8\n\t"                                         \
                                             "adoxq %%r11, %%r8\n\t"                                         \
                                             "movq %%r8, " #N "*8(%[t])\n\t"                                 \
                                             "movl $0, %%ecx\n\t"                                            \
                                             "adcxq %%rax, %%rcx\n\t"                                        \
                                             "adoxq %%rax, %%rcx\n\t"                                        \
                                             "movq (%[t]), %%rdx\n\t"                                        \
                                             "imulq %[k], %%rdx\n\t"                                         \
                                             "xorl %%r11d, %%r11d\n\t"                                       \
                                             "xorl %%eax, %%eax\n\t" WORDS(                                  \
                                                 MX_RED_E, MX_RED_O) "movq " #N "*8(%[t]), %%r8\n\t"         \
                                                                     "adcxq %%rax, %%r8\n\t"                 \
                                                                     "adoxq %%r11, %%r8\n\t"                 \
                                                                     "movq %%r8, " #N "*8-8(%[t])\n\t"       \
                                                                     "adcxq %%rax, %%rcx\n\t"                \
                                                                     "adoxq %%rax, %%rcx\n\t"                \
                                                                     "movq %%rcx, " #N "*8(%[t])\n\t"        \
                     :                                                                                       \
                     : [t] "r"(tWords), [a] "r"(aWords), [m] "r"(mWords), [b] "rm"(bi), [k] "rm"(m0inv)      \
                     : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "cc", "memory")
#endif

/* Common RSA and curve sizes get a copy with the word count fixed, which the compiler unrolls. From 16 words
   on the product beats the column square, whose extra accumulator costs more than the products it saves. */
#define MONT_SIZES(X) X(4) X(6) X(8) X(12) X(16) X(24) X(32) X(48) X(64)
/* Passing N as a constant into the always-inline templates is what fixes the loop bounds. The test
   on N in the square is also decided at compile time. */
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
/* Creates MontMulN and MontSqrN copies such as MontMul4 and MontSqr4, which the switches in
   MontMulPortable and MontSqrPortable select. */
MONT_SIZES(MONT_DEFINE)

#ifdef MONT_HAVE_MULX
#define MONT_MULX_SIZES(X)                                                                                   \
    X(16, MX_WORDS16) X(24, MX_WORDS24) X(32, MX_WORDS32) X(48, MX_WORDS48) X(64, MX_WORDS64)
#define MONT_MULX_DEFINE(N, WORDS)                                                                           \
    static void MontMulx##N(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,            \
                            uint64_t m0inv) {                                                                \
        uint64_t scratch[N + 2] = {0};                                                                       \
        uint64_t* t = scratch + 1;                                                                           \
        for (int32_t i = 0; i < N; i += 1) {                                                                 \
            MX_ROW(N, WORDS, t, a, m, b[i], m0inv);                                                          \
        }                                                                                                    \
        uint64_t difference[N];                                                                              \
        uint64_t carry = t[N];                                                                               \
        MX_FINAL(WORDS, r, t, m, difference, carry);                                                         \
    }
MONT_MULX_SIZES(MONT_MULX_DEFINE)

/* Square of 16 words: the cross products a_i a_j (i < j) row by row, doubled while the squares a_i^2 are
   added, then the Montgomery reduction row by row. Row i reads a from a_i and t from t_2i, so that its
   word j is a_i a_(i+j) at t_(2i+j); a row of L products ends in the fresh word t_(2i+L+1). */
#define SQ_E(j) MX_STEP("a", j, #j "*8", "r8", "r9", "r11")
#define SQ_O(j) MX_STEP("a", j, #j "*8", "r10", "r11", "r9")
#define SQ_STEPS1 SQ_E(1)
#define SQ_STEPS2 SQ_STEPS1 SQ_O(2)
#define SQ_STEPS3 SQ_STEPS2 SQ_E(3)
#define SQ_STEPS4 SQ_STEPS3 SQ_O(4)
#define SQ_STEPS5 SQ_STEPS4 SQ_E(5)
#define SQ_STEPS6 SQ_STEPS5 SQ_O(6)
#define SQ_STEPS7 SQ_STEPS6 SQ_E(7)
#define SQ_STEPS8 SQ_STEPS7 SQ_O(8)
#define SQ_STEPS9 SQ_STEPS8 SQ_E(9)
#define SQ_STEPS10 SQ_STEPS9 SQ_O(10)
#define SQ_STEPS11 SQ_STEPS10 SQ_E(11)
#define SQ_STEPS12 SQ_STEPS11 SQ_O(12)
#define SQ_STEPS13 SQ_STEPS12 SQ_E(13)
#define SQ_STEPS14 SQ_STEPS13 SQ_O(14)
#define SQ_STEPS15 SQ_STEPS14 SQ_E(15)
/* One row of L cross products (the last high word is in r9 for odd L, r11 for even L). */
#define SQ_ROW(L, HI, aWords, tWords)                                                                        \
    __asm__ volatile("movq (%[a]), %%rdx\n\t"                                                                \
                     "xorl %%r11d, %%r11d\n\t"                                                               \
                     "xorl %%eax, %%eax\n\t" SQ_STEPS##L "movl $0, %%r8d\n\t"                                \
                                                         "adcxq %%rax, %%r8\n\t"                             \
                                                         "adoxq %%" HI ", %%r8\n\t"                          \
                                                         "movq %%r8, " #L "*8+8(%[t])\n\t"                   \
                     :                                                                                       \
                     : [t] "r"(tWords), [a] "r"(aWords)                                                      \
                     : "rax", "rdx", "r8", "r9", "r10", "r11", "cc", "memory")
/* t = 2 t + the squares a_k^2 at t_2k: doubling on the adcx chain, the squares on the adox chain. */
#define SQ_DIAGONAL(k)                                                                                       \
    "movq " #k "*8(%[a]), %%rdx\n\t"                                                                         \
    "mulxq %%rdx, %%r8, %%r9\n\t"                                                                            \
    "movq 16*" #k "(%[t]), %%r10\n\t"                                                                        \
    "adcxq %%r10, %%r10\n\t"                                                                                 \
    "adoxq %%r8, %%r10\n\t"                                                                                  \
    "movq %%r10, 16*" #k "(%[t])\n\t"                                                                        \
    "movq 16*" #k "+8(%[t]), %%r11\n\t"                                                                      \
    "adcxq %%r11, %%r11\n\t"                                                                                 \
    "adoxq %%r9, %%r11\n\t"                                                                                  \
    "movq %%r11, 16*" #k "+8(%[t])\n\t"
#define SQ_DIAGONAL2(j0, j1) SQ_DIAGONAL(j0) SQ_DIAGONAL(j1)
/* t_0..t_16 += q m with q = t_0 m0inv, the carry out of t_16 added in and replaced. */
#define SQ_REDUCE(tWords, mWords, m0inv, carry)                                                              \
    __asm__ volatile("movq (%[t]), %%rdx\n\t"                                                                \
                     "imulq %[k], %%rdx\n\t"                                                                 \
                     "xorl %%r11d, %%r11d\n\t"                                                               \
                     "xorl %%eax, %%eax\n\t" MX_WORDS16(SQ_RED_E, SQ_RED_O) "movq 16*8(%[t]), %%r8\n\t"      \
                                                                            "adcxq %[c], %%r8\n\t"           \
                                                                            "adoxq %%r11, %%r8\n\t"          \
                                                                            "movq %%r8, 16*8(%[t])\n\t"      \
                                                                            "movq $0, %[c]\n\t"              \
                                                                            "adcxq %%rax, %[c]\n\t"          \
                                                                            "adoxq %%rax, %[c]\n\t"          \
                     : [c] "+r"(carry)                                                                       \
                     : [t] "r"(tWords), [m] "r"(mWords), [k] "rm"(m0inv)                                     \
                     : "rax", "rdx", "r8", "r9", "r10", "r11", "cc", "memory")
#define SQ_RED_E(j) MX_STEP("m", j, #j "*8", "r8", "r9", "r11")
#define SQ_RED_O(j) MX_STEP("m", j, #j "*8", "r10", "r11", "r9")

static void MontSqrMulx16(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv) {
    /* Starts at zero because every row adds its products to what t already holds. */
    uint64_t t[2 * 16 + 1] = {0};
    /* Row i multiplies a_i by the 15 - i words above it. This first row puts a_0 a_1 to a_0 a_15
       at t_1 to t_15 and the last high word in t_16. The register argument must match the row
       length: r9 for an odd count, r11 for an even one. */
    SQ_ROW(15, "r9", a, t);
    SQ_ROW(14, "r11", a + 1, t + 2);
    SQ_ROW(13, "r9", a + 2, t + 4);
    SQ_ROW(12, "r11", a + 3, t + 6);
    SQ_ROW(11, "r9", a + 4, t + 8);
    SQ_ROW(10, "r11", a + 5, t + 10);
    SQ_ROW(9, "r9", a + 6, t + 12);
    SQ_ROW(8, "r11", a + 7, t + 14);
    SQ_ROW(7, "r9", a + 8, t + 16);
    SQ_ROW(6, "r11", a + 9, t + 18);
    SQ_ROW(5, "r9", a + 10, t + 20);
    SQ_ROW(4, "r11", a + 11, t + 22);
    SQ_ROW(3, "r9", a + 12, t + 24);
    SQ_ROW(2, "r11", a + 13, t + 26);
    /* The last cross product, a_14 a_15, lands in t_29 with its high word in t_30. */
    SQ_ROW(1, "r9", a + 14, t + 28);
    /* xor clears both carry flags at once, so the doubling and the adding of squares start with no
       carry. It must come after all rows, since squares added earlier would be doubled as well. */
    __asm__ volatile("xorl %%eax, %%eax\n\t" SQ_DIAGONAL2(0, 1) SQ_DIAGONAL2(2, 3) SQ_DIAGONAL2(4, 5)
                         SQ_DIAGONAL2(6, 7) SQ_DIAGONAL2(8, 9) SQ_DIAGONAL2(10, 11) SQ_DIAGONAL2(12, 13)
                             SQ_DIAGONAL2(14, 15)
                     :
                     : [t] "r"(t), [a] "r"(a)
                     : "rax", "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
    uint64_t carry = 0;
    for (int32_t i = 0; i < 16; i += 1) {
        /* Step i clears word t_i and passes its carry out of t_(i+16) on to the next step through
           carry. */
        SQ_REDUCE(t + i, m, m0inv, carry);
    }
    uint64_t difference[16];
    /* The sixteen lower words are zero by now, so the result is the upper half with carry as the
       word above it. */
    MX_FINAL(MX_WORDS16, r, t + 16, m, difference, carry);
}

/* The mulx product for n words, or null when there is none (other size, or the processor lacks it). */
typedef void (*MontMulFnT)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t);

/* Picks the routine by word count. Callers must treat null as the normal sign to use the portable
   code, not as an error. */
static MontMulFnT MontMulxFor(int32_t n) {
#ifdef NETSDK_CT_CHECK
    const int forced = cryptoCtCheckMulx;
#else
    const int forced = 0;
#endif
    /* The routines run adcx and adox besides mulx, and this flag is the one test made before they
       are called. */
    if ((CryptoCpuFeatures() & CRYPTO_CPU_MULX) == 0 && !forced) {
        return NULL;
    }
    switch (n) {
/* Expands to a case label per size in MONT_MULX_SIZES, so a size added to that list is dispatched
   without a change here. */
#define MONT_MULX_CASE(N, WORDS)                                                                             \
    case N:                                                                                                  \
        return MontMulx##N;
        MONT_MULX_SIZES(MONT_MULX_CASE)
    default:
        return NULL;
    }
}
#endif

/* The portable products, out of line so that the mulx path does not pay for their stack frame. */
static __attribute__((noinline)) void MontMulPortable(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                                      const uint64_t* m, uint64_t m0inv, int32_t n) {
    switch (n) {
/* The cases come from MONT_SIZES, the list that also defines the functions, so the two cannot
   drift apart. */
#define MONT_CASE_MUL(N)                                                                                     \
    case N:                                                                                                  \
        MontMul##N(r, a, b, m, m0inv);                                                                       \
        return;
        MONT_SIZES(MONT_CASE_MUL)
    default:
        /* Sizes without a copy of their own, such as 5 words, take the general loop; n must not
           exceed CRYPTO_NUM_MAXWORDS. */
        MontMulN(r, a, b, m, m0inv, n);
    }
}

/* Counterpart of MontMulPortable for squares; from 16 words on, the selected copies use the
   product routine with a given twice. */
static __attribute__((noinline)) void MontSqrPortable(uint64_t* r, const uint64_t* a, const uint64_t* m,
                                                      uint64_t m0inv, int32_t n) {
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

/* Sets r = a b / 2^(64n) modulo m, fully reduced, by whichever routine suits n and the processor.
   m must be odd, a and b below m, and m0inv must come from CryptoWordsMontInverse of m's lowest
   word. Multiplying by 2^(128n) modulo m brings a number into Montgomery form, and multiplying by
   1 takes it out again. r may be a or b, since it is written only in the final selection. */
void CryptoWordsMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t m0inv,
                        int32_t n) {
#ifdef MONT_HAVE_MULX
    MontMulFnT mulx = MontMulxFor(n);
    if (mulx != NULL) {
        mulx(r, a, b, m, m0inv);
        return;
    }
#endif
    MontMulPortable(r, a, b, m, m0inv, n);
}

/* Gives the same result as CryptoWordsMontMul with a passed twice, under the same conditions on a,
   m and m0inv. */
void CryptoWordsMontSqr(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv, int32_t n) {
#ifdef MONT_HAVE_MULX
    MontMulFnT mulx = MontMulxFor(n);
    if (mulx != NULL) {
        /* 16 words is the one size with a mulx square of its own; the others multiply a by itself. */
        if (n == 16) {
            MontSqrMulx16(r, a, m, m0inv);
        } else {
            mulx(r, a, a, m, m0inv);
        }
        return;
    }
#endif
    MontSqrPortable(r, a, m, m0inv, n);
}
