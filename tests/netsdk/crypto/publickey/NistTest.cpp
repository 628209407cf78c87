// P-256 / P-384: ECDH and ECDSA against OpenSSL both ways, refusal of bad points and signatures,
// the curve tables, and Wycheproof vectors.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "netsdk/crypto/curves.h"
#include "netsdk/crypto/nist_internal.h"
#include "netsdk/crypto/sha2.h"
#include "netsdk/crypto/support/OpenSslReference.h"
#include "netsdk/crypto/support/Wycheproof.h"

using namespace cryptotest;

namespace {

// One row for each curve. The name is what EVP_EC_gen takes, and size is the byte length of a
// coordinate or scalar, so an uncompressed point has 2 * size + 1 bytes: 65 for P-256 and 97 for
// P-384.
struct CurveInfo {
    int32_t curve;
    const char* name;
    size_t size;
};
// Several tests take kCurves[0] as P-256 and use fixed lengths such as 32 and 65 with it, so that
// row has to stay first.
const CurveInfo kCurves[] = {{CRYPTO_CURVE_P256, "P-256", 32}, {CRYPTO_CURVE_P384, "P-384", 48}};

// Owns pkey and frees it on destruction. It is handed around by unique_ptr because two copies
// would free the same key.
struct EcKey {
    EVP_PKEY* pkey = nullptr;
    Bytes priv;
    Bytes pub; // 04 || x || y
    ~EcKey() { EVP_PKEY_free(pkey); }
};

std::unique_ptr<EcKey> NewEcKey(const CurveInfo& c) {
    auto key = std::make_unique<EcKey>();
    key->pkey = EVP_EC_gen(c.name);
    BIGNUM* d = nullptr;
    // Since d starts as null, OpenSSL allocates the number, and it has to be freed here once its
    // bytes are taken.
    EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    key->priv = BnToBytes(d, (int)c.size);
    BN_free(d);
    key->pub = PkeyEcPoint(key->pkey);
    // This length fits the uncompressed form, which the tests rely on when they change single
    // bytes of the point by index.
    EXPECT_EQ(key->pub.size(), 2 * c.size + 1);
    return key;
}

// bits must be 256 or 384: the buffer gets bits / 8 bytes, 32 or 48, while every value other than
// 256 runs SHA-384, which writes 48.
Bytes Sha(const Bytes& message, int bits) {
    Bytes out(bits / 8);
    if (bits == 256) {
        SHA256(message.data(), message.size(), out.data());
    } else {
        SHA384(message.data(), message.size(), out.data());
    }
    return out;
}

// Turns the pair sig[0] = r and sig[1] = s into the DER form that OpenSSL's verification expects.
// size is the byte length of each number on the curve.
Bytes DerSignature(const CryptoNumT* sig, size_t size) {
    ECDSA_SIG* s = ECDSA_SIG_new();
    Bytes r = NumToBytes(sig[0], (int32_t)size), v = NumToBytes(sig[1], (int32_t)size);
    // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them and they must not be
    // freed on their own.
    ECDSA_SIG_set0(s, BN_bin2bn(r.data(), (int)size, nullptr), BN_bin2bn(v.data(), (int)size, nullptr));
    unsigned char* der = nullptr;
    // A null der makes OpenSSL allocate the output, which is why it is copied into out and then
    // released with OPENSSL_free.
    int len = i2d_ECDSA_SIG(s, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

// Takes a finished digest and does no hashing. OpenSSL reports a wrong signature and an internal
// error with different codes; both come out as false.
bool OpenSslVerify(EVP_PKEY* pkey, const Bytes& digest, const Bytes& der) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_init(ctx);
    int rc = EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
    return rc == 1;
}

// Parses a strict DER signature into (r, s); false when it is not canonical DER.
bool ParseDer(const Bytes& der, CryptoNumT* sig) {
    const unsigned char* p = der.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
    if (s == nullptr) {
        return false;
    }
    unsigned char* back = nullptr;
    int len = i2d_ECDSA_SIG(s, &back);
    // OpenSSL's parser accepts more than strict DER, so the parsed value is encoded again and must
    // match the input byte for byte. Trailing bytes, for example, make the new encoding shorter
    // than the input. Comparing the lengths first keeps memcmp inside both buffers.
    bool canonical = len == (int)der.size() && memcmp(back, der.data(), der.size()) == 0;
    OPENSSL_free(back);
    const BIGNUM *r = nullptr, *v = nullptr;
    ECDSA_SIG_get0(s, &r, &v);
    // Each number has to fit the 64 bytes used below. That is wider than the 48 bytes of P-384, so
    // values somewhat above the group order still reach CryptoNistVerify and are judged there. r
    // and v belong to s and are read before it is freed.
    bool fits = BN_num_bytes(r) <= 64 && BN_num_bytes(v) <= 64;
    if (canonical && fits) {
        sig[0] = NumFromBytes(BnToBytes(r, 64));
        sig[1] = NumFromBytes(BnToBytes(v, 64));
    }
    ECDSA_SIG_free(s);
    return canonical && fits;
}

} // namespace

TEST(CryptoNist, PublicKeysAndSharedSecretsAgreeWithOpenSsl) {
    for (const CurveInfo& c : kCurves) {
        for (int round = 0; round < 4; ++round) {
            auto ref = NewEcKey(c);
            auto state = std::make_unique<CryptoNistDhT>();
            ASSERT_EQ(CryptoNistInitDh(state.get(), c.curve), 0);
            // The scalar is replaced after the init, so the public point computed next can be
            // compared directly with the one OpenSSL holds for the same key.
            state->scalar = NumFromBytes(ref->priv);
            int calls = 0;
            uint32_t usec = 0;
            ASSERT_EQ(Drive([&] { return CryptoNistPublic(state.get(), nullptr, &usec); }, &calls), 0);
            EXPECT_GT(calls, 1) << c.name;
            Bytes pub(2 * c.size + 1);
            // A null point selects the result kept in the state. The third argument chooses the
            // form: 0 gives 04 || x || y, 1 gives x alone, which is what ECDH uses as the secret.
            EXPECT_EQ(CryptoNistPointExport(state.get(), nullptr, 0, pub.data(), (int32_t)pub.size()),
                      (int32_t)pub.size());
            EXPECT_EQ(ToHex(pub), ToHex(ref->pub)) << c.name;

            // Shared secret with a fresh OpenSSL peer, computed on both sides.
            auto peer = NewEcKey(c);
            CryptoNistPointT peerPoint, shared;
            ASSERT_EQ(CryptoNistPointImport(&peerPoint, peer->pub.data(), (int32_t)peer->pub.size()), 0);
            // The same state goes on from the public point to the secret, so it must still hold
            // the scalar after the first operation.
            ASSERT_EQ(Drive([&] { return CryptoNistSecret(state.get(), &peerPoint, &shared, &usec); }), 0);
            Bytes mine(c.size);
            EXPECT_EQ(CryptoNistPointExport(state.get(), &shared, 1, mine.data(), (int32_t)mine.size()),
                      (int32_t)c.size);
            // OpenSSL works from the other side, with the private key of peer and the public key
            // of ref, so equal results confirm both halves of the exchange.
            EXPECT_EQ(ToHex(mine), ToHex(OpenSslDerive(peer->pkey, ref->pkey))) << c.name;
        }
    }
}

TEST(CryptoNist, EdgeScalarsOfTheFixedBaseMethodAgreeWithOpenSsl) {
    // Scalars with runs of zero digits at either end, 1 and n - 1, and signed digits at their extremes (1fc0:
    // digits -64 and 64; 7f: -1 carried into 1; 40: -64 carried into 1): the public point must be the one
    // that OpenSSL's peer key meets in the key agreement.
    const char* scalars[] = {"01",
                             "10",
                             "1fc0",
                             "7f",
                             "40",
                             "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff00",
                             "0100000000000000000000000000000000000000000000000000000000000000",
                             "f000000000000000000000000000000000000000000000000000000000000000",
                             "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",
                             "8000000000000000000000000000000000000000000000000000000000000001"};
    for (const char* hex : scalars) {
        auto state = std::make_unique<CryptoNistDhT>();
        ASSERT_EQ(CryptoNistInitDh(state.get(), CRYPTO_CURVE_P256), 0);
        // In base 128 with signed digits, 1fc0 is 8128 = 64 * 128 - 64, 7f is 127 = 1 * 128 - 1,
        // and 40 is 64 = 1 * 128 - 64. These are the carries and extreme digits named above.
        state->scalar = NumFromBytes(Hex(hex));
        ASSERT_EQ(Drive([&] { return CryptoNistPublic(state.get(), nullptr, nullptr); }), 0) << hex;
        Bytes pub(65);
        ASSERT_EQ(CryptoNistPointExport(state.get(), nullptr, 0, pub.data(), 65), 65);
        if (std::string(hex) == "01") {
            // With scalar 1 the public point is the generator itself, so both coordinates can be
            // checked against fixed text without a second computation.
            EXPECT_EQ(ToHex(pub),
                      "04" + std::string("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296") +
                          "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
        }
        auto peer = NewEcKey(kCurves[0]);
        CryptoNistPointT peerPoint;
        ASSERT_EQ(CryptoNistPointImport(&peerPoint, peer->pub.data(), 65), 0);
        // With no output point given, the secret stays in the state. The export that follows then
        // returns the shared x, where the same null argument gave the public point before.
        ASSERT_EQ(Drive([&] { return CryptoNistSecret(state.get(), &peerPoint, nullptr, nullptr); }), 0);
        Bytes mine(32);
        CryptoNistPointExport(state.get(), nullptr, 1, mine.data(), 32);

        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
        // The builder refers to these bytes until OSSL_PARAM_BLD_to_param copies them, so pub has
        // to live at least that long.
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* fromdata = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY* ours = nullptr;
        EVP_PKEY_fromdata_init(fromdata);
        // Building the key decodes the point, so a result that is not on the curve already fails
        // here, before any agreement is tried.
        ASSERT_EQ(EVP_PKEY_fromdata(fromdata, &ours, EVP_PKEY_PUBLIC_KEY, params), 1) << hex;
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(peer->pkey, nullptr);
        EVP_PKEY_derive_init(derive);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(derive, ours), 1) << hex;
        Bytes theirs(32);
        // len goes in as the room in theirs and comes back as the number of bytes written.
        size_t len = 32;
        ASSERT_EQ(EVP_PKEY_derive(derive, theirs.data(), &len), 1);
        EXPECT_EQ(ToHex(mine), ToHex(theirs)) << hex;
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(ours);
        EVP_PKEY_CTX_free(fromdata);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
    }
}

TEST(CryptoNist, ExportSizesAndBadPointsAreRefused) {
    auto state = std::make_unique<CryptoNistDhT>();
    ASSERT_EQ(CryptoNistInitDh(state.get(), CRYPTO_CURVE_P256), 0);
    // The exports below pass a null point, so the state needs a finished result first.
    ASSERT_EQ(Drive([&] { return CryptoNistPublic(state.get(), nullptr, nullptr); }), 0);
    uint8_t buffer[97];
    EXPECT_EQ(CryptoNistPointExport(state.get(), nullptr, 0, buffer, 65), 65);
    EXPECT_EQ(buffer[0], 0x04);
    EXPECT_EQ(CryptoNistPointExport(state.get(), nullptr, 1, buffer, 32), 32);
    // The full point needs 65 bytes. A buffer of 64 is refused, not filled with a shortened point.
    EXPECT_EQ(CryptoNistPointExport(state.get(), nullptr, 0, buffer, 64), -1);
    EXPECT_EQ(CryptoNistInitDh(state.get(), 29), -1);
    CryptoNistDsaT dsa;
    EXPECT_EQ(CryptoNistInitDsa(&dsa, 25), -1);

    // Not 04, odd length, and a point moved off the curve.
    auto ref = NewEcKey(kCurves[0]);
    CryptoNistPointT point;
    Bytes bad = ref->pub;
    // 02 marks a compressed point in the standard encoding. The length stays 65, so the prefix
    // alone is the reason for the refusal.
    bad[0] = 0x02;
    EXPECT_EQ(CryptoNistPointImport(&point, bad.data(), (int32_t)bad.size()), -1);
    EXPECT_EQ(CryptoNistPointImport(&point, ref->pub.data(), 64), -1);
    bad = ref->pub;
    // Byte 0 is the prefix, bytes 1 to 32 are x and bytes 33 to 64 are y, so this changes the
    // lowest bit of y and keeps x.
    bad[64] ^= 0x01;
    EXPECT_EQ(CryptoNistPointImport(&point, bad.data(), (int32_t)bad.size()), -1);

    // The same point handed to the secret directly, and a P-256 point given to a P-384 state.
    ASSERT_EQ(CryptoNistInitDh(state.get(), CRYPTO_CURVE_P256), 0);
    ASSERT_EQ(CryptoNistPointImport(&point, ref->pub.data(), (int32_t)ref->pub.size()), 0);
    CryptoNistPointT offCurve = point;
    // Changing y after the import gets around the check made there, so CryptoNistSecret has to
    // test the point itself. The refusal is expected from its first call, without Drive.
    CryptoNumIncrement(&offCurve.y);
    EXPECT_EQ(CryptoNistSecret(state.get(), &offCurve, nullptr, nullptr), -1);
    CryptoNistPointT zero;
    CryptoNumClear(&zero.x, 1);
    CryptoNumClear(&zero.y, 1);
    // The point (0, 0) does not satisfy the curve equation, because the constant term b is not
    // zero.
    EXPECT_EQ(CryptoNistSecret(state.get(), &zero, nullptr, nullptr), -1);
    auto state384 = std::make_unique<CryptoNistDhT>();
    ASSERT_EQ(CryptoNistInitDh(state384.get(), CRYPTO_CURVE_P384), 0);
    // The P-256 coordinates are small enough for P-384 but do not satisfy its equation, so a
    // mixed-up curve is caught as a point off the curve.
    EXPECT_EQ(CryptoNistSecret(state384.get(), &point, nullptr, nullptr), -1);
}

TEST(CryptoNist, SignaturesVerifyBothWaysAndTamperingIsRefused) {
    for (const CurveInfo& c : kCurves) {
        // Both hash lengths run on both curves. A 384-bit digest is longer than the P-256 order,
        // so ECDSA uses just its leftmost 256 bits; a 256-bit digest on P-384 is shorter than the
        // order and is used whole.
        for (int hashBits : {256, 384}) {
            auto key = NewEcKey(c);
            CryptoNistPointT pub;
            ASSERT_EQ(CryptoNistPointImport(&pub, key->pub.data(), (int32_t)key->pub.size()), 0);
            CryptoNumT d = NumFromBytes(key->priv);
            Bytes digest = Sha(OpenSslRandom(64), hashBits);

            auto dsa = std::make_unique<CryptoNistDsaT>();
            ASSERT_EQ(CryptoNistInitDsa(dsa.get(), c.curve), 0);
            CryptoNumT sig[2];
            uint32_t usec = 0;
            int calls = 0;
            ASSERT_EQ(Drive(
                          [&] {
                              return CryptoNistSign(dsa.get(), &d, digest.data(), (int32_t)digest.size(), sig,
                                                    &usec);
                          },
                          &calls),
                      0);
            EXPECT_GT(calls, 1);
            EXPECT_TRUE(OpenSslVerify(key->pkey, digest, DerSignature(sig, c.size))) << c.name << hashBits;
            // Verification runs on the state that has just signed, so a finished signature must
            // leave it ready for another operation.
            EXPECT_EQ(Drive([&] {
                          return CryptoNistVerify(dsa.get(), &pub, digest.data(), (int32_t)digest.size(), sig,
                                                  &usec);
                      }),
                      0);

            // Two signatures of the same digest use different nonces.
            CryptoNumT again[2];
            ASSERT_EQ(Drive([&] {
                          return CryptoNistSign(dsa.get(), &d, digest.data(), (int32_t)digest.size(), again,
                                                &usec);
                      }),
                      0);
            // r comes from the x coordinate of the nonce times the generator, so equal r values
            // would point to a repeated nonce.
            EXPECT_NE(CryptoNumCompare(&sig[0], &again[0]), 0);

            // OpenSSL's signature verifies here.
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
            EVP_PKEY_sign_init(ctx);
            // 200 bytes is ample: a P-384 signature takes at most 104 bytes in DER, two integers
            // of up to 51 bytes each and a 2-byte header.
            Bytes der(200);
            size_t len = der.size();
            ASSERT_EQ(EVP_PKEY_sign(ctx, der.data(), &len, digest.data(), digest.size()), 1);
            EVP_PKEY_CTX_free(ctx);
            // The buffer is cut to the length OpenSSL reported, since ParseDer refuses trailing
            // bytes.
            der.resize(len);
            CryptoNumT theirs[2];
            ASSERT_TRUE(ParseDer(der, theirs));
            EXPECT_EQ(Drive([&] {
                          return CryptoNistVerify(dsa.get(), &pub, digest.data(), (int32_t)digest.size(),
                                                  theirs, &usec);
                      }),
                      0);

            // One changed hash bit, and r or s of 0 or n: refused.
            Bytes flipped = digest;
            // The changed bit is in byte 3, inside the leftmost 256 bits, so it still counts when
            // P-256 shortens a 384-bit digest.
            flipped[3] ^= 0x10;
            EXPECT_EQ(Drive([&] {
                          return CryptoNistVerify(dsa.get(), &pub, flipped.data(), (int32_t)flipped.size(),
                                                  theirs, &usec);
                      }),
                      -1);
            for (int which = 0; which < 2; ++which) {
                for (bool useN : {false, true}) {
                    // Each round starts from OpenSSL's valid pair and spoils one half, so the
                    // refusal can come from that half alone. Valid values run from 1 to n - 1, and
                    // 0 and n lie just outside.
                    CryptoNumT bad[2] = {theirs[0], theirs[1]};
                    if (useN) {
                        bad[which] = dsa->n;
                    } else {
                        CryptoNumClear(&bad[which], 1);
                    }
                    // There is no Drive here: the range check has to refuse on the first call,
                    // before any multiplication starts.
                    EXPECT_EQ(
                        CryptoNistVerify(dsa.get(), &pub, digest.data(), (int32_t)digest.size(), bad, &usec),
                        -1);
                }
            }
        }
    }
}

TEST(CryptoNist, MessageHashedHereAndSignedVerifiesWithOpenSslOverTheMessage) {
    // The SDK's own SHA-256 feeds the signature; OpenSSL hashes the message itself.
    auto key = NewEcKey(kCurves[0]);
    Bytes message = OpenSslRandom(300);
    CryptoSha2T sha;
    Bytes digest(32);
    // The 32 selects the digest length. Init, update and final have to run in this order, and the
    // digest is complete only after the last of them.
    CryptoSha2Init(&sha, 32);
    CryptoSha2Update(&sha, message.data(), (int32_t)message.size());
    CryptoSha2Final(&sha, digest.data(), 32);
    auto dsa = std::make_unique<CryptoNistDsaT>();
    ASSERT_EQ(CryptoNistInitDsa(dsa.get(), CRYPTO_CURVE_P256), 0);
    CryptoNumT d = NumFromBytes(key->priv), sig[2];
    ASSERT_EQ(Drive([&] { return CryptoNistSign(dsa.get(), &d, digest.data(), 32, sig, nullptr); }), 0);
    Bytes der = DerSignature(sig, 32);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // This call is given SHA-256 and the message, not a digest. A wrong hash from CryptoSha2Final
    // would therefore show up as a failed verification, even if the signature itself were right
    // for that hash.
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key->pkey);
    EXPECT_EQ(EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()), 1);
    EVP_MD_CTX_free(md);
}

TEST(CryptoNist, SigningRefusesKeysOutsideTheGroup) {
    auto dsa = std::make_unique<CryptoNistDsaT>();
    ASSERT_EQ(CryptoNistInitDsa(dsa.get(), CRYPTO_CURVE_P256), 0);
    Bytes digest(32, 7);
    CryptoNumT sig[2], zero;
    CryptoNumClear(&zero, 1);
    // A private key must lie between 1 and n - 1. The two values tried are the nearest ones
    // outside, 0 below and n above, and both are refused on the first call.
    EXPECT_EQ(CryptoNistSign(dsa.get(), &zero, digest.data(), 32, sig, nullptr), -1);
    EXPECT_EQ(CryptoNistSign(dsa.get(), &dsa->n, digest.data(), 32, sig, nullptr), -1);
}

TEST(CryptoNist, VerificationWithTheGeneratorAsKeyMeetsInfinityAndEqualPoints) {
    // Public key G (d = 1) and s = 1: a hash of n - r makes u1 G + u2 G the point at infinity, a hash of r
    // adds a point to itself; both are refused without harm, and a real signature by d = 1 still verifies.
    for (const CurveInfo& c : kCurves) {
        auto dsa = std::make_unique<CryptoNistDsaT>();
        ASSERT_EQ(CryptoNistInitDsa(dsa.get(), c.curve), 0);
        CryptoNistPointT generator;
        // The generator is read from the state, so the same code serves both curves.
        CryptoNumCopy(&generator.x, &dsa->gx);
        CryptoNumCopy(&generator.y, &dsa->gy);
        // The temporary byte vector lives until the end of this statement, and BN_bin2bn copies
        // from it before then.
        BIGNUM* n = BN_bin2bn(NumToBytes(dsa->n, (int32_t)c.size).data(), (int)c.size, nullptr);
        CryptoNumT sig[2];
        sig[0] = NumFromBytes(Hex("1234567890abcdef"));
        // The inverse of s = 1 is 1, so u1 is the hash and u2 is r. For the hash n - r they add up
        // to n, which gives infinity; for the hash r both products are the same point rG.
        CryptoNumSet(&sig[1], 1);
        BIGNUM* r = BN_bin2bn(Hex("1234567890abcdef").data(), 8, nullptr);
        BIGNUM* minusR = BN_new();
        BN_sub(minusR, n, r);
        // Both hashes are written at the full curve size, so they have the width of the order and
        // are not shortened before use.
        Bytes toInfinity = BnToBytes(minusR, (int)c.size);
        Bytes toDouble = BnToBytes(r, (int)c.size);
        for (const Bytes& hash : {toInfinity, toDouble}) {
            EXPECT_EQ(Drive([&] {
                          return CryptoNistVerify(dsa.get(), &generator, hash.data(), (int32_t)hash.size(),
                                                  sig, nullptr);
                      }),
                      -1)
                << c.name;
        }
        // 1 is the smallest private key allowed, and its public key is the generator. The
        // signature made with it shows that the two refusals above come from the chosen hashes and
        // not from this unusual key.
        CryptoNumT one;
        CryptoNumSet(&one, 1);
        CryptoNumT real[2];
        ASSERT_EQ(Drive([&] {
                      return CryptoNistSign(dsa.get(), &one, toDouble.data(), (int32_t)toDouble.size(), real,
                                            nullptr);
                  }),
                  0);
        EXPECT_EQ(Drive([&] {
                      return CryptoNistVerify(dsa.get(), &generator, toDouble.data(),
                                              (int32_t)toDouble.size(), real, nullptr);
                  }),
                  0)
            << c.name;
        BN_free(minusR);
        BN_free(r);
        BN_free(n);
    }
}

TEST(CryptoNist, InversesModuloTheGroupOrderAgreeWithOpenSsl) {
    // The variable-time inverse (public values) and the blinded one (secret values) at the ends of the range
    // and at random points, for both curves.
    std::mt19937 rng(7);
    for (const CurveInfo& c : kCurves) {
        auto dsa = std::make_unique<CryptoNistDsaT>();
        ASSERT_EQ(CryptoNistInitDsa(dsa.get(), c.curve), 0);
        Bytes order = NumToBytes(dsa->n, (int32_t)c.size);
        BIGNUM* n = BN_bin2bn(order.data(), (int)order.size(), nullptr);
        BN_CTX* ctx = BN_CTX_new();
        std::vector<Bytes> values;
        // This adds 1, 2 and 3 along with n - 1, n - 2 and n - 3. The inverse of 1 is 1, that of 2
        // is (n + 1) / 2, and n - 1 is its own inverse because it equals -1 modulo n.
        for (int small : {1, 2, 3}) {
            Bytes v(c.size, 0);
            // The bytes are big-endian, so the small value goes last.
            v.back() = (uint8_t)small;
            values.push_back(v);
            BIGNUM* below = BN_dup(n);
            BN_sub_word(below, (BN_ULONG)small);
            values.push_back(BnToBytes(below, (int)c.size));
            BN_free(below);
        }
        for (int round = 0; round < 20; ++round) {
            BIGNUM* r = BN_new();
            BN_rand_range(r, n);
            // BN_rand_range can return 0, which has no inverse, so it is replaced by 1.
            if (BN_is_zero(r)) {
                BN_one(r);
            }
            values.push_back(BnToBytes(r, (int)c.size));
            BN_free(r);
        }
        for (const Bytes& v : values) {
            BIGNUM* a = BN_bin2bn(v.data(), (int)v.size(), nullptr);
            // With a null first argument OpenSSL allocates the result, which is freed at the end
            // of the round. As n is prime, an inverse exists for each value from 1 to n - 1.
            BIGNUM* expected = BN_mod_inverse(nullptr, a, n, ctx);
            ASSERT_NE(expected, nullptr);
            Bytes want = BnToBytes(expected, (int)c.size);
            CryptoNumT num = NumFromBytes(v), pub, blinded;
            // Both methods use the work area of the state set up by CryptoNistInitDsa, one after
            // the other. Whatever the first leaves there must not disturb the second, and both
            // have to give the same inverse.
            ASSERT_EQ(CryptoNistInverseModNPublic(&dsa->work, &num, &pub), 0) << ToHex(v);
            ASSERT_EQ(CryptoNistInverseModNBlinded(&dsa->work, &num, &blinded), 0) << ToHex(v);
            EXPECT_EQ(ToHex(NumToBytes(pub, (int32_t)c.size)), ToHex(want)) << c.name << " " << ToHex(v);
            EXPECT_EQ(ToHex(NumToBytes(blinded, (int32_t)c.size)), ToHex(want)) << c.name << " " << ToHex(v);
            BN_free(expected);
            BN_free(a);
        }
        CryptoNumT zero;
        CryptoNumClear(&zero, 1);
        CryptoNumT ignored;
        EXPECT_EQ(CryptoNistInverseModNPublic(&dsa->work, &zero, &ignored), -1);
        BN_CTX_free(ctx);
        BN_free(n);
    }
}

TEST(CryptoNist, AbandonedOperationsReleaseTheirTables) {
    // Under the leak checker: a multiplication stopped half way leaves nothing behind after the release.
    auto dh = std::make_unique<CryptoNistDhT>();
    ASSERT_EQ(CryptoNistInitDh(dh.get(), CRYPTO_CURVE_P384), 0);
    // One direct call in place of Drive returns 1, which leaves the multiplication unfinished with
    // its table still allocated.
    EXPECT_EQ(CryptoNistPublic(dh.get(), nullptr, nullptr), 1);
    EXPECT_NE(dh->table, nullptr);
    CryptoNistReleaseDh(dh.get());
    // The pointer must be null after the release, so that the next run does not take up the freed
    // table.
    EXPECT_EQ(dh->table, nullptr);
    // The state starts over cleanly afterwards.
    EXPECT_EQ(Drive([&] { return CryptoNistPublic(dh.get(), nullptr, nullptr); }), 0);

    auto key = NewEcKey(kCurves[0]);
    CryptoNistPointT pub;
    ASSERT_EQ(CryptoNistPointImport(&pub, key->pub.data(), (int32_t)key->pub.size()), 0);
    auto dsa = std::make_unique<CryptoNistDsaT>();
    ASSERT_EQ(CryptoNistInitDsa(dsa.get(), CRYPTO_CURVE_P256), 0);
    Bytes digest(32, 1);
    CryptoNumT sig[2];
    CryptoNumT d = NumFromBytes(key->priv);
    // The signature is completed first because verification needs a usable r and s. Numbers out of
    // range would be refused with -1 at once, and no table would be there to release.
    ASSERT_EQ(Drive([&] { return CryptoNistSign(dsa.get(), &d, digest.data(), 32, sig, nullptr); }), 0);
    // As above, a single call stops at 1 with the table in use, this time in the signature state,
    // which has its own release function.
    EXPECT_EQ(CryptoNistVerify(dsa.get(), &pub, digest.data(), 32, sig, nullptr), 1);
    EXPECT_NE(dsa->table, nullptr);
    CryptoNistReleaseDsa(dsa.get());
    EXPECT_EQ(dsa->table, nullptr);
}

TEST(CryptoNist, CurveTablesRunEveryGroup) {
    // A group without a row gives null. 29 has a row for key agreement, used in the loop below,
    // but none for signatures.
    EXPECT_EQ(CryptoCurveDhGet(25), nullptr);
    EXPECT_EQ(CryptoCurveDsaGet(29), nullptr);
    ASSERT_NE(CryptoCurveDsaGet(23), nullptr);
    ASSERT_NE(CryptoCurveDsaGet(24), nullptr);
    for (int32_t curve : {23, 24, 29, 30}) {
        const CryptoCurveDhT* row = CryptoCurveDhGet(curve);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ((int32_t)row->curve, curve);
        auto a = std::make_unique<CryptoCurveStateT>();
        auto b = std::make_unique<CryptoCurveStateT>();
        // Everything from here on goes through the functions of the row, so the same steps run for
        // each group. a and b are the two sides of one exchange.
        ASSERT_EQ(row->init(a.get(), curve), 0);
        ASSERT_EQ(row->init(b.get(), curve), 0);
        ASSERT_EQ(Drive([&] { return row->publicKey(a.get(), nullptr, nullptr); }), 0);
        ASSERT_EQ(Drive([&] { return row->publicKey(b.get(), nullptr, nullptr); }), 0);
        // The buffers fit the largest group: 97 bytes for an uncompressed P-384 point and 56 for
        // an X448 secret. Smaller groups get the same room, so the returned length tells how many
        // bytes are in use.
        uint8_t shareA[97], shareB[97], secretA[56], secretB[56];
        int32_t lenA = row->pointExport(a.get(), nullptr, 0, shareA, sizeof(shareA));
        int32_t lenB = row->pointExport(b.get(), nullptr, 0, shareB, sizeof(shareB));
        ASSERT_GT(lenA, 0);
        CryptoCurvePointT peerA, peerB;
        // The names say who uses the point: peerA is the share of b as seen by a, and peerB is the
        // share of a as seen by b.
        ASSERT_EQ(row->pointImport(&peerA, shareB, lenB), 0);
        ASSERT_EQ(row->pointImport(&peerB, shareA, lenA), 0);
        ASSERT_EQ(Drive([&] { return row->secret(a.get(), &peerA, nullptr, nullptr); }), 0);
        ASSERT_EQ(Drive([&] { return row->secret(b.get(), &peerB, nullptr, nullptr); }), 0);
        int32_t sa = row->pointExport(a.get(), nullptr, 1, secretA, sizeof(secretA));
        int32_t sb = row->pointExport(b.get(), nullptr, 1, secretB, sizeof(secretB));
        ASSERT_GT(sa, 0);
        // Each side is printed with its own length, so secrets of different lengths differ here
        // too.
        EXPECT_EQ(ToHex(secretA, (size_t)sa), ToHex(secretB, (size_t)sb)) << curve;
    }
}

TEST(CryptoNist, WycheproofEcdh) {
    for (const CurveInfo& ci : kCurves) {
        const CurveInfo& curve = ci;
        std::string file =
            curve.curve == CRYPTO_CURVE_P256 ? "ecdh_secp256r1_test.json" : "ecdh_secp384r1_test.json";
        int nid = curve.curve == CRYPTO_CURVE_P256 ? NID_X9_62_prime256v1 : NID_secp384r1;
        CRYPTOTEST_RUN_WYCHEPROOF(checked, file, [&](const WycheproofCase& c) {
            Bytes der = c.Field("public");
            const unsigned char* p = der.data();
            X509_PUBKEY* spki = d2i_X509_PUBKEY(nullptr, &p, (long)der.size());
            Bytes raw;
            bool sameCurve = false;
            // The parser moves p past what it has read. Requiring it to stand at the end refuses a
            // key that is followed by extra bytes.
            if (spki != nullptr && p == der.data() + der.size()) {
                ASN1_OBJECT* alg = nullptr;
                const unsigned char* key = nullptr;
                int keyLen = 0;
                X509_ALGOR* algor = nullptr;
                X509_PUBKEY_get0_param(&alg, &key, &keyLen, &algor, spki);
                const void* param = nullptr;
                int paramType = 0;
                X509_ALGOR_get0(nullptr, &paramType, &param, algor);
                // The key must name its curve by identifier, and it must be the curve under test.
                // A key that spells out its curve parameters has another parameter type and is not
                // accepted.
                sameCurve =
                    paramType == V_ASN1_OBJECT && OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param)) == nid;
                // key points into spki, so the point bytes are copied before spki is freed below.
                raw.assign(key, key + keyLen);
            }
            X509_PUBKEY_free(spki);
            if (!sameCurve) {
                // CryptoNistPointImport takes the bare point and cannot see which curve the key
                // names. Such keys therefore end here, and the check is that the vectors do not
                // call them valid.
                EXPECT_NE(c.result, WycheproofResult::Valid) << c.id;
                return;
            }
            auto state = std::make_unique<CryptoNistDhT>();
            ASSERT_EQ(CryptoNistInitDh(state.get(), curve.curve), 0);
            state->scalar = NumFromBytes(c.Field("private"));
            CryptoNistPointT peer;
            int32_t rc = CryptoNistPointImport(&peer, raw.data(), (int32_t)raw.size());
            if (rc == 0) {
                // rc ends up with the refusal of either step, the import or the secret, so an
                // invalid case may fail in whichever notices it first.
                rc = Drive([&] { return CryptoNistSecret(state.get(), &peer, nullptr, nullptr); });
            }
            // Acceptable cases match neither branch, so both outcomes are allowed for them. They
            // still run through the code.
            if (c.result == WycheproofResult::Valid) {
                ASSERT_EQ(rc, 0) << c.id;
                Bytes shared(curve.size);
                CryptoNistPointExport(state.get(), nullptr, 1, shared.data(), (int32_t)curve.size);
                EXPECT_EQ(ToHex(shared), c.Text("shared")) << c.id;
            } else if (c.result == WycheproofResult::Invalid) {
                EXPECT_NE(rc, 0) << c.id;
            }
        });
        EXPECT_GT(checked, 200);
    }
}

TEST(CryptoNist, WycheproofEcdsaVerification) {
    struct File {
        const char* name;
        int32_t curve;
        int hashBits;
    };
    for (const File& f : {File{"ecdsa_secp256r1_sha256_test.json", CRYPTO_CURVE_P256, 256},
                          File{"ecdsa_secp384r1_sha384_test.json", CRYPTO_CURVE_P384, 384}}) {
        CRYPTOTEST_RUN_WYCHEPROOF(checked, f.name, [&](const WycheproofCase& c) {
            // The key belongs to the group of vectors and not to the single case. It has to import
            // without error each time, since these vectors test the signature.
            Bytes pubBytes = Hex(c.group["publicKey"]["uncompressed"]);
            CryptoNistPointT pub;
            ASSERT_EQ(CryptoNistPointImport(&pub, pubBytes.data(), (int32_t)pubBytes.size()), 0) << c.id;
            CryptoNumT sig[2];
            // Stays false when the signature does not parse, so a malformed encoding counts as a
            // refusal without reaching CryptoNistVerify.
            bool valid = false;
            if (ParseDer(c.Field("sig"), sig)) {
                Bytes digest = Sha(c.Field("msg"), f.hashBits);
                // A new state for each case keeps a refused signature from affecting the next one.
                auto dsa = std::make_unique<CryptoNistDsaT>();
                CryptoNistInitDsa(dsa.get(), f.curve);
                valid = Drive([&] {
                            return CryptoNistVerify(dsa.get(), &pub, digest.data(), (int32_t)digest.size(),
                                                    sig, nullptr);
                        }) == 0;
            }
            // Valid and invalid cases have to match exactly, while acceptable ones may go either
            // way.
            if (c.result != WycheproofResult::Acceptable) {
                EXPECT_EQ(valid, c.result == WycheproofResult::Valid) << c.id;
            }
        });
        EXPECT_GT(checked, 300);
    }
}
