// X25519 and X448: RFC 7748 vectors, Wycheproof vectors, refusal of all-zero secrets, OpenSSL agreement.
#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>

#include "netsdk/crypto/mont.h"
#include "netsdk/crypto/support/OpenSslReference.h"
#include "netsdk/crypto/support/Wycheproof.h"

using namespace cryptotest;

namespace {

// Byte length shared by the scalars, u values and results of a curve: 32 for X25519 and 56 for
// X448. Anything other than CRYPTO_CURVE_X25519 gets the X448 length, so callers have to pass one
// of the two.
int32_t Size(int32_t curve) {
    return curve == CRYPTO_CURVE_X25519 ? CRYPTO_X25519_BYTES : CRYPTO_X448_BYTES;
}

// Puts a known private key (clamped as RFC 7748 says) into a fresh state.
std::unique_ptr<CryptoMontT> StateWithScalar(int32_t curve, Bytes scalar) {
    auto state = std::make_unique<CryptoMontT>();
    // The state is set up before the scalar is written, so that the given key replaces whatever
    // the init left there.
    EXPECT_EQ(CryptoMontInit(state.get(), curve), 0);
    if (curve == CRYPTO_CURVE_X25519) {
        // Clearing the low three bits makes the scalar a multiple of the cofactor 8. The next line
        // clears bit 255 and sets bit 254: a first byte of a5 becomes a0 and a last byte of c4
        // becomes 44. The scalar was passed by value, so the caller keeps its unclamped bytes.
        scalar[0] &= 0xf8;
        scalar[31] = (scalar[31] & 0x7f) | 0x40;
    } else {
        // X448 has cofactor 4, so two low bits are cleared, and then bit 447 is set: a first byte
        // of 3d becomes 3c and a last byte of 5f becomes df.
        scalar[0] &= 0xfc;
        scalar[55] |= 0x80;
    }
    CryptoNumImportLe(&state->scalar, scalar.data(), (int32_t)scalar.size());
    return state;
}

// Runs public (peer empty) or secret to the end; returns the last result and counts the calls.
int32_t RunMont(CryptoMontT* state, const Bytes& peer, Bytes* out, int* calls = nullptr) {
    CryptoNumT peerNum, result;
    // A refused import gives -2, so a test that expects -1 from CryptoMontSecret cannot pass on a
    // peer value that never reached it.
    if (!peer.empty() && CryptoMontPointImport(&peerNum, peer.data(), (int32_t)peer.size()) != 0) {
        return -2;
    }
    int32_t rc = 1;
    uint32_t usec = 0;
    int count = 0;
    // A result of 1 means that work is left, so the same call is repeated with the same arguments
    // until it returns something else. The limit of 200 ends a run that makes no progress; the
    // caller then gets 1 and its check for 0 fails.
    for (; count < 200 && rc == 1; ++count) {
        rc = peer.empty() ? CryptoMontPublic(state, &result, &usec)
                          : CryptoMontSecret(state, &peerNum, &result, &usec);
    }
    if (calls != nullptr) {
        *calls = count;
    }
    if (rc == 0 && out != nullptr) {
        out->assign((size_t)Size(state->curve), 0);
        // With a null point the export takes the result from the state, so this has to happen
        // before another operation on the same state replaces it.
        EXPECT_EQ(CryptoMontPointExport(state, nullptr, 0, out->data(), (int32_t)out->size()),
                  Size(state->curve));
        // The number handed back through result and the one the state keeps in z2 must be equal,
        // which ties the exported bytes to the caller's copy.
        EXPECT_EQ(CryptoNumCompare(&result, &state->z2), 0);
    }
    return rc;
}

// A new state for each call keeps one multiplication from influencing the next. If the run fails,
// out stays empty and the caller's comparison fails too. An empty u would make RunMont compute the
// public value instead.
Bytes ScalarMult(int32_t curve, const Bytes& scalar, const Bytes& u) {
    auto state = StateWithScalar(curve, scalar);
    Bytes out;
    EXPECT_EQ(RunMont(state.get(), u, &out), 0);
    return out;
}

} // namespace

TEST(CryptoMont, Rfc7748ScalarMultiplication) {
    struct Case {
        int32_t curve;
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Case cases[] = {
        {CRYPTO_CURVE_X25519, "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {CRYPTO_CURVE_X25519, "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {CRYPTO_CURVE_X448,
         "3d262fddf9ec8e88495266fea19a34d28882acef045104d0d1aae121700a779c984c24f8cdd78fbff44943eba368f54b292"
         "59a4f1c600ad3",
         "06fce640fa3487bfda5f6cf2d5263f8aad88334cbd07437f020f08f9814dc031ddbdc38c19c6da2583fa5429db94ada18aa"
         "7a7fb4ef8a086",
         "ce3e4ff95a60dc6697da1db1d85e6afbdf79b50a2412d7546d5f239fe14fbaadeb445fc66a01b0779d98223961111e21766"
         "282f73dd96b6f"},
        {CRYPTO_CURVE_X448,
         "203d494428b8399352665ddca42f9de8fef600908e0d461cb021f8c538345dd77c3e4806e25f46d3315c44e0a5b4371282d"
         "d2c8d5be3095f",
         "0fbcc2f993cd56d3305b0b7d9e55d4c1a8fb5dbb52f8e9a1e9b6201b165d015894e56c4d3570bee52fe205e28a78b91cdfb"
         "de71ce8d157db",
         "884a02576239ff7a2f2f63b2db6a9ff37047ac13568e1e30fe63c4a7ad1b3ee3a5700df34321d62077e63633c575c1c9545"
         "14e99da7c179d"},
    };
    for (const Case& c : cases) {
        // The vectors give unclamped scalars, which StateWithScalar clamps. The u value of the
        // second X25519 case ends in 93, with its top bit set, so that case also needs the bit to
        // be ignored.
        EXPECT_EQ(ToHex(ScalarMult(c.curve, Hex(c.scalar), Hex(c.u))), c.out);
    }
}

TEST(CryptoMont, Rfc7748IteratedThousandTimes) {
    struct Case {
        int32_t curve;
        const char* afterOne;
        const char* afterThousand;
    };
    const Case cases[] = {
        {CRYPTO_CURVE_X25519, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079",
         "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"},
        {CRYPTO_CURVE_X448,
         "3f482c8a9f19b01e6c46ee9711d9dc14fd4bf67af30765c2ae2b846a4d23a8cd0db897086239492caf350b51f833868b9bc"
         "2b3bca9cf4113",
         "aa3b4749d55b9daf1e5b00288826c467274ce3ebbdd5c17b975e09d4af6c67cf10d087202db88286e2b79fceea3ec353ef5"
         "4faa26e219f38"},
    };
    for (const Case& c : cases) {
        Bytes k((size_t)Size(c.curve), 0);
        // Both k and u start as the base point, 9 or 5. The encoding is little-endian, so the
        // value sits in the first byte.
        k[0] = c.curve == CRYPTO_CURVE_X25519 ? 9 : 5;
        Bytes u = k;
        for (int i = 1; i <= 1000; ++i) {
            Bytes next = ScalarMult(c.curve, k, u);
            // The old k becomes the next u and the result becomes the next k, so the result waits
            // in next until u has taken k. The k passed on as u is the unclamped one.
            u = k;
            k = next;
            if (i == 1) {
                EXPECT_EQ(ToHex(k), c.afterOne);
            }
        }
        EXPECT_EQ(ToHex(k), c.afterThousand);
    }
}

TEST(CryptoMont, Rfc7748DiffieHellman) {
    struct Case {
        int32_t curve;
        const char *alice, *alicePub, *bob, *bobPub, *shared;
    };
    const Case cases[] = {
        {CRYPTO_CURVE_X25519, "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {CRYPTO_CURVE_X448,
         "9a8f4925d1519f5775cf46b04b5800d4ee9ee8bae8bc5565d498c28dd9c9baf574a9419744897391006382a6f127ab1d9ac"
         "2d8c0a598726b",
         "9b08f7cc31b7e3e67d22d5aea121074a273bd2b83de09c63faa73d2c22c5d9bbc836647241d953d40c5b12da88120d53177"
         "f80e532c41fa0",
         "1c306a7ac2a0e2e0990b294470cba339e6453772b075811d8fad0d1d6927c120bb5ee8972b0d3e21374c9c921b09d1b0366"
         "f10b65173992d",
         "3eb7a829b0cd20f5bcfc0b599b6feccf6da4627107bdb0d4f345b43027d8b972fc3e34fb4232a13ca706dcb57aec3dae07b"
         "dc1c67bf33609",
         "07fff4181ac6cc95ec1c16a94a0f74d12da232ce40a77552281d282bb60c0b56fd2464c335543936521c24403085d59a449"
         "a5037514a879d"},
    };
    for (const Case& c : cases) {
        auto alice = StateWithScalar(c.curve, Hex(c.alice));
        auto bob = StateWithScalar(c.curve, Hex(c.bob));
        Bytes alicePub, bobPub, s1, s2;
        int calls = 0;
        ASSERT_EQ(RunMont(alice.get(), {}, &alicePub, &calls), 0);
        // More than one call shows that the multiplication really is divided into steps.
        EXPECT_GT(calls, 1);
        ASSERT_EQ(RunMont(bob.get(), {}, &bobPub), 0);
        EXPECT_EQ(ToHex(alicePub), c.alicePub);
        EXPECT_EQ(ToHex(bobPub), c.bobPub);
        // Each side reuses the state that made its public value, so the scalar has to survive the
        // first run.
        ASSERT_EQ(RunMont(alice.get(), bobPub, &s1), 0);
        ASSERT_EQ(RunMont(bob.get(), alicePub, &s2), 0);
        EXPECT_EQ(ToHex(s1), c.shared);
        EXPECT_EQ(ToHex(s2), c.shared);
    }
}

TEST(CryptoMont, TopBitOfPeerValueIgnoredAndBadInputsRefused) {
    auto state = StateWithScalar(CRYPTO_CURVE_X25519, OpenSslRandom(32));
    Bytes peer = Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    Bytes high = peer;
    // The last byte goes from 4f to cf, which changes bit 255 and nothing else.
    high[31] |= 0x80;
    Bytes a, b;
    ASSERT_EQ(RunMont(state.get(), peer, &a), 0);
    ASSERT_EQ(RunMont(state.get(), high, &b), 0);
    EXPECT_EQ(a, b);

    CryptoMontT other;
    EXPECT_EQ(CryptoMontInit(&other, 23), -1);
    CryptoNumT point;
    // 33 bytes is the length of neither curve, and the 31-byte export buffer below is one byte
    // short for X25519.
    Bytes wrongSize(33, 1);
    EXPECT_EQ(CryptoMontPointImport(&point, wrongSize.data(), 33), -1);
    uint8_t small[31];
    EXPECT_EQ(CryptoMontPointExport(state.get(), nullptr, 0, small, 31), -1);

    // The peer values 0 and 1 (small order) give the all-zero secret: refused on both curves.
    for (int32_t curve : {CRYPTO_CURVE_X25519, CRYPTO_CURVE_X448}) {
        auto s = StateWithScalar(curve, OpenSslRandom((size_t)Size(curve)));
        for (uint8_t low : {0, 1}) {
            Bytes bad((size_t)Size(curve), 0);
            bad[0] = low;
            // Getting -1 and not -2 shows that the import takes the value and that the refusal
            // comes from CryptoMontSecret. The second value runs on the state that has just
            // refused the first.
            EXPECT_EQ(RunMont(s.get(), bad, nullptr), -1) << curve;
        }
    }
}

TEST(CryptoMont, WycheproofVectors) {
    for (const char* name : {"x25519_test.json", "x448_test.json"}) {
        int32_t curve = std::string(name) == "x25519_test.json" ? CRYPTO_CURVE_X25519 : CRYPTO_CURVE_X448;
        CRYPTOTEST_RUN_WYCHEPROOF(checked, name, [&](const WycheproofCase& c) {
            auto state = StateWithScalar(curve, c.Field("private"));
            Bytes out;
            int32_t rc = RunMont(state.get(), c.Field("public"), &out);
            // The flag is looked at before the result, so these cases must be refused whatever
            // result the vector gives them.
            if (c.HasFlag("ZeroSharedSecret")) {
                EXPECT_EQ(rc, -1) << c.id;
            } else if (c.result == WycheproofResult::Invalid) {
                // Either refusal will do here, -2 from the import or -1 from the secret.
                EXPECT_NE(rc, 0) << c.id;
            } else {
                // Acceptable cases land here together with the valid ones and must produce the
                // listed secret.
                ASSERT_EQ(rc, 0) << c.id;
                EXPECT_EQ(ToHex(out), c.Text("shared")) << c.id;
            }
        });
        // A vector file that yields few or no cases must not count as a pass.
        EXPECT_GT(checked, 100);
    }
}

TEST(CryptoMont, AgreesWithOpenSsl) {
    for (int32_t curve : {CRYPTO_CURVE_X25519, CRYPTO_CURVE_X448}) {
        int type = curve == CRYPTO_CURVE_X25519 ? EVP_PKEY_X25519 : EVP_PKEY_X448;
        size_t size = (size_t)Size(curve);
        for (int round = 0; round < 8; ++round) {
            // Our key from the module's own random scalar; OpenSSL's peer key.
            CryptoMontT mine;
            // No scalar is put in here: the public value and the secret below both rest on the one
            // the module made, which must stay the same between the two runs.
            ASSERT_EQ(CryptoMontInit(&mine, curve), 0);
            Bytes minePub;
            ASSERT_EQ(RunMont(&mine, {}, &minePub), 0);

            EVP_PKEY* peer = nullptr;
            EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(type, nullptr);
            EVP_PKEY_keygen_init(gen);
            EVP_PKEY_keygen(gen, &peer);
            EVP_PKEY_CTX_free(gen);
            Bytes peerPub = PkeyRawPublic(peer, size);

            Bytes ours;
            ASSERT_EQ(RunMont(&mine, peerPub, &ours), 0);

            EVP_PKEY* mineKey = EVP_PKEY_new_raw_public_key(type, nullptr, minePub.data(), size);
            // mineKey holds just our public half, so OpenSSL derives with the private key of peer
            // while our side used the public one.
            EXPECT_EQ(ToHex(ours), ToHex(OpenSslDerive(peer, mineKey)));
            EVP_PKEY_free(mineKey);
            EVP_PKEY_free(peer);
        }
    }
}
