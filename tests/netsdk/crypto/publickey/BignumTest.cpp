// Big numbers: byte layout, signed arithmetic, shifts, and random cross-checks against OpenSSL's BIGNUM.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>

#include "netsdk/crypto/cpufeatures.h"
#include "netsdk/crypto/support/OpenSslReference.h"

using namespace cryptotest;

namespace {

// The sign is kept apart from the magnitude: -1 marks a negative number, 0 any other.
CryptoNumT Small(uint32_t value, bool negative = false) {
    CryptoNumT num;
    CryptoNumSet(&num, value);
    num.sign = negative ? -1 : 0;
    return num;
}

struct BnCtx {
    BN_CTX* ctx = BN_CTX_new();
    ~BnCtx() { BN_CTX_free(ctx); }
};

// Compares a CryptoNumT magnitude with an OpenSSL number.
::testing::AssertionResult SameMagnitude(const CryptoNumT& num, const BIGNUM* bn) {
    // The hex text is built whether or not the numbers agree, because the OpenSSL strings and the
    // converted number are released before the verdict is returned.
    BIGNUM* mine = NumToBn(num);
    int cmp = BN_cmp(mine, bn);
    char* a = BN_bn2hex(mine);
    char* b = BN_bn2hex(bn);
    std::string text = std::string(a) + " vs " + b;
    OPENSSL_free(a);
    OPENSSL_free(b);
    BN_free(mine);
    if (cmp == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << text;
}

} // namespace

TEST(CryptoNum, ImportExportLayout) {
    const uint8_t three[] = {1, 2, 3};
    CryptoNumT num;
    // The import returns the number of words filled, and big-endian bytes 1, 2, 3 make 0x010203.
    EXPECT_EQ(CryptoNumImport(&num, three, 3), 1);
    EXPECT_EQ(num.words[0], 0x010203u);
    EXPECT_EQ(num.width, 1);

    // The last eight bytes fill words[0], which leaves the leading 0x11 alone in words[1].
    Bytes nine = Hex("112233445566778899");
    EXPECT_EQ(CryptoNumImport(&num, nine.data(), 9), 2);
    EXPECT_EQ(num.words[1], 0x11u);
    EXPECT_EQ(NumToBytes(num, 9), nine);
    // Exporting to more bytes than the number needs pads on the left, here with three zero bytes.
    EXPECT_EQ(ToHex(NumToBytes(num, 12)), "000000112233445566778899");

    Bytes longForm(32, 0);
    Bytes value = OpenSslRandom(24);
    std::copy(value.begin(), value.end(), longForm.begin() + 8);
    CryptoNumT wide, narrow;
    // The eight leading zero bytes still count towards the width, giving 4 words. The comparison
    // must therefore go by value: the same number imported from 24 bytes has to be equal.
    EXPECT_EQ(CryptoNumImport(&wide, longForm.data(), 32), 4);
    CryptoNumImport(&narrow, value.data(), 24);
    EXPECT_EQ(CryptoNumCompare(&wide, &narrow), 0);

    // One byte over the limit of 520, which is 65 words of 8 bytes. Both byte orders must refuse
    // it with -1 instead of cutting it down.
    Bytes tooLong(521, 1);
    EXPECT_EQ(CryptoNumImport(&num, tooLong.data(), 521), -1);
    EXPECT_EQ(CryptoNumImportLe(&num, tooLong.data(), 521), -1);

    uint8_t le[3] = {3, 2, 1};
    CryptoNumImportLe(&num, le, 3);
    EXPECT_EQ(num.words[0], 0x010203u);
    uint8_t back[8] = {0};
    // In little-endian order the padding comes after the number's own bytes.
    CryptoNumExportLe(&num, back, 8);
    EXPECT_EQ(ToHex(back, 8), "0302010000000000");
}

TEST(CryptoNum, SignedSubtractionAndDivision) {
    struct Case {
        uint32_t a;
        bool aNeg;
        uint32_t b;
        uint32_t magnitude;
        bool negative;
    };
    // 7 - 7 must give a zero without a sign, 5 - 7 gives -2, and -5 - 7 adds the magnitudes to
    // give -12.
    const Case cases[] = {{7, false, 7, 0, false}, {5, false, 7, 2, true}, {5, true, 7, 12, true}};
    for (const Case& c : cases) {
        CryptoNumT a = Small(c.a, c.aNeg), b = Small(c.b), r;
        CryptoNumSub(&r, &a, &b);
        EXPECT_EQ(r.words[0], c.magnitude);
        EXPECT_EQ(r.sign != 0, c.negative);
        EXPECT_EQ(r.width, 1);
    }

    struct Div {
        uint32_t a;
        bool aNeg;
        uint32_t m;
        uint32_t rem;
        uint32_t quot;
    };
    // For -5 by 7 the remainder is raised into the range from 0 to m - 1, so it is 7 - 5 = 2,
    // while the quotient stays that of the magnitudes, 5 / 7 = 0. It is not the floor quotient -1.
    const Div divs[] = {{5, true, 7, 2, 0}, {14, false, 7, 0, 2}, {7, false, 7, 0, 1}, {3, false, 7, 3, 0}};
    for (const Div& d : divs) {
        CryptoNumT a = Small(d.a, d.aNeg), m = Small(d.m), rem, quot;
        CryptoNumDivMod(&a, &m, &rem, &quot);
        EXPECT_EQ(rem.words[0], d.rem) << d.a;
        EXPECT_EQ(quot.words[0], d.quot) << d.a;
    }

    // A multiple of m is 0, whatever the signs.
    CryptoNumT a = Small(14, true), b = Small(3), m = Small(7), r;
    // -14 * 3 = -42 is a multiple of 7. Taking m minus the magnitude's remainder blindly would
    // give 7, which is not reduced, so zero needs its own handling.
    CryptoNumModMul(&r, &a, &b, &m);
    EXPECT_EQ(r.words[0], 0u);
    EXPECT_EQ(r.sign, 0);

    // 3 * 5 = 15 = 2 * 7 + 1, so 5 is the inverse.
    CryptoNumT x = Small(3);
    CryptoNumInverseMod(&x, &m);
    EXPECT_EQ(x.words[0], 5u);
}

TEST(CryptoNum, ShiftsAndCarryLimits) {
    CryptoNumT num;
    CryptoNumSet(&num, 1);
    CryptoNumShiftLeft(&num, 4099); // 4100 bits
    CryptoNumT before = num;
    // 4100 + 100 bits would pass the capacity of 4160, and such a shift leaves the number as it
    // was. The next shift, by 60, lands exactly on the limit and must work.
    CryptoNumShiftLeft(&num, 100);
    EXPECT_EQ(CryptoNumCompare(&num, &before), 0);
    CryptoNumShiftLeft(&num, 60);
    EXPECT_EQ(CryptoNumBitLength(&num), 4160);

    CryptoNumT two;
    Bytes sixteen = Hex("0123456789abcdeffedcba9876543210");
    CryptoNumImport(&two, sixteen.data(), 16);
    // A shift by a full word moves the upper word down and must also shrink the width from 2 to 1.
    CryptoNumShiftRight(&two, 64);
    EXPECT_EQ(two.width, 1);
    EXPECT_EQ(two.words[0], 0x0123456789abcdefu);

    // All ones over 65 words plus one: the carry is dropped.
    CryptoNumT full;
    Bytes ones(CRYPTO_NUM_MAXBYTES, 0xff);
    CryptoNumImport(&full, ones.data(), CRYPTO_NUM_MAXBYTES);
    CryptoNumT one = Small(1), sum;
    sum.sign = 0;
    CryptoNumAddMag(&sum, &full, &one);
    // The sum keeps its full width although every word is zero, so width alone does not tell how
    // large a value is.
    EXPECT_EQ(sum.width, CRYPTO_NUM_MAXWORDS);
    EXPECT_EQ(CryptoNumBitLength(&sum), 0);
}

TEST(CryptoNum, RandomAgreesWithOpenSsl) {
    BnCtx bn;
    const size_t sizes[] = {8, 31, 64, 128, 256, 520};
    // The two indexes run through all 36 pairs of sizes in the first 36 rounds; the other 24
    // repeat pairs with new numbers. Round 8, for instance, takes a of 64 bytes and m of 31.
    for (size_t round = 0; round < 60; ++round) {
        size_t aLen = sizes[round % 6];
        size_t mLen = sizes[(round / 6) % 6];
        Bytes aBytes = OpenSslRandom(aLen), mBytes = OpenSslRandom(mLen), bBytes;
        // A non-zero first byte makes the modulus really mLen bytes long.
        mBytes[0] |= 0x01;
        mBytes.back() |= 1; // odd, non-zero
        CryptoNumT a = NumFromBytes(aBytes), m = NumFromBytes(mBytes);
        BIGNUM* A = BN_bin2bn(aBytes.data(), (int)aLen, nullptr);
        BIGNUM* M = BN_bin2bn(mBytes.data(), (int)mLen, nullptr);
        BIGNUM* expect = BN_new();
        BIGNUM* quot = BN_new();

        // Division.
        CryptoNumT rem, q;
        CryptoNumDivMod(&a, &m, &rem, &q);
        BN_div(quot, expect, A, M, bn.ctx);
        EXPECT_TRUE(SameMagnitude(rem, expect));
        EXPECT_TRUE(SameMagnitude(q, quot));

        // Product when it fits, and modular product with b below m.
        if (aLen + mLen <= CRYPTO_NUM_MAXBYTES) {
            CryptoNumT prod;
            CryptoNumMul(&prod, &a, &m);
            BN_mul(expect, A, M, bn.ctx);
            EXPECT_TRUE(SameMagnitude(prod, expect));
        }
        BIGNUM* B = BN_new();
        // Gives a value from 0 to M - 1, exported at the full length of the modulus so that
        // leading zeros are kept.
        BN_rand_range(B, M);
        bBytes = BnToBytes(B, (int)mLen);
        CryptoNumT b = NumFromBytes(bBytes), r;
        CryptoNumModMul(&r, &a, &b, &m);
        BN_mod_mul(expect, A, B, M, bn.ctx);
        EXPECT_TRUE(SameMagnitude(r, expect));

        // Negative a: the result is m minus the magnitude result.
        a.sign = -1;
        CryptoNumModMul(&r, &a, &b, &m);
        BN_set_negative(A, 1);
        // BN_nnmod brings the negative number into the range from 0 to M - 1 before the product.
        // With a = -5, b = 3 and m = 7 that is 2, then 2 * 3 = 6, the same as -15 mod 7.
        BN_nnmod(expect, A, M, bn.ctx);
        BN_mod_mul(expect, expect, B, M, bn.ctx);
        EXPECT_TRUE(SameMagnitude(r, expect));

        // Inverse for moduli up to 256 bytes (the binary algorithm is slow on the largest).
        if (mLen <= 64 && BN_mod_inverse(expect, B, M, bn.ctx) != nullptr) {
            // The inverse is computed in place, so b is copied. Of the sizes above, moduli of 8,
            // 31 and 64 bytes come here.
            CryptoNumT inv = b;
            CryptoNumInverseMod(&inv, &m);
            EXPECT_TRUE(SameMagnitude(inv, expect));
        } else {
            // When no inverse exists, BN_mod_inverse leaves an entry in OpenSSL's error queue,
            // which would otherwise stay there for later calls.
            ERR_clear_error();
        }
        BN_free(A);
        BN_free(M);
        BN_free(B);
        BN_free(expect);
        BN_free(quot);
    }
}

TEST(CryptoNum, DivisionCornerCasesAgreeWithOpenSsl) {
    // Dividends and divisors whose quotient digit estimate is too large (the add-back path of long division),
    // all-ones words and single-word divisors.
    struct Case {
        const char* a;
        const char* m;
    };
    // The table holds inputs only; OpenSSL's division supplies the expected quotient and
    // remainder.
    const Case cases[] = {
        {"7fffffffffffffff800000000000000000000000000000000000000000000000",
         "800000000000000000000000000000000000000000000001"},
        {"8000000000000000fffffffffffffffe00000000000000000000000000000000",
         "8000000000000000ffffffffffffffff"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "ffffffffffffffffffffffffffffffff"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "01"},
        {"0100000000000000000000000000000000", "ffffffffffffffff"},
        {"fffffffffffffffffffffffffffffffe0000000000000000000000000000000000000001",
         "ffffffffffffffffffffffffffffffff"},
    };
    BnCtx bn;
    for (const Case& c : cases) {
        Bytes aBytes = Hex(c.a), mBytes = Hex(c.m);
        CryptoNumT a = NumFromBytes(aBytes), m = NumFromBytes(mBytes), rem, quot;
        CryptoNumDivMod(&a, &m, &rem, &quot);
        BIGNUM* A = BN_bin2bn(aBytes.data(), (int)aBytes.size(), nullptr);
        BIGNUM* M = BN_bin2bn(mBytes.data(), (int)mBytes.size(), nullptr);
        BIGNUM* q = BN_new();
        BIGNUM* r = BN_new();
        BN_div(q, r, A, M, bn.ctx);
        EXPECT_TRUE(SameMagnitude(rem, r)) << c.a;
        EXPECT_TRUE(SameMagnitude(quot, q)) << c.a;
        BN_free(A);
        BN_free(M);
        BN_free(q);
        BN_free(r);
    }
}

TEST(CryptoNum, InverseOfRandom256BitModuli) {
    for (int round = 0; round < 20; ++round) {
        Bytes mBytes = OpenSslRandom(32);
        // The modulus is made odd, and the top bit set next makes it exactly 256 bits long.
        mBytes.back() |= 1;
        mBytes[0] |= 0x80;
        CryptoNumT m = NumFromBytes(mBytes);
        CryptoNumT a = NumFromBytes(OpenSslRandom(32));
        CryptoNumT inv = a;
        CryptoNumInverseMod(&inv, &m);
        if (CryptoNumBitLength(&inv) == 0) {
            continue; // not coprime
        }
        // An inverse must come back fully reduced; the product test below would also pass for inv
        // + m.
        EXPECT_LT(CryptoNumCompare(&inv, &m), 0);
        CryptoNumT reduced, product, one;
        // The random a can be larger than m, and the inverse above was taken from it unreduced.
        // The null argument leaves out the quotient.
        CryptoNumDivMod(&a, &m, &reduced, nullptr);
        CryptoNumModMul(&product, &reduced, &inv, &m);
        CryptoNumSet(&one, 1);
        EXPECT_EQ(CryptoNumCompare(&product, &one), 0);
    }
}

TEST(CryptoNum, MontgomeryProductMatchesModMul) {
    for (int words : {1, 4, 6, 16, 32, 64}) {
        Bytes mBytes = OpenSslRandom((size_t)words * 8);
        mBytes.back() |= 1;
        mBytes[0] |= 0x80;
        CryptoNumT m = NumFromBytes(mBytes);
        CryptoNumT a, b, expect;
        CryptoNumT rawA = NumFromBytes(OpenSslRandom((size_t)words * 8));
        CryptoNumT rawB = NumFromBytes(OpenSslRandom((size_t)words * 8));
        // The factors are brought below m first, as the Montgomery product expects.
        CryptoNumDivMod(&rawA, &m, &a, nullptr);
        CryptoNumDivMod(&rawB, &m, &b, nullptr);
        // mont(a, b) * R = a * b mod m  ->  compare mont(a, b) * 2^(64w) mod m with a * b mod m.
        uint64_t inv = CryptoWordsMontInverse(m.words[0]);
        CryptoNumT mont;
        // The word routines write plain word arrays, so the width has to be set here for mont to
        // be usable as a number afterwards.
        CryptoNumClear(&mont, words);
        CryptoWordsMontMul(mont.words, a.words, b.words, m.words, inv, words);
        CryptoNumT r;
        CryptoNumSet(&r, 1);
        // 2^(64w) has 64w + 1 bits; with 64 words that is 4097, still within the 4160 a number can
        // hold.
        CryptoNumShiftLeft(&r, 64 * words - 1);
        CryptoNumShiftLeft1(&r); // 2^(64w), possibly over 4160 bits: kept below via reduction
        CryptoNumT rMod;
        CryptoNumDivMod(&r, &m, &rMod, nullptr);
        CryptoNumT lhs;
        // The Montgomery product carries a factor 1/R, and multiplying by R mod m takes it out
        // again.
        CryptoNumModMul(&lhs, &mont, &rMod, &m);
        CryptoNumModMul(&expect, &a, &b, &m);
        EXPECT_EQ(CryptoNumCompare(&lhs, &expect), 0) << words;
        CryptoNumT sq;
        CryptoNumClear(&sq, words);
        // The separate squaring routine must give the same words as multiplying a by itself; mont
        // is reused for that product.
        CryptoWordsMontSqr(sq.words, a.words, m.words, inv, words);
        CryptoWordsMontMul(mont.words, a.words, a.words, m.words, inv, words);
        EXPECT_EQ(CryptoNumCompare(&sq, &mont), 0) << words;
    }
}

namespace {

// Random odd modulus of the given words: a full top word, all ones, or a short top word.
CryptoNumT RandomModulus(int words, int kind) {
    Bytes bytes = OpenSslRandom((size_t)words * 8);
    if (kind == 1) {
        std::fill(bytes.begin(), bytes.end(), 0xff);
    } else if (kind == 2) {
        // The bytes are big-endian, so the first eight form the top word. Clearing its first byte
        // keeps it below 2^56, and setting the low bit of its last byte keeps it from being zero.
        bytes[0] = 0;
        bytes[7] |= 1; // top word between 1 and 2^8
    } else {
        bytes[0] |= 0x80;
    }
    // Montgomery reduction needs an odd modulus, because only an odd number has an inverse modulo
    // 2^64.
    bytes.back() |= 1;
    return NumFromBytes(bytes);
}

// Reduces a random number of the modulus's length, so the result lies from 0 to m - 1.
CryptoNumT RandomBelow(const CryptoNumT& m, int words) {
    CryptoNumT raw = NumFromBytes(OpenSslRandom((size_t)words * 8)), reduced;
    CryptoNumDivMod(&raw, &m, &reduced, nullptr);
    return reduced;
}

} // namespace

// The mulx product (where this processor has it) and the portable one give the same words for every size
// that has a mulx copy, including the extreme inputs that carry through every word.
TEST(CryptoNum, MontgomeryProductPathsAgree) {
    CryptoCpuSetMask(CRYPTO_CPU_ALL);
    SCOPED_TRACE((CryptoCpuFeatures() & CRYPTO_CPU_MULX) ? "mulx against portable" : "portable only");
    for (int words : {8, 16, 24, 32, 48, 64}) {
        for (int round = 0; round < 24; ++round) {
            // The modulus kind repeats every 3 rounds and the m - 1 case every 4, so rounds 3, 7
            // and 11 try the extreme factors with each kind in turn.
            CryptoNumT m = RandomModulus(words, round % 3);
            CryptoNumT a = RandomBelow(m, words), b = RandomBelow(m, words);
            if (round % 4 == 3) {
                a = m;
                CryptoNumDecrement(&a); // m - 1 times m - 1
                b = a;
            }
            const uint64_t inv = CryptoWordsMontInverse(m.words[0]);
            uint64_t fast[2][CRYPTO_NUM_MAXWORDS] = {}, portable[2][CRYPTO_NUM_MAXWORDS] = {};
            CryptoWordsMontMul(fast[0], a.words, b.words, m.words, inv, words);
            CryptoWordsMontSqr(fast[1], a.words, m.words, inv, words);
            // The mask is shared state that the word routines consult: 0 forces the portable code
            // for the same inputs, and the full mask is put back for the next round and for later
            // tests.
            CryptoCpuSetMask(0);
            CryptoWordsMontMul(portable[0], a.words, b.words, m.words, inv, words);
            CryptoWordsMontSqr(portable[1], a.words, m.words, inv, words);
            CryptoCpuSetMask(CRYPTO_CPU_ALL);
            for (int which = 0; which < 2; ++which) {
                EXPECT_EQ(Bytes((uint8_t*)fast[which], (uint8_t*)(fast[which] + words)),
                          Bytes((uint8_t*)portable[which], (uint8_t*)(portable[which] + words)))
                    << words << " words, round " << round << (which == 0 ? ", product" : ", square");
            }
        }
    }
}

// The constant-time inverse agrees with OpenSSL's, and reports values that share a factor with m.
TEST(CryptoNum, WordInverseAgreesWithOpenSsl) {
    BnCtx bn;
    for (int words : {1, 2, 16, 32, 65}) {
        for (int round = 0; round < 12; ++round) {
            // Rounds 4 to 7 replace the random value with a chosen one: 1 and m - 1, which are
            // their own inverses, 0, which has none, and a multiple of a factor of m.
            CryptoNumT m = RandomModulus(words, round % 3);
            CryptoNumT a = RandomBelow(m, words);
            if (round == 4) {
                CryptoNumSet(&a, 1);
            } else if (round == 5) {
                a = m;
                CryptoNumDecrement(&a);
            } else if (round == 6) {
                CryptoNumSet(&a, 0);
            } else if (round == 7) {
                // m = 3 x, a = 3 y: no inverse
                CryptoNumT three;
                CryptoNumSet(&three, 3);
                CryptoNumT x;
                // Dropping two bits first keeps three times the value within the original words,
                // which matters most at 65 words, where there is no room for a carry.
                CryptoNumShiftRight(&m, 2);
                x = m;
                CryptoNumMul(&m, &x, &three);
                if (CryptoNumTestBit(&x, 0) == 0) {
                    CryptoNumAddMag(&m, &m, &three);
                }
                // With x made smaller, a = 3y stays below m while still sharing the factor 3 with
                // it.
                CryptoNumShiftRight(&x, 3);
                CryptoNumMul(&a, &x, &three);
            }
            // The inverse works on the words m really uses, so leading zero words are left out of
            // the count.
            int32_t n = CryptoWordsTrim(m.words, CRYPTO_NUM_MAXWORDS);
            uint64_t out[CRYPTO_NUM_MAXWORDS] = {};
            uint64_t invertible = CryptoWordsInverseMod(out, a.words, m.words, n);
            BIGNUM* bnA = NumToBn(a);
            BIGNUM* bnM = NumToBn(m);
            BIGNUM* expect = BN_mod_inverse(nullptr, bnA, bnM, bn.ctx);
            // A missing inverse is an expected outcome here, so its queued error is dropped.
            ERR_clear_error();
            // Both sides must first agree on whether an inverse exists; the values are compared
            // only when both found one.
            EXPECT_EQ(invertible != 0, expect != nullptr) << words << " words, round " << round;
            if (expect != nullptr && invertible != 0) {
                CryptoNumT mine;
                CryptoNumClear(&mine, n);
                memcpy(mine.words, out, (size_t)n * 8);
                EXPECT_TRUE(SameMagnitude(mine, expect)) << words << " words, round " << round;
            }
            // expect is null when there is no inverse, which BN_free accepts.
            BN_free(expect);
            BN_free(bnA);
            BN_free(bnM);
        }
    }
}
