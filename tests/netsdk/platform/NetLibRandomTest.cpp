/*
 * Checks the RC4 stream cipher, the string unscrambler, the system random source and the bounded
 * generator. The cipher is held to a published vector first, and the warm-up test then compares
 * the cipher with itself. The system source is used between its init and shutdown calls, and its
 * output can be judged only by loose statistics.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "netsdk/platform/cryptrand.h"
#include "netsdk/platform/netlib.h"

TEST(CryptoArc4, Rfc6229FirstVector) {
    // RFC 6229, key 0x0102030405 (40 bits): keystream offsets 0 and 16
    const uint8_t key[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    const uint8_t expected[32] = {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52,
                                  0x4a, 0x0a, 0x11, 0x18, 0xa8, 0x69, 0x82, 0x94, 0x4f, 0x18, 0xfc,
                                  0x82, 0xd5, 0x89, 0xc4, 0x03, 0xa4, 0x7a, 0x0d, 0x09, 0x19};
    CryptoArc4T arc4;
    CryptoArc4Init(&arc4, key, sizeof(key), 0);
    // The cipher XORs into the buffer, so zero input leaves the bare keystream to compare.
    uint8_t buffer[32] = {};
    // in two pieces: the indices carry over between calls
    CryptoArc4Apply(&arc4, buffer, 7);
    CryptoArc4Apply(&arc4, buffer + 7, 25);
    EXPECT_EQ(memcmp(buffer, expected, sizeof(expected)), 0);
}

TEST(CryptoArc4, WarmUpDropsKeystream) {
    const uint8_t key[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    CryptoArc4T plain, warmed;
    CryptoArc4Init(&plain, key, sizeof(key), 0);
    // 768 bytes are three rounds of 256, matching the warm-up count of 3 given below; both ciphers
    // then stand at keystream offset 768.
    uint8_t skipped[768] = {};
    CryptoArc4Apply(&plain, skipped, sizeof(skipped));
    uint8_t a[16] = {}, b[16] = {};
    CryptoArc4Apply(&plain, a, sizeof(a));
    CryptoArc4Init(&warmed, key, sizeof(key), 3);
    CryptoArc4Apply(&warmed, b, sizeof(b));
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    // no key leaves the identity permutation
    CryptoArc4T identity;
    CryptoArc4Init(&identity, key, 0, 0);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(identity.state[i], i);
    }
}

TEST(NetLibUnscramble, IsItsOwnInverse) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        // Runs from 1 up to 31 * 7 + 1 = 218, so each key byte is nonzero and fits without
        // wrapping.
        key[i] = (uint8_t)(i * 7 + 1);
    }
    uint8_t stored[64] = "https://certs.example.invalid/%d/ca";
    uint8_t copy[64];
    memcpy(copy, stored, sizeof(copy));
    EXPECT_EQ(NetLibStringUnscramble(copy, sizeof(copy), key, sizeof(key)), 0);
    // Without this check a function that did nothing would pass as its own inverse.
    EXPECT_NE(memcmp(copy, stored, sizeof(copy)), 0);
    NetLibStringUnscramble(copy, sizeof(copy), key, sizeof(key));
    EXPECT_EQ(memcmp(copy, stored, sizeof(copy)), 0);
}

TEST(CryptoRand, SystemSourceFillsAndVaries) {
    ASSERT_EQ(CryptoRandInit(), 0);
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_EQ(CryptoRandGet(a, sizeof(a)), 0);
    EXPECT_EQ(CryptoRandGet(b, sizeof(b)), 0);
    // Two honest 32-byte draws match with a chance of 1 in 2^256, so a failure means that the
    // source repeats.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    std::set<uint8_t> seen(a, a + sizeof(a));
    // A deliberately low bar: 32 random bytes normally hold about 30 distinct values, so this
    // catches constant or barely varying output without failing by chance.
    EXPECT_GT(seen.size(), 8u);
    // Asking for zero bytes succeeds, while a null buffer with a positive length or a negative
    // length gives -1.
    EXPECT_EQ(CryptoRandGet(a, 0), 0);
    EXPECT_EQ(CryptoRandGet(nullptr, 4), -1);
    EXPECT_EQ(CryptoRandGet(a, -1), -1);
    CryptoRandShutdown();
}

TEST(NetLibRandom, ZeroBoundAndRange) {
    EXPECT_EQ(NetLibRandom(0), 0u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_LT(NetLibRandom(10), 10u);
    }
}
