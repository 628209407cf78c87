/*
 * Checks the crypto helpers against published digests, fixed hash values and the openssl command
 * line. Digests come in two forms: `sha256` returns hex text, while `hmacSha256` returns 32 raw
 * bytes that `toHex` converts for comparison. The decryption test encrypts a file with the
 * external command, so a mistake shared by an encrypting and a decrypting helper could not hide,
 * and it needs `openssl` on the path.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/crypto/Crypto.h"
#include "support/CommandOutput.h"

namespace {

using vyx::foundation::ByteString;

ByteString bytes(const std::string& s) {
    return ByteString(s.begin(), s.end());
}

std::string toHex(const std::string& raw) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would give a negative table index. The byte 0xb0 becomes
    // "b0": 0xb0 >> 4 is 11 and 0xb0 & 15 is 0.
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

TEST(CryptoHelpers, Sha256KnownDigests) {
    EXPECT_EQ(vyx::foundation::sha256(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(vyx::foundation::sha256("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoHelpers, HmacSha256MatchesRfc4231AndEmptyKey) {
    const std::string key(20, '\x0b');
    EXPECT_EQ(toHex(vyx::foundation::hmacSha256("Hi There", key)),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // An empty key is legal for HMAC and must still give a full digest, not an empty result.
    EXPECT_EQ(vyx::foundation::hmacSha256("data", "").size(), 32u);
}

TEST(CryptoHelpers, Fnv1aUsesSignedBytes) {
    EXPECT_EQ(vyx::foundation::fnv1aHash(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(vyx::foundation::fnv1aHash("a"), 0xaf63dc4c8601ec8cull);
    // The byte is sign-extended before the XOR, so 0xC3 enters as 0xFFFFFFFFFFFFFFC3. Plain FNV-1a
    // with unsigned bytes gives another value here, while ASCII input such as "a" hashes the same
    // either way.
    EXPECT_EQ(vyx::foundation::fnv1aHash("\xC3"), 0x509c4db379fe5ad2ull);
}

TEST(CryptoHelpers, RandomBytes) {
    EXPECT_TRUE(vyx::foundation::cryptographicRand(0).empty());
    const ByteString a = vyx::foundation::cryptographicRand(32);
    const ByteString b = vyx::foundation::cryptographicRand(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal results of 32 random bytes are practically impossible, so equality would mean a
    // constant or reseeded source.
    EXPECT_NE(a, b);
}

// Encrypts with the openssl command line and decrypts here.
TEST(CryptoHelpers, Aes256CbcDecryptAgreesWithOpensslCommand) {
    // A writable array, since `mkdtemp` replaces the X characters in place.
    char dir[] = "/tmp/vyxcryptoXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string plainPath = std::string(dir) + "/plain";
    const std::string cipherPath = std::string(dir) + "/cipher";
    const std::string keyHex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
    const std::string ivHex = "000102030405060708090a0b0c0d0e0f";
    const std::string plain = "bundle contents that span more than one block of sixteen bytes";
    { std::ofstream(plainPath, std::ios::binary) << plain; }
    // Error output is merged into the captured text, so comparing it with "" also catches a failed
    // or missing command.
    const std::string cmd = "openssl enc -aes-256-cbc -K " + keyHex + " -iv " + ivHex + " -in " + plainPath +
                            " -out " + cipherPath + " 2>&1";
    ASSERT_EQ(vyx::test::commandOutput(cmd), "");
    std::ifstream in(cipherPath, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const ByteString cipher((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto fromHex = [](const std::string& hex) {
        ByteString out;
        // Reads two digits per byte, so "0f" gives 15; an odd last digit would be skipped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return out;
    };
    bool ok = false;
    const ByteString out = vyx::foundation::aes256CbcDecrypt(cipher, fromHex(keyHex), fromHex(ivHex), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);

    // Wrong key: the padding check fails, every block but the last comes back, and ok says so.
    ByteString wrongKey = fromHex(keyHex);
    wrongKey[0] ^= 1;
    const ByteString bad = vyx::foundation::aes256CbcDecrypt(cipher, wrongKey, fromHex(ivHex), &ok);
    EXPECT_FALSE(ok);
    // The 62 bytes of text are padded to 64, so 48 come back: the last block is withheld because
    // its padding did not check out.
    EXPECT_EQ(bad.size(), cipher.size() - 16);

    // Bad key or IV sizes never read past them.
    EXPECT_TRUE(vyx::foundation::aes256CbcDecrypt(cipher, bytes("short"), fromHex(ivHex), &ok).empty());
    EXPECT_FALSE(ok);
    std::remove(plainPath.c_str());
    std::remove(cipherPath.c_str());
    rmdir(dir);
}

} // namespace
