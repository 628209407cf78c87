// AES-GCM against the published GCM test cases, Wycheproof and OpenSSL, on every code path.
#include "SymmetricTestUtil.h"

#include "netsdk/crypto/gcm.h"

#include <openssl/evp.h>

using namespace cryptotest;

namespace {

// Checks in-place AES-GCM against fixed vectors, the Wycheproof set and OpenSSL. Seal and Open
// each set up a fresh record, so tests built on them cover key setup and one message together,
// while tests that call CryptoGcmEncrypt directly reuse a record or carry it to another code path.
// PathScope selects a path by setting the CPU mask and puts the full mask back when it ends.
// CodePaths resets that mask too, so it is called before a scope opens. A successful call returns
// the number of data bytes, and a refused one returns a negative code.
Sealed Seal(const Bytes& key, const Bytes& iv, const Bytes& aad, Bytes data, int32_t tagLength = 16) {
    CryptoGcmT state;
    EXPECT_EQ(CryptoGcmInit(&state, key.data(), static_cast<int32_t>(key.size())), 0);
    Bytes tag(static_cast<size_t>(tagLength));
    // data is a by-value parameter, so encrypting in place changes only this copy and the caller
    // can still compare with its plain text.
    int32_t rc = CryptoGcmEncrypt(&state, data.data(), static_cast<int32_t>(data.size()), iv.data(),
                                  static_cast<int32_t>(iv.size()), aad.data(),
                                  static_cast<int32_t>(aad.size()), tag.data(), tagLength);
    // The count covers the data alone, not the tag: 48 bytes sealed with a 16-byte tag return 48.
    EXPECT_EQ(rc, static_cast<int32_t>(data.size()));
    return {data, tag};
}

// Decrypts the caller's buffer in place. The result is passed back unchecked because some tests
// expect a refusal, and the tag length given to the call is simply tag.size().
int32_t Open(const Bytes& key, const Bytes& iv, const Bytes& aad, Bytes& data, const Bytes& tag) {
    CryptoGcmT state;
    EXPECT_EQ(CryptoGcmInit(&state, key.data(), static_cast<int32_t>(key.size())), 0);
    return CryptoGcmDecrypt(&state, data.data(), static_cast<int32_t>(data.size()), iv.data(),
                            static_cast<int32_t>(iv.size()), aad.data(), static_cast<int32_t>(aad.size()),
                            tag.data(), static_cast<int32_t>(tag.size()));
}

// Picks the reference cipher by key length. Anything but 16 bytes is taken as AES-256, so callers
// must pass 16 or 32 bytes.
const EVP_CIPHER* Gcm(const Bytes& key) {
    return key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

} // namespace

TEST(CryptoGcm, PublishedTestCases) {
    struct Vector {
        std::string key, iv, plain, aad, cipher, tag;
    };
    // 60 bytes, so the last 16-byte block holds only 12. Rows that append 1aafd255 have 64 bytes,
    // exactly four blocks, which covers both a partial and a full last block.
    const std::string p4 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
        "25b16aedf5aa0de657ba637b39";
    // 20 bytes: one full 16-byte block and 4 bytes that GCM pads with zeros before hashing.
    const std::string a4 = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
    // All fields are hex, two digits a byte: 32 digits make a 16-byte key or block, 24 a 12-byte
    // IV and 64 a 32-byte key.
    const Vector vectors[] = {
        // test cases 1 to 4 (AES-128) and 13 to 16 (AES-256)
        {std::string(32, '0'), std::string(24, '0'), "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
        {std::string(32, '0'), std::string(24, '0'), std::string(32, '0'), "",
         "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
        {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p4 + "1aafd255", "",
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba"
         "30b396a0aac"
         "973d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p4, a4,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba"
         "30b396a0aac"
         "973d58e091",
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         p4 + "1aafd255", "",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f"
         "61e6393ba7a"
         "0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p4,
         a4,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f"
         "61e6393ba7a"
         "0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        for (const Vector& v : vectors) {
            SCOPED_TRACE(v.tag);
            Sealed sealed = Seal(Hex(v.key), Hex(v.iv), Hex(v.aad), Hex(v.plain));
            EXPECT_EQ(ToHex(sealed.cipher), v.cipher);
            EXPECT_EQ(ToHex(sealed.tag), v.tag);
            // Opening starts from the published cipher text and not from sealed.cipher, so the two
            // directions are checked independently.
            Bytes data = Hex(v.cipher);
            // Open overwrites the bytes but never resizes the vector, so data.size() is the same
            // whichever argument is evaluated first.
            EXPECT_EQ(Open(Hex(v.key), Hex(v.iv), Hex(v.aad), data, Hex(v.tag)),
                      static_cast<int32_t>(data.size()));
            EXPECT_EQ(ToHex(data), v.plain);
        }
    }
}

TEST(CryptoGcm, WycheproofVectors) {
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        CRYPTOTEST_RUN_WYCHEPROOF(checked, "aes_gcm_test.json", [](const WycheproofCase& c) {
            int keySize = c.group["keySize"].get<int>();
            // keySize is in bits. Other sizes are skipped because CryptoGcmInit refuses a 24-byte
            // key, and Seal and Open would report that as a test failure.
            if (keySize != 128 && keySize != 256) {
                return;
            }
            // Seal is wrapped in a lambda because its default tag length is lost when a function
            // is passed as a pointer, and CheckAeadCase calls seal with four arguments.
            CheckAeadCase(c, CRYPTO_GCM_IV_SIZE, Open,
                          [](const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& msg) {
                              return Seal(key, iv, aad, msg);
                          });
        });
        // A floor, so that a run which finds few or no cases fails instead of passing empty.
        EXPECT_GT(checked, 50);
    }
}

TEST(CryptoGcm, MatchesOpenSslAndRefusesTampering) {
    // The fixed seed repeats the same keys, lengths and flipped bits on each run with the same set
    // of code paths, so a failure can be reproduced.
    std::mt19937 rng(4242);
    // 32 fixed lengths up to 4096, then 6 random ones below 20000.
    const std::vector<size_t> lengths = InterestingLengths(rng, 6, 20000);
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        for (size_t keySize : {16, 32}) {
            for (size_t length : lengths) {
                SCOPED_TRACE("key " + std::to_string(keySize) + " length " + std::to_string(length));
                Bytes key = RandomBytes(rng, keySize), iv = RandomBytes(rng, 12);
                // About a third of the cases get no additional data; the others get 0 to 299
                // bytes.
                Bytes aad = RandomBytes(rng, rng() % 3 == 0 ? 0 : rng() % 300);
                Bytes plain = RandomBytes(rng, length);
                Sealed expected = OpenSslSeal(Gcm(key), key, iv, aad, plain);
                Sealed sealed = Seal(key, iv, aad, plain);
                ASSERT_EQ(sealed.cipher, expected.cipher);
                ASSERT_EQ(sealed.tag, expected.tag);

                Bytes data = sealed.cipher;
                ASSERT_EQ(Open(key, iv, aad, data, sealed.tag), static_cast<int32_t>(length));
                EXPECT_EQ(data, plain);

                // one flipped bit anywhere (tag, cipher text or additional data) is refused and leaves zeros
                Bytes tag = sealed.tag;
                // The first Open turned data into plain text, so the cipher text is copied again
                // before it is tampered with.
                data = sealed.cipher;
                Bytes badAad = aad;
                size_t where = rng() % 3;
                // A flip needs a byte to land on, so an empty cipher text or empty additional data
                // falls back to the tag. This also keeps the remainders by data.size() and
                // badAad.size() below from dividing by zero. With length 0 and where equal to 1,
                // the tag is changed.
                if (where == 0 || (where == 1 && data.empty()) || (where == 2 && badAad.empty())) {
                    tag[rng() % 16] ^= static_cast<uint8_t>(1u << (rng() % 8));
                } else if (where == 1) {
                    data[rng() % data.size()] ^= 0x01;
                } else {
                    badAad[rng() % badAad.size()] ^= 0x80;
                }
                EXPECT_EQ(Open(key, iv, badAad, data, tag), -1);
                EXPECT_EQ(data, Bytes(length, 0));
            }
        }
    }
}

TEST(CryptoGcm, OneStateManyMessagesAndLimits) {
    std::mt19937 rng(8);
    Bytes key = RandomBytes(rng, 16);
    CryptoGcmT state;
    ASSERT_EQ(CryptoGcmInit(&state, key.data(), 16), 0);
    // One record serves five messages with different IVs, so nothing left over from one message
    // may affect the next. Lengths 100 to 104 all end in a partial block; 100 is 6 * 16 + 4.
    for (int i = 0; i < 5; i++) {
        Bytes iv = RandomBytes(rng, 12), aad = RandomBytes(rng, 13), plain = RandomBytes(rng, 100 + i);
        Bytes data = plain, tag(16);
        ASSERT_EQ(CryptoGcmEncrypt(&state, data.data(), static_cast<int32_t>(data.size()), iv.data(), 12,
                                   aad.data(), 13, tag.data(), 16),
                  static_cast<int32_t>(data.size()));
        Sealed expected = OpenSslSeal(Gcm(key), key, iv, aad, plain);
        EXPECT_EQ(data, expected.cipher);
        EXPECT_EQ(tag, expected.tag);
    }

    Bytes iv = RandomBytes(rng, 13), aad = RandomBytes(rng, 20), plain = RandomBytes(rng, 48);
    // iv has 13 bytes and tag 17, so the oversized lengths passed below still lie within real
    // buffers.
    Bytes data = plain, tag(17, 0);
    // 13-byte IV and 17-byte tag fail before any data is touched
    EXPECT_EQ(CryptoGcmEncrypt(&state, data.data(), 48, iv.data(), 13, aad.data(), 20, tag.data(), 16),
              CRYPTO_ERR_FAILED);
    EXPECT_EQ(CryptoGcmEncrypt(&state, data.data(), 48, iv.data(), 12, aad.data(), 20, tag.data(), 17),
              CRYPTO_ERR_FAILED);
    EXPECT_EQ(data, plain);
    EXPECT_EQ(CryptoGcmDecrypt(&state, data.data(), 48, iv.data(), 13, aad.data(), 20, tag.data(), 16), -1);
    EXPECT_EQ(CryptoGcmDecrypt(&state, data.data(), 48, iv.data(), 12, aad.data(), 20, tag.data(), 17), -1);
    EXPECT_EQ(CryptoGcmDecrypt(&state, data.data(), -1, iv.data(), 12, aad.data(), 20, tag.data(), 16), -1);
    // an empty tag would accept anything: refused
    EXPECT_EQ(CryptoGcmDecrypt(&state, data.data(), 48, iv.data(), 12, aad.data(), 20, tag.data(), 0), -1);
    // Refusing a bad length leaves the buffer as it was, whereas a failed tag check in the test
    // above fills it with zeros. Callers can see either state after -1.
    EXPECT_EQ(data, plain);

    // an 8-byte tag is the front of the full tag, and opens with 8 bytes
    Bytes iv12(iv.begin(), iv.begin() + 12);
    Sealed full = Seal(key, iv12, aad, plain);
    Sealed eight = Seal(key, iv12, aad, plain, 8);
    EXPECT_EQ(eight.tag, Bytes(full.tag.begin(), full.tag.begin() + 8));
    data = eight.cipher;
    EXPECT_EQ(Open(key, iv12, aad, data, eight.tag), 48);
    EXPECT_EQ(data, plain);

    // no data but additional data still authenticates
    Sealed aadOnly = Seal(key, iv12, aad, {});
    EXPECT_EQ(aadOnly.tag, OpenSslSeal(Gcm(key), key, iv12, aad, {}).tag);
    Bytes none;
    // Zero is success here, the length of an empty message. Only a negative result means refusal.
    EXPECT_EQ(Open(key, iv12, aad, none, aadOnly.tag), 0);

    // a bad key length leaves a record that refuses to work
    Bytes badKey(24, 7);
    EXPECT_EQ(CryptoGcmInit(&state, badKey.data(), 24), -1);
    data = plain;
    // state held a working key until the failed CryptoGcmInit. If that key survived, this call
    // would encrypt under it instead of failing.
    EXPECT_EQ(CryptoGcmEncrypt(&state, data.data(), 48, iv12.data(), 12, aad.data(), 20, tag.data(), 16),
              CRYPTO_ERR_FAILED);
    EXPECT_EQ(data, plain);
}

TEST(CryptoGcm, RecordsMoveBetweenCodePaths) {
    // a record set up by one code path keeps working on the others (key schedule, tables and powers are
    // shared)
    std::mt19937 rng(31);
    Bytes key = RandomBytes(rng, 32), iv = RandomBytes(rng, 12), aad = RandomBytes(rng, 20);
    // 3000 is 187 * 16 + 8, so both the bulk of the data and a partial last block cross from one
    // path to the other.
    Bytes plain = RandomBytes(rng, 3000);
    Sealed expected = OpenSslSeal(Gcm(key), key, iv, aad, plain);
    const std::vector<CodePath> paths = CodePaths();
    for (const CodePath& setup : paths) {
        for (const CodePath& use : paths) {
            CryptoGcmT state;
            // The record must be set up before PathScope opens, or setup and encryption would run
            // on the same path. The scope then replaces this mask and restores the full one at the
            // end of each pass.
            CryptoCpuSetMask(setup.mask);
            ASSERT_EQ(CryptoGcmInit(&state, key.data(), 32), 0);
            PathScope scope(use);
            Bytes data = plain, tag(16);
            CryptoGcmEncrypt(&state, data.data(), static_cast<int32_t>(data.size()), iv.data(), 12,
                             aad.data(), static_cast<int32_t>(aad.size()), tag.data(), 16);
            // The trace from PathScope names only the path in use, so the path that set up the
            // record is added here.
            EXPECT_EQ(data, expected.cipher) << setup.name;
            EXPECT_EQ(tag, expected.tag) << setup.name;
        }
    }
}
