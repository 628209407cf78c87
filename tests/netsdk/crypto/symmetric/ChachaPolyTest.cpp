// ChaCha20-Poly1305 against RFC 8439, Wycheproof and OpenSSL, on every code path.
#include "SymmetricTestUtil.h"

#include "netsdk/crypto/chacha20poly1305.h"
#include "netsdk/crypto/poly1305.h"

#include <openssl/evp.h>

#include <cstring>

using namespace cryptotest;

namespace {

// Encrypts its own copy of data, so the caller's plain text survives for later comparison. Success
// is reported as the text length, not as 0.
Sealed Seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, Bytes data) {
    CryptoChachaT state;
    EXPECT_EQ(CryptoChachaInit(&state, key.data(), static_cast<int32_t>(key.size())), 0);
    Bytes tag(16);
    EXPECT_EQ(CryptoChachaEncrypt(&state, data.data(), static_cast<int32_t>(data.size()), nonce.data(),
                                  static_cast<int32_t>(nonce.size()), aad.data(),
                                  static_cast<int32_t>(aad.size()), tag.data(), 16),
              static_cast<int32_t>(data.size()));
    return {data, tag};
}

// Decrypts in place through the reference, so the caller sees what happened to the buffer on
// failure as well. Returns the text length, or -1 when refused; the set-up is expected to succeed,
// so only sealed-data problems should give -1.
int32_t Open(const Bytes& key, const Bytes& nonce, const Bytes& aad, Bytes& data, const Bytes& tag) {
    CryptoChachaT state;
    EXPECT_EQ(CryptoChachaInit(&state, key.data(), static_cast<int32_t>(key.size())), 0);
    return CryptoChachaDecrypt(&state, data.data(), static_cast<int32_t>(data.size()), nonce.data(),
                               static_cast<int32_t>(nonce.size()), aad.data(),
                               static_cast<int32_t>(aad.size()), tag.data(),
                               static_cast<int32_t>(tag.size()));
}

// 114 bytes, that is one full 64-byte ChaCha20 block and 50 bytes of a second, so the vectors also
// cover a partial block.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";

} // namespace

TEST(CryptoChacha, Rfc8439Vectors) {
    const Bytes key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = Hex("070000004041424344454647");
    const Bytes aad = Hex("50515253c0c1c2c3c4c5c6c7");
    const std::string cipher =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69d"
        "a92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759"
        "45585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116";
    const std::string tag = "1ae10b594f09e26a7e902ecbd0600691";
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        // section 2.8.2: 12 bytes of additional data and 114 bytes of text, neither a multiple of 16
        Sealed sealed = Seal(key, nonce, aad, Ascii(kSunscreen));
        EXPECT_EQ(ToHex(sealed.cipher), cipher);
        EXPECT_EQ(ToHex(sealed.tag), tag);
        Bytes data = Hex(cipher);
        EXPECT_EQ(Open(key, nonce, aad, data, Hex(tag)), 114);
        EXPECT_EQ(data, Ascii(kSunscreen));

        // section 2.4.2: the bare cipher from block counter 1
        CryptoChachaT state;
        const Bytes key242 = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        const Bytes nonce242 = Hex("000000000000004a00000000");
        ASSERT_EQ(CryptoChachaInit(&state, key242.data(), 32), 0);
        // Set-up receives only the key, so the bare cipher needs its counter and nonce written by
        // hand: word 12 is the block counter and words 13 to 15 are the nonce.
        state.words[12] = 1;
        for (int i = 0; i < 3; i++) {
            uint32_t w;
            // Copies the bytes in memory order, which on a little-endian host gives the words
            // ChaCha20 defines. Nonce bytes 4 to 7 are 00 00 00 4a, so word 14 becomes 0x4a000000.
            std::memcpy(&w, nonce242.data() + 4 * i, 4);
            state.words[13 + i] = w;
        }
        Bytes text = Ascii(kSunscreen);
        CryptoChachaXor(&state, text.data(), static_cast<int32_t>(text.size()));
        EXPECT_EQ(ToHex(text),
                  "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dab"
                  "cd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf8"
                  "06818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
        // The partial second block uses up a whole counter value: 1 + 2 = 3.
        EXPECT_EQ(state.words[12], 3u); // two blocks consumed
    }
}

TEST(CryptoChacha, WycheproofVectors) {
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        // The macro declares checked in this scope and leaves the test through FAIL() when the
        // file cannot be read. Its variadic tail is what lets the lambda contain commas.
        CRYPTOTEST_RUN_WYCHEPROOF(checked, "chacha20_poly1305_test.json", [](const WycheproofCase& c) {
            CheckAeadCase(c, CRYPTO_CHACHA_NONCE_SIZE, Open,
                          [](const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& msg) {
                              return Seal(key, nonce, aad, msg);
                          });
        });
        // A file that parses but holds hardly any tests would otherwise pass without checking
        // anything.
        EXPECT_GT(checked, 50);
    }
}

TEST(CryptoChacha, MatchesOpenSslAndRefusesTampering) {
    std::mt19937 rng(8439);
    std::vector<size_t> lengths = InterestingLengths(rng, 6, 20000);
    // Eight blocks are 512 bytes and sixteen are 1024. So 1536 is one stride of each, 1600 adds a
    // single block, 2560 is two large strides and a small one, and 16385 leaves one byte after
    // sixteen large strides.
    for (size_t extra : {1536, 1600, 2560, 16384, 16385}) {
        lengths.push_back(extra); // across the 8- and 16-block vector strides
    }
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        for (size_t length : lengths) {
            SCOPED_TRACE("length " + std::to_string(length));
            Bytes key = RandomBytes(rng, 32), nonce = RandomBytes(rng, 12);
            // About a third of the runs have no additional data at all; the others draw 0 to 299
            // bytes.
            Bytes aad = RandomBytes(rng, rng() % 3 == 0 ? 0 : rng() % 300);
            Bytes plain = RandomBytes(rng, length);
            Sealed expected = OpenSslSeal(EVP_chacha20_poly1305(), key, nonce, aad, plain);
            Sealed sealed = Seal(key, nonce, aad, plain);
            ASSERT_EQ(sealed.cipher, expected.cipher);
            ASSERT_EQ(sealed.tag, expected.tag);

            // Open overwrites its buffer, so it gets a copy and sealed.cipher stays intact for the
            // tampering step.
            Bytes data = sealed.cipher;
            ASSERT_EQ(Open(key, nonce, aad, data, sealed.tag), static_cast<int32_t>(length));
            EXPECT_EQ(data, plain);

            Bytes tag = sealed.tag;
            data = sealed.cipher;
            // Flips exactly one bit, in the cipher text or in the tag. Empty text has no byte to
            // change, so the tag is altered then.
            if (!data.empty() && rng() % 2 == 0) {
                data[rng() % data.size()] ^= 0x04;
            } else {
                tag[rng() % 16] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            EXPECT_EQ(Open(key, nonce, aad, data, tag), -1);
            // After a tag mismatch the buffer must hold zeros, so a caller that ignores the -1
            // still gets no unauthenticated text.
            EXPECT_EQ(data, Bytes(length, 0));
        }
    }
}

TEST(CryptoChacha, KeysNoncesAndTagLengths) {
    std::mt19937 rng(12);
    // a 16-byte key uses the short constant and the key twice
    Bytes key16 = RandomBytes(rng, 16);
    CryptoChachaT state;
    ASSERT_EQ(CryptoChachaInit(&state, key16.data(), 16), 0);
    // The constant fills words 0 to 3 and the key words 4 to 11, so a 16-byte key has to appear at
    // word 4 and again at word 8.
    EXPECT_EQ(std::memcmp(state.words, "expand 16-byte k", 16), 0);
    EXPECT_EQ(std::memcmp(&state.words[4], key16.data(), 16), 0);
    EXPECT_EQ(std::memcmp(&state.words[8], key16.data(), 16), 0);
    Bytes key32 = RandomBytes(rng, 32);
    ASSERT_EQ(CryptoChachaInit(&state, key32.data(), 32), 0);
    EXPECT_EQ(std::memcmp(state.words, "expand 32-byte k", 16), 0);
    EXPECT_EQ(std::memcmp(&state.words[4], key32.data(), 32), 0);

    // too short a key leaves a record that refuses to work
    EXPECT_EQ(CryptoChachaInit(&state, key16.data(), 8), -1);
    Bytes nonce = RandomBytes(rng, 12), aad = RandomBytes(rng, 5), plain = RandomBytes(rng, 40);
    Bytes data = plain, tag(16);
    // The record held a working 32-byte key just before the refused set-up, so this also shows
    // that a failed set-up does not leave the earlier key usable.
    EXPECT_EQ(CryptoChachaEncrypt(&state, data.data(), 40, nonce.data(), 12, aad.data(), 5, tag.data(), 16),
              -1);
    EXPECT_EQ(data, plain);

    // nonces other than 12 bytes and tag lengths outside 4..16 are refused before anything is touched
    ASSERT_EQ(CryptoChachaInit(&state, key32.data(), 32), 0);
    EXPECT_EQ(CryptoChachaEncrypt(&state, data.data(), 40, nonce.data(), 8, aad.data(), 5, tag.data(), 16),
              -1);
    EXPECT_EQ(data, plain);
    Sealed sealed = Seal(key32, nonce, aad, plain);
    data = sealed.cipher;
    // A tag of length 0 would compare no bytes and accept any text, so it must be refused
    // outright.
    EXPECT_EQ(
        CryptoChachaDecrypt(&state, data.data(), 40, nonce.data(), 12, aad.data(), 5, sealed.tag.data(), 0),
        -1);
    // sealed.tag holds 16 bytes, so the length has to be refused before a 17th is read.
    EXPECT_EQ(
        CryptoChachaDecrypt(&state, data.data(), 40, nonce.data(), 12, aad.data(), 5, sealed.tag.data(), 17),
        -1);
    // Refused arguments leave the cipher text in place, unlike a tag mismatch, which zeroes it.
    // The next call depends on this, since it decrypts the same buffer.
    EXPECT_EQ(data, sealed.cipher);
    // A shortened tag is checked against the first 12 bytes of the full one. Success here also
    // shows that the refused calls did not spoil the keyed record.
    EXPECT_EQ(
        CryptoChachaDecrypt(&state, data.data(), 40, nonce.data(), 12, aad.data(), 5, sealed.tag.data(), 12),
        40);
    EXPECT_EQ(data, plain);

    // no text but additional data still authenticates
    Sealed aadOnly = Seal(key32, nonce, aad, {});
    EXPECT_EQ(aadOnly.tag, OpenSslSeal(EVP_chacha20_poly1305(), key32, nonce, aad, {}).tag);
    Bytes none;
    EXPECT_EQ(Open(key32, nonce, aad, none, aadOnly.tag), 0);
    aadOnly.tag[0] ^= 1;
    EXPECT_EQ(Open(key32, nonce, aad, none, aadOnly.tag), -1);
}

TEST(CryptoChacha, BlockCounterCarriesAcrossVectorStrides) {
    // the key stream from a counter just below 2^32 carries into word 13 the same way on every path
    Bytes key = Bytes(32, 0x42);
    Bytes reference;
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        CryptoChachaT state;
        ASSERT_EQ(CryptoChachaInit(&state, key.data(), 32), 0);
        // This is 2^32 - 7, so seven blocks use up the low word and the eighth starts at 0. The
        // carry thus falls inside the first group of eight blocks.
        state.words[12] = 0xfffffff9u;
        state.words[13] = 5;
        // XOR over zeros leaves the key stream itself. 40 blocks are two strides of 16 and one of
        // 8.
        Bytes stream(64 * 40, 0);
        CryptoChachaXor(&state, stream.data(), static_cast<int32_t>(stream.size()));
        // The unsigned sum wraps as the counter does: 2^32 - 7 + 40 becomes 33, and the single
        // carry turns word 13 from 5 into 6.
        EXPECT_EQ(state.words[12], 0xfffffff9u + 40u);
        EXPECT_EQ(state.words[13], 6u);
        // The first path supplies the reference and later ones are compared with it, so this
        // proves agreement between paths rather than a known value.
        if (reference.empty()) {
            reference = stream;
        } else {
            EXPECT_EQ(stream, reference);
        }
        // block by block through the portable code gives the same stream
        CryptoCpuSetMask(0);
        // The long run moved the counter on to 33, so the record is set up again to start from the
        // same point.
        CryptoChachaInit(&state, key.data(), 32);
        state.words[12] = 0xfffffff9u;
        state.words[13] = 5;
        Bytes single(64 * 40, 0);
        for (int i = 0; i < 40; i++) {
            // Continues from the counter the previous call left. Exactly 64 bytes a time matters,
            // since a partial block would use up a counter value and lose the rest of its key
            // stream.
            CryptoChachaXor(&state, single.data() + 64 * i, 64);
        }
        EXPECT_EQ(single, reference);
    }
}

namespace {

// Poly1305 of the AEAD layout through OpenSSL's own MAC.
Bytes OpenSslPoly1305(const Bytes& key, const Bytes& aad, const Bytes& data) {
    Bytes message = aad;
    // Rounds up to a multiple of 16 with zeros: 5 bytes become 16, while 0 or 16 stay as they are.
    // Additional data and text are padded separately, so the text starts on a block boundary.
    message.resize((message.size() + 15) / 16 * 16, 0);
    message.insert(message.end(), data.begin(), data.end());
    message.resize((message.size() + 15) / 16 * 16, 0);
    // The closing block holds the two lengths before padding, additional data first, each as 8
    // little-endian bytes; 300 is written as 2c 01 and six zeros.
    for (uint64_t length : {uint64_t(aad.size()), uint64_t(data.size())}) {
        for (int i = 0; i < 8; i++) {
            message.push_back(static_cast<uint8_t>(length >> (8 * i)));
        }
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    Bytes tag(16);
    size_t length = 0;
    EVP_MAC_init(ctx, key.data(), key.size(), nullptr);
    EVP_MAC_update(ctx, message.data(), message.size());
    EVP_MAC_final(ctx, tag.data(), &length, tag.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return tag;
}

} // namespace

TEST(CryptoChacha, Poly1305ExtremeValuesOnEveryPath) {
    // all-ones keys and messages push every limb and carry to its largest value
    std::mt19937 rng(1305);
    // The first half of a Poly1305 key is the multiplier r and the second half is s, added at the
    // end. With s at zero, the tag is the reduced sum's low 128 bits, not masked by a final
    // addition.
    Bytes rMaxOnly(32, 0x00);
    std::fill(rMaxOnly.begin(), rMaxOnly.begin() + 16, 0xff);
    const Bytes keys[] = {Bytes(32, 0xff), Bytes(32, 0x00), rMaxOnly, RandomBytes(rng, 32)};
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        for (const Bytes& key : keys) {
            // The lengths lie on and around multiples of 16 and 256 bytes, and 0 checks a message
            // made only of the length block.
            for (size_t length : {0, 16, 255, 256, 257, 320, 1024, 1040, 4100}) {
                for (uint8_t fill : {0x00, 0xff}) {
                    SCOPED_TRACE("length " + std::to_string(length) + " fill " + std::to_string(fill));
                    Bytes data(length, fill);
                    // Ties the additional data to the text length, mostly off a 16-byte boundary
                    // so that padding is needed: 255 gives 33 bytes and 1040 gives 4. Length 0
                    // leaves both empty.
                    Bytes aad(length % 37, fill);
                    uint8_t tag[16];
                    CryptoPoly1305Calc(tag, key.data(), aad.data(), static_cast<int32_t>(aad.size()),
                                       data.data(), static_cast<int32_t>(data.size()));
                    EXPECT_EQ(Bytes(tag, tag + 16), OpenSslPoly1305(key, aad, data));
                }
            }
        }
    }
}
