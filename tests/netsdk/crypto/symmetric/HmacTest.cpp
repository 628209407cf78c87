// HMAC against RFC 2202 / RFC 4231, the Wycheproof vectors and OpenSSL's HMAC.
#include "SymmetricTestUtil.h"

#include "netsdk/crypto/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace cryptotest;

namespace {

// Checks HMAC for six digest types against RFC vectors, Wycheproof and OpenSSL, through the
// one-shot CryptoHmacCalc and the list form CryptoHmacCalcList. The Hmac helper asks for 64 bytes
// by default, enough for SHA-512, and cuts the buffer to the real digest size so that results
// compare directly with the expected tags. A smaller outputLength gives a truncated tag. The
// helper expects success, so unknown types are tried on CryptoHmacCalc itself. These tests select
// no code path and run under the CPU mask in force.
Bytes Hmac(CryptoHashTypeE type, const Bytes& key, const Bytes& data, int32_t outputLength = 64) {
    // Bytes the call fails to write keep the 0xee fill and show up in the comparison.
    Bytes out(static_cast<size_t>(outputLength), 0xee);
    int32_t rc = CryptoHmacCalc(out.data(), outputLength, data.data(), static_cast<int32_t>(data.size()),
                                key.data(), static_cast<int32_t>(key.size()), type);
    EXPECT_EQ(rc, 0);
    int32_t size = CryptoHashGetSize(type);
    // For SHA-1 with the default length, 20 bytes are kept and the 44 behind them are dropped.
    if (outputLength > size) {
        out.resize(static_cast<size_t>(size));
    }
    return out;
}

} // namespace

TEST(CryptoHmac, PublishedVectors) {
    struct Vector {
        CryptoHashTypeE type;
        Bytes key;
        Bytes data;
        std::string tag;
    };
    const Bytes key20(20, 0x0b);
    // 131 bytes exceed both block sizes, 64 and 128, so each SHA-2 type must hash this key first.
    // The 80-byte keys do the same for MD5 and SHA-1, whose block is 64.
    const Bytes key131(131, 0xaa);
    // Four bytes, far less than a block, so HMAC pads the key with zeros.
    const Bytes jefe = Ascii("Jefe");
    const Bytes what = Ascii("what do ya want for nothing?");
    const Bytes hiThere = Ascii("Hi There");
    const Bytes bigKeyMsg = Ascii("Test Using Larger Than Block-Size Key - Hash Key First");
    const Vector vectors[] = {
        // RFC 2202
        {CRYPTO_HASH_MD5, Bytes(16, 0x0b), hiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
        {CRYPTO_HASH_MD5, jefe, what, "750c783e6ab0b503eaa86e310a5db738"},
        {CRYPTO_HASH_MD5, Bytes(80, 0xaa), bigKeyMsg, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {CRYPTO_HASH_SHA1, key20, hiThere, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {CRYPTO_HASH_SHA1, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {CRYPTO_HASH_SHA1, Bytes(80, 0xaa), bigKeyMsg, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        // RFC 4231 test cases 1, 2 and 6
        {CRYPTO_HASH_SHA224, key20, hiThere, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {CRYPTO_HASH_SHA256, key20, hiThere,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {CRYPTO_HASH_SHA384, key20, hiThere,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {CRYPTO_HASH_SHA512, key20, hiThere,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9"
         "d914eeb61f17"
         "02e696c203a126854"},
        {CRYPTO_HASH_SHA224, jefe, what, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {CRYPTO_HASH_SHA256, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {CRYPTO_HASH_SHA384, jefe, what,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {CRYPTO_HASH_SHA512, jefe, what,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcae"
         "ab1a34d4a6b4"
         "b636e070a38bce737"},
        {CRYPTO_HASH_SHA224, key131, bigKeyMsg, "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
        {CRYPTO_HASH_SHA256, key131, bigKeyMsg,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {CRYPTO_HASH_SHA384, key131, bigKeyMsg,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {CRYPTO_HASH_SHA512, key131, bigKeyMsg,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e"
         "64f73f63f0aec"
         "8b915a985d786598"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.tag);
        EXPECT_EQ(ToHex(Hmac(v.type, v.key, v.data)), v.tag);
    }
}

TEST(CryptoHmac, WycheproofVectors) {
    const std::pair<const char*, CryptoHashTypeE> files[] = {{"hmac_sha1_test.json", CRYPTO_HASH_SHA1},
                                                             {"hmac_sha256_test.json", CRYPTO_HASH_SHA256},
                                                             {"hmac_sha384_test.json", CRYPTO_HASH_SHA384},
                                                             {"hmac_sha512_test.json", CRYPTO_HASH_SHA512}};
    for (const auto& [file, type] : files) {
        // A lambda cannot capture a structured binding in C++17, so the type is copied into an
        // ordinary variable.
        const CryptoHashTypeE hashType = type;
        CRYPTOTEST_RUN_WYCHEPROOF(checked, file, [&](const WycheproofCase& c) {
            // tagSize is in bits: a group with 128 asks for a tag truncated to 16 bytes.
            int32_t tagBytes = c.group["tagSize"].get<int32_t>() / 8;
            Bytes tag = Hmac(hashType, c.Field("key"), c.Field("msg"), tagBytes);
            // Compares two truth values, so an invalid case whose tag matches fails just like a
            // valid case whose tag does not.
            EXPECT_EQ(ToHex(tag) == c.Text("tag"), c.result == WycheproofResult::Valid) << c.id;
        });
        // Makes a run that finds too few cases fail instead of passing empty.
        EXPECT_GT(checked, 100);
    }
}

TEST(CryptoHmac, MatchesOpenSslAroundBlockSizes) {
    std::mt19937 rng(77);
    const CryptoHashTypeE types[] = {CRYPTO_HASH_MD5,    CRYPTO_HASH_SHA1,   CRYPTO_HASH_SHA224,
                                     CRYPTO_HASH_SHA256, CRYPTO_HASH_SHA384, CRYPTO_HASH_SHA512};
    for (CryptoHashTypeE type : types) {
        // The lengths surround both block sizes. A 65-byte key is hashed first for SHA-256 but
        // used directly for SHA-512, and 129 bytes are hashed first for all types. Length 0 passes
        // an empty vector, whose data() may be null.
        for (size_t keyLength : {0, 1, 20, 63, 64, 65, 127, 128, 129, 200}) {
            for (size_t dataLength : {0, 1, 64, 200, 1000}) {
                Bytes key = RandomBytes(rng, keyLength);
                Bytes data = RandomBytes(rng, dataLength);
                Bytes expected = OpenSslHmac(type, key, data);
                EXPECT_EQ(Hmac(type, key, data), expected) << "type " << type << " key " << keyLength;
            }
        }
    }
}

TEST(CryptoHmac, ListTruncationAndUnknownType) {
    const Bytes key = Ascii("key material");
    const Bytes whole = Ascii("first piece|second piece|third");
    const Bytes full = Hmac(CRYPTO_HASH_SHA256, key, whole);

    // The entries cover whole without gap or overlap, 12 + 13 + 5 = 30 bytes, so the list must
    // give the same tag as one contiguous buffer.
    const CryptoHmacBufferT list[] = {{whole.data(), 12}, {whole.data() + 12, 13}, {whole.data() + 25, 5}};
    uint8_t listed[32];
    ASSERT_EQ(CryptoHmacCalcList(listed, 32, list, 3, key.data(), static_cast<int32_t>(key.size()),
                                 CRYPTO_HASH_SHA256),
              0);
    EXPECT_EQ(Bytes(listed, listed + 32), full);

    uint8_t twelve[16];
    std::fill(std::begin(twelve), std::end(twelve), 0xee);
    CryptoHmacCalc(twelve, 12, whole.data(), static_cast<int32_t>(whole.size()), key.data(),
                   static_cast<int32_t>(key.size()), CRYPTO_HASH_SHA256);
    EXPECT_EQ(Bytes(twelve, twelve + 12), Bytes(full.begin(), full.begin() + 12));
    // The first byte behind the 12 requested must keep its fill, although the full digest has 32
    // bytes.
    EXPECT_EQ(twelve[12], 0xee);

    // The nearest values outside the valid types 1 to 7. The call must fail and leave the output
    // alone, checked at its first and last byte.
    for (int type : {0, 8}) {
        uint8_t untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(
            CryptoHmacCalc(untouched, 8, whole.data(), 4, key.data(), 4, static_cast<CryptoHashTypeE>(type)),
            -1);
        EXPECT_EQ(untouched[0], 1);
        EXPECT_EQ(untouched[7], 8);
    }

    // exactly one block of key is used as it is; one byte more is hashed first
    std::mt19937 rng(5);
    Bytes key64 = RandomBytes(rng, 64);
    Bytes key65 = RandomBytes(rng, 65);
    Bytes hashed(32);
    CryptoSha2T sha;
    CryptoSha2Init(&sha, 32);
    CryptoSha2Update(&sha, key65.data(), 65);
    CryptoSha2Final(&sha, hashed.data(), 32);
    // HMAC replaces a key longer than the 64-byte block with its digest, so the 65-byte key and
    // its 32-byte SHA-256 digest must give the same tag.
    EXPECT_EQ(Hmac(CRYPTO_HASH_SHA256, key65, whole), Hmac(CRYPTO_HASH_SHA256, hashed, whole));
    // If only the first 32 bytes of a block-sized key were used, these tags would be equal; the
    // difference shows that the second half counts.
    EXPECT_NE(Hmac(CRYPTO_HASH_SHA256, key64, whole),
              Hmac(CRYPTO_HASH_SHA256, Bytes(key64.begin(), key64.begin() + 32), whole));
}
