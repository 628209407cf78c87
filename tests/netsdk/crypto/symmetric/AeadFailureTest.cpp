// Every failing AEAD call fails the same way, whichever cipher: CRYPTO_ERR_FAILED and the data untouched.
#include "SymmetricTestUtil.h"

#include "netsdk/crypto/chacha20poly1305.h"
#include "netsdk/crypto/gcm.h"

#include <functional>

using namespace cryptotest;

namespace {

// One cipher behind a common shape: set-up (with or without a key), seal and open.
struct Aead {
    const char* name;
    // Returns void because ASSERT_EQ needs that. A failed assertion leaves only the lambda, so the
    // test records it and goes on to the calls below.
    std::function<void(bool withKey)> init;
    std::function<int32_t(uint8_t*, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t)> seal;
    std::function<int32_t(uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t)> open;
};

} // namespace

TEST(CryptoAead, FailingCallsFailAlikeAndTouchNothing) {
    CryptoGcmT gcm;
    CryptoChachaT chacha;
    const Bytes key(32, 0x42);
    const Bytes aad(13, 0x17);
    const Aead ciphers[] = {
        {"AES-GCM",
         [&](bool withKey) {
             if (withKey) {
                 ASSERT_EQ(CryptoGcmInit(&gcm, key.data(), 32), CRYPTO_ERR_NONE);
             } else {
                 // The buffer still holds 32 bytes and only the stated length is bad. The record
                 // left by this refused set-up is the one the "no key" case then uses.
                 ASSERT_EQ(CryptoGcmInit(&gcm, key.data(), 5), CRYPTO_ERR_FAILED);
             }
         },
         [&](uint8_t* d, int32_t n, const uint8_t* iv, int32_t ivn, uint8_t* t, int32_t tn) {
             return CryptoGcmEncrypt(&gcm, d, n, iv, ivn, aad.data(), 13, t, tn);
         },
         [&](uint8_t* d, int32_t n, const uint8_t* iv, int32_t ivn, const uint8_t* t, int32_t tn) {
             return CryptoGcmDecrypt(&gcm, d, n, iv, ivn, aad.data(), 13, t, tn);
         }},
        {"ChaCha20-Poly1305",
         [&](bool withKey) {
             if (withKey) {
                 ASSERT_EQ(CryptoChachaInit(&chacha, key.data(), 32), CRYPTO_ERR_NONE);
             } else {
                 ASSERT_EQ(CryptoChachaInit(&chacha, key.data(), 5), CRYPTO_ERR_FAILED);
             }
         },
         [&](uint8_t* d, int32_t n, const uint8_t* iv, int32_t ivn, uint8_t* t, int32_t tn) {
             return CryptoChachaEncrypt(&chacha, d, n, iv, ivn, aad.data(), 13, t, tn);
         },
         [&](uint8_t* d, int32_t n, const uint8_t* iv, int32_t ivn, const uint8_t* t, int32_t tn) {
             return CryptoChachaDecrypt(&chacha, d, n, iv, ivn, aad.data(), 13, t, tn);
         }},
    };
    struct Case {
        const char* what;
        bool withKey;
        int32_t length;
        int32_t ivLength;
        int32_t tagLength;
    };
    // Each row departs in one respect from a good call, which has a key, 40 bytes of data, a
    // 12-byte IV and a 16-byte tag, so a failure has a single cause.
    const Case cases[] = {
        {"no key", false, 40, 12, 16},
        {"short IV", true, 40, 11, 16},
        {"long IV", true, 40, 13, 16},
        {"negative length", true, -1, 12, 16},
    };
    for (const Aead& cipher : ciphers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(cipher.name) + ": " + c.what);
            // Both records are shared by all the cases, so each case sets its own up again.
            // Without this, "short IV" would fail merely because "no key" ran before it.
            cipher.init(c.withKey);
            // The buffers are at least as large as any length in the table: 16 bytes of IV cover
            // the 13 of "long IV".
            Bytes data(40, 0x5a), iv(16, 1), tag(17, 0x33);
            EXPECT_EQ(cipher.seal(data.data(), c.length, iv.data(), c.ivLength, tag.data(), c.tagLength),
                      CRYPTO_ERR_FAILED);
            EXPECT_EQ(data, Bytes(40, 0x5a));
            EXPECT_EQ(tag, Bytes(17, 0x33));
            // The filler tag matches nothing, so the return value alone would not show why open
            // failed. The data check below does for ChaCha20-Poly1305, where a tag mismatch zeroes
            // the data and a refused argument leaves it as it was.
            EXPECT_EQ(cipher.open(data.data(), c.length, iv.data(), c.ivLength, tag.data(), c.tagLength),
                      CRYPTO_ERR_FAILED);
            EXPECT_EQ(data, Bytes(40, 0x5a));
        }
    }
}
