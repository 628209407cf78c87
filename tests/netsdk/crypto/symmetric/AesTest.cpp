// AES block cipher and CBC mode against FIPS 197, SP 800-38A and OpenSSL, on every code path.
#include "SymmetricTestUtil.h"

#include "netsdk/crypto/aes.h"

#include <openssl/evp.h>

#include <cstring>

using namespace cryptotest;

namespace {

// Works on its own copy of data and a fresh state, so each call starts chaining from iv. EXPECT_EQ
// is used because ASSERT_EQ cannot return from a function that has a result.
Bytes Cbc(const Bytes& key, const Bytes& iv, Bytes data, int direction) {
    CryptoAesT state;
    EXPECT_EQ(CryptoAesInit(&state, key.data(), static_cast<int32_t>(key.size()), direction, iv.data()), 0);
    if (direction == CRYPTO_AES_ENCRYPT) {
        CryptoAesEncryptCbc(&state, data.data(), static_cast<int32_t>(data.size()));
    } else {
        CryptoAesDecryptCbc(&state, data.data(), static_cast<int32_t>(data.size()));
    }
    return data;
}

// Any key size other than 16 selects AES-256, so callers must pass 16 or 32 bytes.
Bytes OpenSslCbc(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
    return OpenSslBlocks(key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), key, iv, data, encrypt);
}

} // namespace

TEST(CryptoAes, Fips197AndSp80038aVectors) {
    struct Vector {
        std::string key, iv, plain, cipher;
    };
    const Vector vectors[] = {
        // FIPS 197 appendix C.1 and C.3 (one block, zero chaining value)
        {"000102030405060708090a0b0c0d0e0f", std::string(32, '0'), "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", std::string(32, '0'),
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        // SP 800-38A F.2.1 and F.2.5
        {"2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69"
         "f2445df4f9b1"
         "7ad2b417be66c3710",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff"
         "1caa1681fac0"
         "9120eca307586e1a7"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69"
         "f2445df4f9b1"
         "7ad2b417be66c3710",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2e"
         "b05e2c39be9f"
         "cda6c19078c6a9d1b"},
    };
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        for (const Vector& v : vectors) {
            SCOPED_TRACE(v.cipher);
            EXPECT_EQ(ToHex(Cbc(Hex(v.key), Hex(v.iv), Hex(v.plain), CRYPTO_AES_ENCRYPT)), v.cipher);
            EXPECT_EQ(ToHex(Cbc(Hex(v.key), Hex(v.iv), Hex(v.cipher), CRYPTO_AES_DECRYPT)), v.plain);
        }
        CryptoAesKeyScheduleT schedule;
        Bytes key = Hex(vectors[0].key);
        ASSERT_EQ(CryptoAesExpandKey(&schedule, key.data(), 16, CRYPTO_AES_ENCRYPT), 0);
        // AES uses key words + 6 rounds, so the 16-byte key gives 4 + 6 = 10.
        EXPECT_EQ(schedule.rounds, 10);
        EXPECT_EQ(schedule.keyWords, 4);
        // Each round key takes 4 words, so the one for round 10 starts at 4 * 10 = 40. The
        // expected value has the first key byte, 0x13, at the high end of the word.
        EXPECT_EQ(schedule.words[40],
                  0x13111d7fu); // first word of the last round key of the FIPS 197 key expansion of this key
        uint8_t block[16];
        Bytes plain = Hex(vectors[0].plain);
        std::memcpy(block, plain.data(), 16);
        // Input and output are the same buffer, so the block function must cope with full overlap.
        // The CBC result of vector 0 serves as the expected value because XOR with a zero chaining
        // value leaves the block unchanged.
        CryptoAesEncryptBlock(&schedule, block, block);
        EXPECT_EQ(ToHex(block, 16), vectors[0].cipher);
    }
}

TEST(CryptoAes, CbcMatchesOpenSslAcrossSplitCalls) {
    std::mt19937 rng(2024);
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        for (size_t keySize : {16, 32}) {
            // The counts sit on and beside multiples of 8 blocks, so both full groups and
            // leftovers occur; 17 is two groups of 8 and one single block.
            for (size_t blocks : {1, 2, 7, 8, 9, 16, 17, 100}) {
                SCOPED_TRACE("key " + std::to_string(keySize) + " blocks " + std::to_string(blocks));
                Bytes key = RandomBytes(rng, keySize);
                Bytes iv = RandomBytes(rng, 16);
                Bytes plain = RandomBytes(rng, 16 * blocks);
                Bytes expected = OpenSslCbc(key, iv, plain, true);
                // Stops the test on a mismatch, since the decryption and split checks below rely
                // on the same expected bytes.
                ASSERT_EQ(Cbc(key, iv, plain, CRYPTO_AES_ENCRYPT), expected);
                EXPECT_EQ(Cbc(key, iv, expected, CRYPTO_AES_DECRYPT), plain);

                // the chaining value carries over between calls split at any block
                size_t cut = 16 * (rng() % (blocks + 1));
                for (int direction : {CRYPTO_AES_ENCRYPT, CRYPTO_AES_DECRYPT}) {
                    Bytes data = direction == CRYPTO_AES_ENCRYPT ? plain : expected;
                    CryptoAesT state;
                    CryptoAesInit(&state, key.data(), static_cast<int32_t>(keySize), direction, iv.data());
                    auto run = direction == CRYPTO_AES_ENCRYPT ? CryptoAesEncryptCbc : CryptoAesDecryptCbc;
                    // cut can be 0 or the whole length, so either call may receive no data and
                    // must then leave the chaining value alone. With 2 blocks it is 0, 16 or 32.
                    run(&state, data.data(), static_cast<int32_t>(cut));
                    // Uses the same state as the first call, which has to hold the last cipher
                    // block seen. Starting again from iv would garble the first block after the
                    // cut.
                    run(&state, data.data() + cut, static_cast<int32_t>(data.size() - cut));
                    EXPECT_EQ(data, direction == CRYPTO_AES_ENCRYPT ? expected : plain);
                }
            }
        }
    }
}

TEST(CryptoAes, PartialBlocksAndBadKeys) {
    std::mt19937 rng(3);
    Bytes key = RandomBytes(rng, 16);
    Bytes iv = RandomBytes(rng, 16);
    Bytes data = RandomBytes(rng, 40);
    // 40 bytes are two whole blocks and 8 left over. The first 32 must match OpenSSL, and the last
    // 8 must come back exactly as they went in, neither padded nor encrypted.
    Bytes out = Cbc(key, iv, data, CRYPTO_AES_ENCRYPT);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32),
              OpenSslCbc(key, iv, Bytes(data.begin(), data.begin() + 32), true));
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(data.begin() + 32, data.end()));

    Bytes shortData = RandomBytes(rng, 15);
    EXPECT_EQ(Cbc(key, iv, shortData, CRYPTO_AES_ENCRYPT), shortData);

    // 24 bytes is a valid AES key length by the standard, but this implementation takes only 16
    // and 32, so it belongs with the refused ones. The 64-byte buffer covers every length tried.
    for (int32_t badLength : {0, 15, 24, 33}) {
        CryptoAesT state;
        Bytes badKey(64, 1);
        EXPECT_EQ(CryptoAesInit(&state, badKey.data(), badLength, CRYPTO_AES_ENCRYPT, iv.data()), -1);
        // Zero rounds marks a record without a key; the encryption below must then write zeros
        // over both blocks.
        EXPECT_EQ(state.schedule.rounds, 0);
        // an unkeyed record never passes plain text through
        Bytes block = RandomBytes(rng, 32);
        CryptoAesEncryptCbc(&state, block.data(), 32);
        EXPECT_EQ(block, Bytes(32, 0));
    }
}
