// Public-key operations: the SDK's stepwise code run to completion, next to OpenSSL EVP on the same inputs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "netsdk/crypto/curves.h"
#include "netsdk/crypto/rsa.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Times key agreement, ECDSA and RSA in the SDK next to the same operations in OpenSSL. OpenSSL
// generates the keys, and helpers export them as bytes for the SDK to import, all before the timed
// loops. The SDK's curve operations work in steps: a call returns 1 while work remains, and Drive
// repeats it until another value comes back, with 0 meaning success. Drive gives up after 100000
// calls and then returns 1, which callers that check the result treat as a failure.
template <typename F>
int32_t Drive(F call) {
    int32_t rc = 1;
    for (int n = 0; n < 100000 && rc == 1; ++n) {
        rc = call();
    }
    return rc;
}

// Returns the number as big-endian bytes without leading zeros, so the length can vary: a P-256
// private key is usually 32 bytes but sometimes shorter. Callers therefore pass on the vector's
// size.
Bytes Param(EVP_PKEY* pkey, const char* name) {
    // Must start as null so that OpenSSL allocates the number; it then belongs to this function,
    // which frees it.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    Bytes out((size_t)BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// size must be the exact raw key length of the curve, 32 for X25519 or 56 for X448, since the
// result is not resized afterwards.
Bytes RawPublic(EVP_PKEY* pkey, size_t size) {
    Bytes out(size);
    EVP_PKEY_get_raw_public_key(pkey, out.data(), &size);
    return out;
}

Bytes EcPublic(EVP_PKEY* pkey) {
    // Ample for both curves used here: an uncompressed P-384 point takes 1 + 2 * 48 = 97 bytes.
    // The vector is cut to the real length below.
    Bytes out(200);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len);
    out.resize(len);
    return out;
}

// ---- Montgomery curves ----

void MontSecret(benchmark::State& st, int32_t curve, int type) {
    // type selects the OpenSSL key while curve selects the key length and the SDK set-up, so the
    // caller must pass two values that name the same curve.
    EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, type == EVP_PKEY_X25519 ? "X25519" : "X448");
    Bytes peerPub = RawPublic(peer, curve == CRYPTO_CURVE_X25519 ? 32 : 56);
    auto state = std::make_unique<CryptoMontT>();
    // Initialisation and the import of the peer's point stay outside the loop, so only the secret
    // computation is timed.
    CryptoMontInit(state.get(), curve);
    CryptoNumT point;
    CryptoMontPointImport(&point, peerPub.data(), (int32_t)peerPub.size());
    for (auto _ : st) {
        if (Drive([&] { return CryptoMontSecret(state.get(), &point, nullptr, nullptr); }) != 0) {
            st.SkipWithError("failed");
        }
    }
    EVP_PKEY_free(peer);
}

// Borrows both keys; the caller frees them. Only the private half of mine and the public half of
// peer matter to the result.
void OpenSslDerive(benchmark::State& st, EVP_PKEY* mine, EVP_PKEY* peer) {
    // Large enough for each curve used: the secrets are 32 bytes for X25519 and P-256, 48 for
    // P-384 and 56 for X448.
    Bytes out(64);
    for (auto _ : st) {
        // A new context per iteration means that its set-up and release count towards the OpenSSL
        // time.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        // Reset every time, because the derive call reads it as the buffer size and overwrites it
        // with the secret's length.
        size_t len = out.size();
        EVP_PKEY_derive(ctx, out.data(), &len);
        EVP_PKEY_CTX_free(ctx);
    }
}

void BM_X25519_Sdk(benchmark::State& st) {
    MontSecret(st, CRYPTO_CURVE_X25519, EVP_PKEY_X25519);
}
void BM_X448_Sdk(benchmark::State& st) {
    MontSecret(st, CRYPTO_CURVE_X448, EVP_PKEY_X448);
}

void BM_X25519_OpenSsl(benchmark::State& st) {
    EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    OpenSslDerive(st, a, b);
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
}

void BM_X448_OpenSsl(benchmark::State& st) {
    EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "X448");
    EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "X448");
    OpenSslDerive(st, a, b);
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
}

// ---- NIST curves ----

const char* CurveName(int32_t curve) {
    // Every value other than P-256 is taken as P-384, so only these two curves may be passed in.
    return curve == CRYPTO_CURVE_P256 ? "P-256" : "P-384";
}

void NistEcdhSdk(benchmark::State& st, int32_t curve) {
    EVP_PKEY* peer = EVP_EC_gen(CurveName(curve));
    Bytes peerPub = EcPublic(peer);
    auto state = std::make_unique<CryptoNistDhT>();
    CryptoNistInitDh(state.get(), curve);
    CryptoNistPointT point;
    // The peer's key is imported once; the loop reuses the same point and state for each secret.
    CryptoNistPointImport(&point, peerPub.data(), (int32_t)peerPub.size());
    for (auto _ : st) {
        if (Drive([&] { return CryptoNistSecret(state.get(), &point, nullptr, nullptr); }) != 0) {
            st.SkipWithError("failed");
        }
    }
    EVP_PKEY_free(peer);
}

void NistEcdhOpenSsl(benchmark::State& st, int32_t curve) {
    EVP_PKEY* a = EVP_EC_gen(CurveName(curve));
    EVP_PKEY* b = EVP_EC_gen(CurveName(curve));
    OpenSslDerive(st, a, b);
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
}

void BM_P256_Ecdh_Sdk(benchmark::State& st) {
    NistEcdhSdk(st, CRYPTO_CURVE_P256);
}
void BM_P256_Ecdh_OpenSsl(benchmark::State& st) {
    NistEcdhOpenSsl(st, CRYPTO_CURVE_P256);
}
void BM_P384_Ecdh_Sdk(benchmark::State& st) {
    NistEcdhSdk(st, CRYPTO_CURVE_P384);
}
void BM_P384_Ecdh_OpenSsl(benchmark::State& st) {
    NistEcdhOpenSsl(st, CRYPTO_CURVE_P384);
}

// Holds one key pair in both forms, pkey for OpenSSL and the imported d and pub for the SDK, plus
// a random digest to sign. It owns pkey and frees it on destruction, so it is used in place and
// not copied.
struct EcdsaFixture {
    EVP_PKEY* pkey;
    CryptoNumT d;
    CryptoNistPointT pub;
    // Its size must match the literal 32 that the SDK calls pass as digest length.
    Bytes digest = Bytes(32);
    explicit EcdsaFixture(int32_t curve) {
        pkey = EVP_EC_gen(CurveName(curve));
        Bytes priv = Param(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
        CryptoNumImport(&d, priv.data(), (int32_t)priv.size());
        Bytes p = EcPublic(pkey);
        CryptoNistPointImport(&pub, p.data(), (int32_t)p.size());
        RAND_bytes(digest.data(), (int)digest.size());
    }
    ~EcdsaFixture() { EVP_PKEY_free(pkey); }
};

void BM_P256_Sign_Sdk(benchmark::State& st) {
    EcdsaFixture f(CRYPTO_CURVE_P256);
    auto dsa = std::make_unique<CryptoNistDsaT>();
    CryptoNistInitDsa(dsa.get(), CRYPTO_CURVE_P256);
    // An ECDSA signature is a pair of numbers, which the SDK keeps separately where OpenSSL writes
    // one DER structure.
    CryptoNumT sig[2];
    for (auto _ : st) {
        Drive([&] { return CryptoNistSign(dsa.get(), &f.d, f.digest.data(), 32, sig, nullptr); });
    }
}

void BM_P256_Sign_OpenSsl(benchmark::State& st) {
    EcdsaFixture f(CRYPTO_CURVE_P256);
    // A DER-encoded P-256 signature needs at most 72 bytes: two integers of up to 2 + 33 bytes and
    // a 2-byte header.
    Bytes der(100);
    for (auto _ : st) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
        EVP_PKEY_sign_init(ctx);
        // Has to be set again for each signature, since signing replaces the capacity with the
        // length written, and that length varies.
        size_t len = der.size();
        EVP_PKEY_sign(ctx, der.data(), &len, f.digest.data(), f.digest.size());
        EVP_PKEY_CTX_free(ctx);
    }
}

void BM_P256_Verify_Sdk(benchmark::State& st) {
    EcdsaFixture f(CRYPTO_CURVE_P256);
    auto dsa = std::make_unique<CryptoNistDsaT>();
    CryptoNistInitDsa(dsa.get(), CRYPTO_CURVE_P256);
    CryptoNumT sig[2];
    // Signs once before timing, so the loop verifies a genuine signature with the same dsa state.
    Drive([&] { return CryptoNistSign(dsa.get(), &f.d, f.digest.data(), 32, sig, nullptr); });
    for (auto _ : st) {
        if (Drive([&] { return CryptoNistVerify(dsa.get(), &f.pub, f.digest.data(), 32, sig, nullptr); }) !=
            0) {
            st.SkipWithError("failed");
        }
    }
}

void BM_P256_Verify_OpenSsl(benchmark::State& st) {
    EcdsaFixture f(CRYPTO_CURVE_P256);
    Bytes der(100);
    size_t len = der.size();
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
    EVP_PKEY_sign_init(sctx);
    // len now holds the actual signature length, and the verify call below must get that rather
    // than the buffer size.
    EVP_PKEY_sign(sctx, der.data(), &len, f.digest.data(), f.digest.size());
    EVP_PKEY_CTX_free(sctx);
    for (auto _ : st) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
        EVP_PKEY_verify_init(ctx);
        // Only 1 means a valid signature; a mismatch gives 0 and other errors can be negative, so
        // testing for non-zero would not do.
        if (EVP_PKEY_verify(ctx, der.data(), len, f.digest.data(), f.digest.size()) != 1) {
            st.SkipWithError("failed");
        }
        EVP_PKEY_CTX_free(ctx);
    }
}

// ---- RSA-2048 ----

struct RsaFixture {
    // Must stay the first member: members are initialised in declaration order, and the vectors
    // below are read from this key.
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    Bytes n = Param(pkey, OSSL_PKEY_PARAM_RSA_N), e = Param(pkey, OSSL_PKEY_PARAM_RSA_E);
    Bytes p = Param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1), q = Param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    Bytes dP = Param(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1), dQ = Param(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    Bytes qInv = Param(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // Arbitrary filler. No digest algorithm is set on the context, so OpenSSL pads and signs these
    // bytes as they are.
    Bytes digestInfo = Bytes(51, 0x5a);
    Bytes signature = Bytes(256);
    // Creates the signature that both verify benchmarks take as input and that the SDK's signing
    // result is compared with.
    RsaFixture() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        size_t len = signature.size();
        EVP_PKEY_sign(ctx, signature.data(), &len, digestInfo.data(), digestInfo.size());
        EVP_PKEY_CTX_free(ctx);
    }
    ~RsaFixture() { EVP_PKEY_free(pkey); }
};

// Generating a 2048-bit key is slow, so one fixture is made on first use and shared by the four
// RSA benchmarks. Each of them calls this before its timed loop.
RsaFixture& Rsa() {
    static RsaFixture fixture;
    return fixture;
}

void BM_Rsa2048_Verify_Sdk(benchmark::State& st) {
    RsaFixture& f = Rsa();
    auto rsa = std::make_unique<CryptoRsaT>();
    for (auto _ : st) {
        // Key set-up is repeated in each iteration and so is part of the measured time. The
        // modulus of a 2048-bit key has its top bit set, so it always exports as exactly 256
        // bytes.
        CryptoRsaInitPublic(rsa.get(), f.n.data(), 256, f.e.data(), (int32_t)f.e.size());
        CryptoRsaSetupRaw(rsa.get(), f.signature.data(), 256);
        // PKCS#1 v1.5 padding places the message at the end of the block, so the 51 bytes start at
        // 256 - 51 = 205. The step is called once without Drive, so any result but 0 counts as a
        // failure.
        if (CryptoRsaStep(rsa.get(), 0) != 0 || memcmp(rsa->block + 205, f.digestInfo.data(), 51) != 0) {
            st.SkipWithError("failed");
        }
    }
}

void BM_Rsa2048_Verify_OpenSsl(benchmark::State& st) {
    RsaFixture& f = Rsa();
    for (auto _ : st) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
        EVP_PKEY_verify_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        if (EVP_PKEY_verify(ctx, f.signature.data(), 256, f.digestInfo.data(), f.digestInfo.size()) != 1) {
            st.SkipWithError("failed");
        }
        EVP_PKEY_CTX_free(ctx);
    }
}

void BM_Rsa2048_Sign_Sdk(benchmark::State& st) {
    RsaFixture& f = Rsa();
    auto rsa = std::make_unique<CryptoRsaT>();
    // The blobs refer to the fixture's vectors, which live until the program ends. Sizes come from
    // the vectors because Param drops leading zeros.
    CryptoBlobT p{f.p.data(), (int32_t)f.p.size()}, q{f.q.data(), (int32_t)f.q.size()};
    CryptoBlobT dP{f.dP.data(), (int32_t)f.dP.size()}, dQ{f.dQ.data(), (int32_t)f.dQ.size()};
    CryptoBlobT qInv{f.qInv.data(), (int32_t)f.qInv.size()};
    for (auto _ : st) {
        CryptoRsaInitPrivate(rsa.get(), 256, &p, &q, &dP, &dQ, &qInv);
        CryptoRsaSetupSign(rsa.get(), f.digestInfo.data(), 51);
        // This padding contains no random part, so the same key and input always give the same
        // signature and the SDK's output can be compared byte for byte with OpenSSL's.
        if (CryptoRsaStep(rsa.get(), 0) != 0 || memcmp(rsa->block, f.signature.data(), 256) != 0) {
            st.SkipWithError("failed");
        }
    }
}

void BM_Rsa2048_Sign_OpenSsl(benchmark::State& st) {
    RsaFixture& f = Rsa();
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
    Bytes out(256);
    for (auto _ : st) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        size_t len = out.size();
        EVP_PKEY_sign(ctx, out.data(), &len, f.digestInfo.data(), f.digestInfo.size());
        EVP_PKEY_CTX_free(ctx);
    }
}

} // namespace

// Registered in pairs, SDK first and OpenSSL second, so that the rows to compare appear next to
// each other.
BENCHMARK(BM_X25519_Sdk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X25519_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X448_Sdk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X448_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P256_Ecdh_Sdk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P256_Ecdh_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P384_Ecdh_Sdk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P384_Ecdh_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P256_Sign_Sdk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P256_Sign_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P256_Verify_Sdk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P256_Verify_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048_Verify_Sdk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048_Verify_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048_Sign_Sdk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048_Sign_OpenSsl)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
