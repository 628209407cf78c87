// RSA: stepping contract, PKCS #1 v1.5 blocks, agreement with OpenSSL both ways, Wycheproof vectors.
#include <gtest/gtest.h>

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "netsdk/crypto/cpufeatures.h"
#include "netsdk/crypto/rsa.h"
#include "netsdk/crypto/support/OpenSslReference.h"
#include "netsdk/crypto/support/Wycheproof.h"

using namespace cryptotest;

namespace {

// Runs the stepped RSA code against OpenSSL and the Wycheproof vectors. A test builds a public or
// private state from big-endian byte strings, sets up a block (raw, signature or encryption), then
// steps until the result replaces the input in the state's block. Finish drives that loop, and
// OpenSslRaw supplies the unpadded reference result for the same input. Most tests share the
// generated key from Key2048, while the Wycheproof tests build a key from each vector's group.
// Setup has to come between initialisation and stepping, and each new operation needs its own
// setup.
Bytes StripZeros(Bytes bytes) {
    size_t skip = 0;
    while (skip + 1 < bytes.size() && bytes[skip] == 0) {
        ++skip;
    }
    return Bytes(bytes.begin() + (long)skip, bytes.end());
}

// Key parts as byte strings. PrivateState reads the five CRT values and takes only the length of
// n, so e and d may stay empty for a private operation. pkey is null for keys built from vectors,
// and those cannot be passed to OpenSslRaw.
struct RsaKey {
    Bytes n, e, d, p, q, dP, dQ, qInv;
    EVP_PKEY* pkey = nullptr;
};

// One 2048-bit key for the whole program: generation is the slow part.
const RsaKey& Key2048() {
    // The static initialiser runs on the first call only, so later tests get the same key. The
    // pkey inside it stays alive for the whole program because the reference operations borrow it.
    static RsaKey key = [] {
        RsaKey k;
        k.pkey = EVP_RSA_gen(2048);
        k.n = PkeyNumber(k.pkey, OSSL_PKEY_PARAM_RSA_N);
        k.e = PkeyNumber(k.pkey, OSSL_PKEY_PARAM_RSA_E);
        k.d = PkeyNumber(k.pkey, OSSL_PKEY_PARAM_RSA_D);
        k.p = PkeyNumber(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
        k.q = PkeyNumber(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
        k.dP = PkeyNumber(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        k.dQ = PkeyNumber(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        k.qInv = PkeyNumber(k.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        return k;
    }();
    return key;
}

// The exponent can be any byte string, not just a short public one: passing d here gives a private
// operation without CRT.
std::unique_ptr<CryptoRsaT> PublicState(const Bytes& n, const Bytes& e) {
    auto rsa = std::make_unique<CryptoRsaT>();
    EXPECT_EQ(CryptoRsaInitPublic(rsa.get(), n.data(), (int32_t)n.size(), e.data(), (int32_t)e.size()), 0);
    return rsa;
}

std::unique_ptr<CryptoRsaT> PrivateState(const RsaKey& k) {
    auto rsa = std::make_unique<CryptoRsaT>();
    // The blobs hold pointers into k's vectors rather than copies, so k must outlive their use.
    CryptoBlobT p{k.p.data(), (int32_t)k.p.size()}, q{k.q.data(), (int32_t)k.q.size()};
    CryptoBlobT dP{k.dP.data(), (int32_t)k.dP.size()}, dQ{k.dQ.data(), (int32_t)k.dQ.size()};
    CryptoBlobT qInv{k.qInv.data(), (int32_t)k.qInv.size()};
    EXPECT_EQ(CryptoRsaInitPrivate(rsa.get(), (int32_t)k.n.size(), &p, &q, &dP, &dQ, &qInv), 0);
    return rsa;
}

// Steps to the end with the given count per call; returns the result block and counts calls.
Bytes Finish(CryptoRsaT* rsa, int32_t count, int* calls = nullptr) {
    int32_t rc = 1;
    int n = 0;
    // A step returns 1 while work remains. The bound keeps a state that does not finish from
    // hanging the run; reaching it leaves rc at 1, and the check below then fails. n includes the
    // finishing call.
    for (; n < 100000 && rc == 1; ++n) {
        rc = CryptoRsaStep(rsa, count);
    }
    EXPECT_EQ(rc, 0);
    if (calls != nullptr) {
        *calls = n;
    }
    return Bytes(rsa->block, rsa->block + rsa->modulusLength);
}

// Raw OpenSSL operation (no padding) as the reference.
Bytes OpenSslRaw(EVP_PKEY* pkey, const Bytes& in, bool priv) {
    // Without padding the input must be exactly as long as the modulus, and the output has that
    // length too, so one size serves both buffers.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes out(in.size());
    // OpenSSL reads len as the capacity of the output buffer before writing the result length into
    // it.
    size_t len = out.size();
    if (priv) {
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
        EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size()), 1);
    } else {
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
        EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size()), 1);
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

Bytes RandomBelowModulus(const Bytes& n) {
    Bytes block = OpenSslRandom(n.size());
    // The modulus fills all its bytes, so its first byte is non-zero. A leading zero therefore
    // puts the block below the modulus while keeping the full length that raw setup needs. n must
    // not be empty.
    block[0] = 0;
    return block;
}

// DigestInfo of SHA-256 followed by the digest.
Bytes Sha256DigestInfo(const Bytes& message) {
    // The fixed prefix is 19 bytes; with the 32-byte digest the result is 51 bytes, which sets the
    // padding length in the signature tests.
    Bytes info = Hex("3031300d060960864801650304020105000420");
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(message.data(), message.size(), digest);
    info.insert(info.end(), digest, digest + sizeof(digest));
    return info;
}

} // namespace

TEST(CryptoRsa, PublicOperationStepsAndAgreesWithOpenSsl) {
    const RsaKey& k = Key2048();
    // The fixed offsets and lengths of 256 further down rely on this size.
    ASSERT_EQ(k.n.size(), 256u);
    Bytes block = RandomBelowModulus(k.n);
    auto rsa = PublicState(k.n, k.e);
    ASSERT_EQ(CryptoRsaSetupRaw(rsa.get(), block.data(), (int32_t)block.size()), 0);
    int calls = 0;
    Bytes mine = Finish(rsa.get(), 16, &calls);
    // The exponent 65537 has 17 bits, so at 16 per call the first call handles 16 and the second
    // the last one.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(rsa->stepCount, 17);
    EXPECT_EQ(mine, OpenSslRaw(k.pkey, block, false));

    // Count 0 finishes in one call; a negative count does nothing.
    ASSERT_EQ(CryptoRsaSetupRaw(rsa.get(), block.data(), (int32_t)block.size()), 0);
    EXPECT_EQ(CryptoRsaStep(rsa.get(), -1), 1);
    // Setup has put the count back from 17 to 0, and the refused call left it there.
    EXPECT_EQ(rsa->stepCount, 0);
    EXPECT_EQ(CryptoRsaStep(rsa.get(), 0), 0);
    // The way the work is split into calls must not change the result.
    EXPECT_EQ(Bytes(rsa->block, rsa->block + 256), mine);
    // Stepping a finished operation reports success again instead of starting over.
    EXPECT_EQ(CryptoRsaStep(rsa.get(), 1), 0);
}

TEST(CryptoRsa, PrivateCrtOperationAgreesWithOpenSslAndPlainExponent) {
    const RsaKey& k = Key2048();
    for (int round = 0; round < 3; ++round) {
        Bytes block = RandomBelowModulus(k.n);
        auto rsa = PrivateState(k);
        ASSERT_EQ(CryptoRsaSetupRaw(rsa.get(), block.data(), (int32_t)block.size()), 0);
        Bytes mine = Finish(rsa.get(), 64);
        // The window table exists only while the operation runs; finishing has to free it.
        EXPECT_EQ(rsa->table, nullptr);
        EXPECT_EQ(mine, OpenSslRaw(k.pkey, block, true));

        // The same through a public state with the full private exponent (long exponent, window table).
        auto plain = PublicState(k.n, k.d);
        // Both routes compute the block to the power d modulo n, so a mistake in the CRT
        // recombination shows up as a difference here, independently of OpenSSL.
        ASSERT_EQ(CryptoRsaSetupRaw(plain.get(), block.data(), (int32_t)block.size()), 0);
        EXPECT_EQ(Finish(plain.get(), 0), mine);
    }
}

// Private operations give OpenSSL's result on the mulx products (where the processor has them) and on the
// portable ones.
TEST(CryptoRsa, PrivateOperationAgreesOnEveryProductPath) {
    const RsaKey& k = Key2048();
    for (uint32_t mask : {CRYPTO_CPU_ALL, 0u}) {
        // The mask is set before the state is built, so initialisation, setup and stepping all run
        // on the same product path.
        CryptoCpuSetMask(mask);
        SCOPED_TRACE(mask == 0 ? "portable" : "all extensions");
        Bytes block = RandomBelowModulus(k.n);
        auto rsa = PrivateState(k);
        ASSERT_EQ(CryptoRsaSetupRaw(rsa.get(), block.data(), (int32_t)block.size()), 0);
        EXPECT_EQ(Finish(rsa.get(), 0), OpenSslRaw(k.pkey, block, true));
    }
    // The mask outlives this test, so it is put back for the tests that follow.
    CryptoCpuSetMask(CRYPTO_CPU_ALL);
}

TEST(CryptoRsa, AbandonedPrivateOperationReleasesItsTable) {
    const RsaKey& k = Key2048();
    Bytes block = RandomBelowModulus(k.n);
    auto rsa = PrivateState(k);
    ASSERT_EQ(CryptoRsaSetupRaw(rsa.get(), block.data(), (int32_t)block.size()), 0);
    // Four steps are far fewer than the exponent needs, so the operation stops midway with its
    // table still allocated.
    EXPECT_EQ(CryptoRsaStep(rsa.get(), 4), 1);
    EXPECT_NE(rsa->table, nullptr); // a 1024-bit CRT exponent uses the window table
    CryptoRsaRelease(rsa.get());
    EXPECT_EQ(rsa->table, nullptr);
}

// A fault in either CRT half (here a flipped bit of the p half's result) is caught by the check against the
// public exponent: the step fails and the block holds nothing of the faulty result.
TEST(CryptoRsa, FaultyCrtHalfIsNeverReleased) {
    const RsaKey& k = Key2048();
    Bytes block = RandomBelowModulus(k.n);
    for (int32_t half : {CRYPTO_RSA_CRT_ACCUM_P, CRYPTO_RSA_CRT_ACCUM_Q}) {
        auto rsa = PrivateState(k);
        ASSERT_EQ(CryptoRsaSetupRaw(rsa.get(), block.data(), (int32_t)block.size()), 0);
        // run until the p half is done (and, for the q half, until that one is nearly done)
        int32_t rc = 1;
        // Single steps stop the loop right where crtPhase leaves 0, when the p half's result is
        // complete but not yet combined.
        for (int n = 0; n < 10000 && rc == 1 && rsa->crtPhase == 0; ++n) {
            rc = CryptoRsaStep(rsa.get(), 1);
        }
        ASSERT_EQ(rc, 1);
        if (half == CRYPTO_RSA_CRT_ACCUM_Q) {
            rc = CryptoRsaStep(rsa.get(), 1); // the q half starts
            // bitIndex counts down through the q exponent. Stopping at 0, with rc still 1, leaves
            // that accumulator nearly final and the public-exponent check still ahead.
            for (int n = 0; n < 10000 && rc == 1 && rsa->bitIndex > 0; ++n) {
                rc = CryptoRsaStep(rsa.get(), 1);
            }
            ASSERT_EQ(rc, 1);
        }
        ASSERT_TRUE(rsa->blinding && rsa->constantTime);
        // One flipped bit in the stored half is enough to make the recombined result wrong.
        rsa->nums[half].words[3] ^= 0x10;
        // Count 0 runs all remaining work in one call, including the check that must notice the
        // change.
        EXPECT_EQ(CryptoRsaStep(rsa.get(), 0), CRYPTO_ERR_FAILED) << half;
        EXPECT_EQ(Bytes(rsa->block, rsa->block + 256), Bytes(256, 0)) << half;
        EXPECT_EQ(rsa->table, nullptr);
    }
}

TEST(CryptoRsa, SignatureBlocksVerifyWithOpenSsl) {
    const RsaKey& k = Key2048();
    Bytes message = OpenSslRandom(100);
    Bytes info = Sha256DigestInfo(message);
    auto rsa = PrivateState(k);
    ASSERT_EQ(CryptoRsaSetupSign(rsa.get(), info.data(), (int32_t)info.size()), 0);
    Bytes signature = Finish(rsa.get(), 64);

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k.pkey);
    EXPECT_EQ(EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()), 1);
    Bytes tampered = signature;
    tampered[100] ^= 0x01;
    // Initialising again restarts the context for a second verification; the signing below reuses
    // it the same way.
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k.pkey);
    // A rejected signature can give 0 or a negative value, so the test rules out 1 instead of
    // expecting a particular code.
    EXPECT_NE(EVP_DigestVerify(md, tampered.data(), tampered.size(), message.data(), message.size()), 1);

    // OpenSSL's signature opens, with our public operation, to the type 1 block.
    size_t sigLen = 256;
    Bytes theirs(sigLen);
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k.pkey);
    ASSERT_EQ(EVP_DigestSign(md, theirs.data(), &sigLen, message.data(), message.size()), 1);
    EVP_MD_CTX_free(md);
    auto pub = PublicState(k.n, k.e);
    ASSERT_EQ(CryptoRsaSetupRaw(pub.get(), theirs.data(), (int32_t)theirs.size()), 0);
    Bytes opened = Finish(pub.get(), 16);
    Bytes expected = {0x00, 0x01};
    // The three other bytes are 00, 01 and the 00 separator, so a 51-byte info leaves 256 - 51 - 3
    // = 202 bytes of ff.
    expected.insert(expected.end(), 256 - info.size() - 3, 0xff);
    expected.push_back(0x00);
    expected.insert(expected.end(), info.begin(), info.end());
    EXPECT_EQ(opened, expected);
    EXPECT_EQ(theirs, signature); // PKCS #1 v1.5 signatures are deterministic
}

TEST(CryptoRsa, EncryptionBlockDecryptsWithOpenSsl) {
    const RsaKey& k = Key2048();
    Bytes secret = OpenSslRandom(48);
    auto rsa = PublicState(k.n, k.e);
    ASSERT_EQ(CryptoRsaSetupEncrypt(rsa.get(), secret.data(), 48), 0);
    // Layout: 00 02, 205 non-zero bytes, 00, message.
    EXPECT_EQ(rsa->block[0], 0);
    EXPECT_EQ(rsa->block[1], 2);
    // A zero among these bytes would be taken for the separator on decryption and cut the padding
    // short. The count is 256 - 48 - 3 = 205, at indexes 2 to 206.
    for (int i = 2; i < 207; ++i) {
        EXPECT_NE(rsa->block[i], 0) << i;
    }
    EXPECT_EQ(rsa->block[207], 0);
    EXPECT_EQ(Bytes(rsa->block + 208, rsa->block + 256), secret);
    Bytes cipher = Finish(rsa.get(), 1);

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes plain(256);
    size_t len = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &len, cipher.data(), cipher.size()), 1);
    // len now holds the recovered message length, 48 here, and the rest of the buffer is dropped.
    plain.resize(len);
    EXPECT_EQ(plain, secret);
    EVP_PKEY_CTX_free(ctx);
}

TEST(CryptoRsa, BadLengthsAreRefused) {
    // All bytes ff make the modulus odd at any length used, so the length tests fail for their
    // length alone.
    Bytes modulus(521, 0xff), exponent = {1, 0, 1};
    CryptoRsaT rsa;
    // Lengths 63 and 521 are refused, while 64 is accepted further down.
    EXPECT_EQ(CryptoRsaInitPublic(&rsa, modulus.data(), 63, exponent.data(), 3), -1);
    EXPECT_EQ(CryptoRsaInitPublic(&rsa, modulus.data(), 521, exponent.data(), 3), -1);
    EXPECT_EQ(CryptoRsaInitPublic(&rsa, modulus.data(), 64, exponent.data(), 0), -2);
    Bytes even(64, 0xfe);
    EXPECT_EQ(CryptoRsaInitPublic(&rsa, even.data(), 64, exponent.data(), 3), -3);
    // Nothing set up: a step is a failure, never "finished".
    EXPECT_EQ(CryptoRsaInitPublic(&rsa, modulus.data(), 64, exponent.data(), 3), 0);
    EXPECT_EQ(CryptoRsaStep(&rsa, 0), -1);
    Bytes message(54, 1);
    EXPECT_EQ(CryptoRsaSetupSign(&rsa, message.data(), 54), -1); // 64 - 11 = 53 at most
    EXPECT_EQ(CryptoRsaSetupEncrypt(&rsa, message.data(), 54), -1);
    EXPECT_EQ(CryptoRsaSetupRaw(&rsa, message.data(), 54), -1);
    // The refused setups must not leave anything that can be stepped.
    EXPECT_EQ(CryptoRsaStep(&rsa, 0), -1);
    EXPECT_EQ(CryptoRsaSetupRaw(&rsa, modulus.data(), 64), -1); // the modulus itself is not below it
    EXPECT_EQ(CryptoRsaSetupSign(&rsa, message.data(), 53), 0);
    EXPECT_EQ(CryptoRsaStep(&rsa, 0), 0);
}

TEST(CryptoRsa, WycheproofPkcs1SignatureVerification) {
    CRYPTOTEST_RUN_WYCHEPROOF(checked, "rsa_signature_2048_sha256_test.json", [](const WycheproofCase& c) {
        // An acceptable vector permits either outcome, so there is nothing to assert.
        if (c.result == WycheproofResult::Acceptable) {
            return;
        }
        // A modulus written with a leading 00 has 257 bytes; the strip brings it to 256, the
        // length the signature must match.
        Bytes n = StripZeros(Hex(c.group["publicKey"]["modulus"]));
        Bytes e = Hex(c.group["publicKey"]["publicExponent"]);
        Bytes message = c.Field("msg"), signature = c.Field("sig");
        auto rsa = PublicState(n, e);
        bool valid = false;
        // A signature of the wrong length, or not below the modulus, is refused here and counts as
        // invalid.
        if (CryptoRsaSetupRaw(rsa.get(), signature.data(), (int32_t)signature.size()) == 0) {
            Bytes opened = Finish(rsa.get(), 16);
            Bytes info = Sha256DigestInfo(message);
            Bytes expected = {0x00, 0x01};
            expected.insert(expected.end(), n.size() - info.size() - 3, 0xff);
            expected.push_back(0x00);
            expected.insert(expected.end(), info.begin(), info.end());
            // The expected block is rebuilt and compared whole rather than parsed, so short
            // padding, altered info or trailing bytes all fail.
            valid = opened == expected;
        }
        EXPECT_EQ(valid, c.result == WycheproofResult::Valid) << c.id;
    });
    EXPECT_GT(checked, 200);
}

TEST(CryptoRsa, WycheproofPkcs1DecryptionOfValidCiphertexts) {
    int decrypted = 0;
    CRYPTOTEST_RUN_WYCHEPROOF(checked, "rsa_pkcs1_2048_test.json", [&](const WycheproofCase& c) {
        // a few keys are enough; each private operation costs milliseconds under the sanitizers
        if (c.result != WycheproofResult::Valid || decrypted > 12) {
            return;
        }
        const auto& key = c.group["privateKey"];
        RsaKey k;
        k.n = StripZeros(Hex(key["modulus"]));
        k.p = StripZeros(Hex(key["prime1"]));
        k.q = StripZeros(Hex(key["prime2"]));
        k.dP = StripZeros(Hex(key["exponent1"]));
        k.dQ = StripZeros(Hex(key["exponent2"]));
        k.qInv = StripZeros(Hex(key["coefficient"]));
        Bytes ct = c.Field("ct"), msg = c.Field("msg");
        auto rsa = PrivateState(k);
        ASSERT_EQ(CryptoRsaSetupRaw(rsa.get(), ct.data(), (int32_t)ct.size()), 0) << c.id;
        Bytes block = Finish(rsa.get(), 0);
        // 00 02 ... 00 message
        EXPECT_EQ(block[0], 0) << c.id;
        EXPECT_EQ(block[1], 2) << c.id;
        // The message length comes from the vector, so the tail is cut from the end without
        // searching for the separator. An empty message gives an empty tail, and the last byte of
        // the block must then be 0.
        Bytes tail(block.end() - (long)msg.size(), block.end());
        EXPECT_EQ(tail, msg) << c.id;
        EXPECT_EQ(block[block.size() - msg.size() - 1], 0) << c.id;
        ++decrypted;
    });
    EXPECT_GT(decrypted, 5);
}
