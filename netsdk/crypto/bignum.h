/* Fixed-size sign-magnitude big numbers for the public-key code. Numbers live in caller-owned records. */
#ifndef NETSDK_CRYPTO_BIGNUM_H
#define NETSDK_CRYPTO_BIGNUM_H

#include "netsdk/crypto/cryptoerr.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_NUM_MAXWORDS (65)
#define CRYPTO_NUM_MAXBYTES (CRYPTO_NUM_MAXWORDS * 8)
#define CRYPTO_NUM_MAXBITS (CRYPTO_NUM_MAXWORDS * 64)

typedef struct CryptoNumT {
    uint64_t words[CRYPTO_NUM_MAXWORDS]; /* least significant word first */
    int32_t width;                       /* words in use; words at and above are zero */
    int32_t sign;                        /* 0 non-negative, anything else negative */
} CryptoNumT;

void CryptoNumSet(CryptoNumT* num, uint32_t value);
void CryptoNumClear(CryptoNumT* num, int32_t width);
void CryptoNumCopy(CryptoNumT* dst, const CryptoNumT* src);
/* Big-endian / little-endian import of at most 520 bytes; returns the width, -1 when too long. */
int32_t CryptoNumImport(CryptoNumT* num, const uint8_t* bytes, int32_t length);
int32_t CryptoNumImportLe(CryptoNumT* num, const uint8_t* bytes, int32_t length);
void CryptoNumExport(const CryptoNumT* num, uint8_t* output, int32_t length);
void CryptoNumExportLe(const CryptoNumT* num, uint8_t* output, int32_t length);
int32_t CryptoNumByteLength(const CryptoNumT* num);
int32_t CryptoNumBitLength(const CryptoNumT* num);
int32_t CryptoNumTestBit(const CryptoNumT* num, int32_t bit);

int32_t CryptoNumCompare(const CryptoNumT* a, const CryptoNumT* b);
void CryptoNumAnd(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b);
void CryptoNumXor(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b);

void CryptoNumAddMag(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b);
void CryptoNumSubMag(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b);
void CryptoNumSub(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b);
void CryptoNumAdd(CryptoNumT* a, const CryptoNumT* b);
void CryptoNumIncrement(CryptoNumT* a);
void CryptoNumDecrement(CryptoNumT* a);
void CryptoNumModAdd(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b, const CryptoNumT* m);

void CryptoNumShiftLeft1(CryptoNumT* a);
void CryptoNumShiftLeft(CryptoNumT* a, int32_t count);
void CryptoNumShiftRight(CryptoNumT* a, int32_t count);

void CryptoNumMul(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b);
void CryptoNumModMul(CryptoNumT* r, const CryptoNumT* a, const CryptoNumT* b, const CryptoNumT* m);
void CryptoNumDivMod(const CryptoNumT* a, const CryptoNumT* m, CryptoNumT* remainder, CryptoNumT* quotient);
void CryptoNumInverseMod(CryptoNumT* a, const CryptoNumT* m);

/* Word-level helpers shared by the public-key modules (not part of the number interface). */

/* Number of significant words of a word string (0 for zero). */
int32_t CryptoWordsTrim(const uint64_t* words, int32_t count);
/* rem = u mod v, quot = u / v (either may be null); v must have a non-zero top word at vn - 1.
   rem receives vn words, quot un - vn + 1 words. */
void CryptoWordsDivMod(const uint64_t* u, int32_t un, const uint64_t* v, int32_t vn, uint64_t* rem,
                       uint64_t* quot);
/* -m^-1 mod 2^64 for an odd m0. */
uint64_t CryptoWordsMontInverse(uint64_t m0);
/* r = a * b * 2^(-64n) mod m, inputs below m; r may alias a or b. */
void CryptoWordsMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t m0inv,
                        int32_t n);
/* r = a^2 * 2^(-64n) mod m. */
void CryptoWordsMontSqr(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv, int32_t n);
/* out = a^-1 mod m for an odd m of n words and a below m, in time that depends on n only. Returns all ones
   when a is invertible, else 0 (out is then not an inverse). */
uint64_t CryptoWordsInverseMod(uint64_t* out, const uint64_t* a, const uint64_t* m, int32_t n);

#ifdef NETSDK_CT_CHECK
/* Valgrind runs mulx and adcx/adox but hides them from cpuid: the constant-time check sets this to take the
   mulx products all the same. */
extern int cryptoCtCheckMulx;
#endif

#ifdef __cplusplus
}
#endif

#endif
