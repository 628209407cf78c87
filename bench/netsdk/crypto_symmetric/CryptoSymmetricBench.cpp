// Throughput of the SDK's digests and AEAD ciphers against OpenSSL EVP on identical 16 KiB inputs.
#include "netsdk/crypto/chacha20poly1305.h"
#include "netsdk/crypto/cpufeatures.h"
#include "netsdk/crypto/gcm.h"
#include "netsdk/crypto/hmac.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <vector>

namespace {

// Measures how fast the SDK hashes, authenticates, seals and opens data, next to OpenSSL doing the
// hashing, authenticating and sealing on the same bytes. Inputs and cipher keys are prepared
// before the timed loop, the loop repeats one operation, and the byte count set afterwards turns
// the time into throughput. The SDK's CPU mask is process-wide state: SelectPath sets it from the
// benchmark argument and Finish puts the full mask back, so those two belong together around a
// loop.
constexpr size_t kRecord = 16384;

// Fills by a fixed formula, so both libraries see the same bytes on every run. The cast keeps the
// low eight bits: seed 1 gives 1, 32, 63 and so on, and index 9 gives 1 + 279 = 280, stored as 24.
std::vector<uint8_t> Filled(size_t length, uint8_t seed) {
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; i++) {
        out[i] = static_cast<uint8_t>(seed + i * 31);
    }
    return out;
}

// ChaCha20-Poly1305 and HMAC take all 32 bytes, AES-128 just the first 16. The calls pass key,
// nonce and AAD lengths as literals, so a shorter vector here would be read past its end unless
// the calls change too.
const std::vector<uint8_t> kKey = Filled(32, 1);
const std::vector<uint8_t> kIv = Filled(12, 2);
const std::vector<uint8_t> kAad = Filled(13, 3);

// Arg 1 runs the code with every CPU extension, arg 0 the portable code.
void SelectPath(benchmark::State& state) {
    // Callers do this before they initialise a context, so key setup runs under the same mask as
    // the timed work.
    CryptoCpuSetMask(state.range(0) ? CRYPTO_CPU_ALL : 0);
    state.SetLabel(state.range(0) ? "accelerated" : "portable");
}

void Finish(benchmark::State& state, size_t bytes) {
    // Both factors are widened to 64 bits before multiplying; 1000 iterations of 16384 bytes
    // report 16,384,000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    // Without this, the portable run would leave the extensions switched off for whatever runs
    // next in the process.
    CryptoCpuSetMask(CRYPTO_CPU_ALL);
}

void BM_Sha256_Sdk(benchmark::State& state) {
    SelectPath(state);
    std::vector<uint8_t> data = Filled(kRecord, 4);
    uint8_t digest[32];
    for (auto _ : state) {
        // The context is started afresh in each iteration because the final call ends the hash, so
        // setup and padding are part of the measured time.
        CryptoSha2T sha;
        CryptoSha2Init(&sha, 32);
        CryptoSha2Update(&sha, data.data(), static_cast<int32_t>(data.size()));
        CryptoSha2Final(&sha, digest, 32);
        // Marks the digest as used; otherwise the compiler could drop work whose result nobody
        // reads.
        benchmark::DoNotOptimize(digest);
    }
    Finish(state, kRecord);
}
BENCHMARK(BM_Sha256_Sdk)->Arg(1)->Arg(0);

void BM_Sha256_OpenSsl(benchmark::State& state) {
    std::vector<uint8_t> data = Filled(kRecord, 4);
    uint8_t digest[32];
    // One context serves the whole run, so allocation stays out of the timing; EVP_DigestInit_ex
    // resets it for each message.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        unsigned int length = 0;
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecord));
}
BENCHMARK(BM_Sha256_OpenSsl);

void BM_HmacSha256_Sdk(benchmark::State& state) {
    // The argument is the message length here, so it cannot also choose the code path; this
    // benchmark runs with the full mask only.
    CryptoCpuSetMask(CRYPTO_CPU_ALL);
    const size_t length = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data = Filled(length, 5);
    uint8_t tag[32];
    for (auto _ : state) {
        CryptoHmacCalc(tag, 32, data.data(), static_cast<int32_t>(length), kKey.data(), 32,
                       CRYPTO_HASH_SHA256);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}
// At 64 bytes the fixed cost of keying and finishing dominates; at 16384 bytes the hashing itself
// does.
BENCHMARK(BM_HmacSha256_Sdk)->Arg(64)->Arg(kRecord);

void BM_HmacSha256_OpenSsl(benchmark::State& state) {
    const size_t length = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data = Filled(length, 5);
    uint8_t tag[32];
    for (auto _ : state) {
        unsigned int out = 0;
        // The one-shot call takes the raw key each time, as the SDK's call does, so both sides pay
        // for key setup per message.
        HMAC(EVP_sha256(), kKey.data(), 32, data.data(), length, tag, &out);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}
BENCHMARK(BM_HmacSha256_OpenSsl)->Arg(64)->Arg(kRecord);

void BM_Aes128GcmSeal_Sdk(benchmark::State& state) {
    SelectPath(state);
    std::vector<uint8_t> data = Filled(kRecord, 6);
    uint8_t tag[16];
    CryptoGcmT gcm;
    // Keyed once outside the loop, so the figure covers the per-record work and not the key setup.
    CryptoGcmInit(&gcm, kKey.data(), 16);
    for (auto _ : state) {
        // Encrypts in place, so each pass seals the previous pass's output. The contents change
        // but the length does not, so the amount of work stays equal.
        CryptoGcmEncrypt(&gcm, data.data(), static_cast<int32_t>(kRecord), kIv.data(), 12, kAad.data(), 13,
                         tag, 16);
        benchmark::DoNotOptimize(tag);
    }
    Finish(state, kRecord);
}
BENCHMARK(BM_Aes128GcmSeal_Sdk)->Arg(1)->Arg(0);

void BM_Aes128GcmOpen_Sdk(benchmark::State& state) {
    CryptoCpuSetMask(CRYPTO_CPU_ALL);
    std::vector<uint8_t> plain = Filled(kRecord, 6);
    uint8_t tag[16];
    CryptoGcmT gcm;
    CryptoGcmInit(&gcm, kKey.data(), 16);
    std::vector<uint8_t> sealed = plain;
    // Seals one record ahead of the timing to get a ciphertext and tag that belong together for
    // the loop to open.
    CryptoGcmEncrypt(&gcm, sealed.data(), static_cast<int32_t>(kRecord), kIv.data(), 12, kAad.data(), 13, tag,
                     16);
    std::vector<uint8_t> data(kRecord);
    for (auto _ : state) {
        // Decryption overwrites its input, so the ciphertext has to be restored before each pass.
        // The vector already has the right size, so this is a 16 KiB copy without allocation, and
        // it counts towards the measured time.
        data = sealed;
        benchmark::DoNotOptimize(CryptoGcmDecrypt(&gcm, data.data(), static_cast<int32_t>(kRecord),
                                                  kIv.data(), 12, kAad.data(), 13, tag, 16));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecord));
}
BENCHMARK(BM_Aes128GcmOpen_Sdk);

// Shared by both OpenSSL ciphers; the caller supplies the control code that reads the tag for its
// cipher.
void OpenSslAeadSeal(benchmark::State& state, const EVP_CIPHER* cipher, int tagControl) {
    std::vector<uint8_t> data = Filled(kRecord, 6);
    uint8_t tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets cipher and key but no nonce, so the key is expanded once, as in the SDK benchmarks.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey.data(), nullptr);
    for (auto _ : state) {
        int length = 0;
        // Null cipher and key keep the ones already set; only the nonce is loaded, which starts a
        // new message.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kIv.data());
        // A null output pointer tells EVP that these bytes are additional data; they must go in
        // before the plaintext.
        EVP_EncryptUpdate(ctx, nullptr, &length, kAad.data(), 13);
        EVP_EncryptUpdate(ctx, data.data(), &length, data.data(), static_cast<int>(kRecord));
        EVP_EncryptFinal_ex(ctx, nullptr, &length);
        // The tag exists only after the final call, which itself yields no ciphertext for these
        // ciphers and so gets a null output.
        EVP_CIPHER_CTX_ctrl(ctx, tagControl, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecord));
}

void BM_Aes128GcmSeal_OpenSsl(benchmark::State& state) {
    OpenSslAeadSeal(state, EVP_aes_128_gcm(), EVP_CTRL_GCM_GET_TAG);
}
BENCHMARK(BM_Aes128GcmSeal_OpenSsl);

void BM_ChachaPolySeal_Sdk(benchmark::State& state) {
    SelectPath(state);
    std::vector<uint8_t> data = Filled(kRecord, 7);
    uint8_t tag[16];
    CryptoChachaT chacha;
    CryptoChachaInit(&chacha, kKey.data(), 32);
    for (auto _ : state) {
        CryptoChachaEncrypt(&chacha, data.data(), static_cast<int32_t>(kRecord), kIv.data(), 12, kAad.data(),
                            13, tag, 16);
        benchmark::DoNotOptimize(tag);
    }
    Finish(state, kRecord);
}
BENCHMARK(BM_ChachaPolySeal_Sdk)->Arg(1)->Arg(0);

void BM_ChachaPolyOpen_Sdk(benchmark::State& state) {
    CryptoCpuSetMask(CRYPTO_CPU_ALL);
    std::vector<uint8_t> sealed = Filled(kRecord, 7);
    uint8_t tag[16];
    CryptoChachaT chacha;
    CryptoChachaInit(&chacha, kKey.data(), 32);
    CryptoChachaEncrypt(&chacha, sealed.data(), static_cast<int32_t>(kRecord), kIv.data(), 12, kAad.data(),
                        13, tag, 16);
    std::vector<uint8_t> data(kRecord);
    for (auto _ : state) {
        // Same pattern as the AES open benchmark: restore the ciphertext, then decrypt it in
        // place.
        data = sealed;
        benchmark::DoNotOptimize(CryptoChachaDecrypt(&chacha, data.data(), static_cast<int32_t>(kRecord),
                                                     kIv.data(), 12, kAad.data(), 13, tag, 16));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecord));
}
BENCHMARK(BM_ChachaPolyOpen_Sdk);

void BM_ChachaPolySeal_OpenSsl(benchmark::State& state) {
    OpenSslAeadSeal(state, EVP_chacha20_poly1305(), EVP_CTRL_AEAD_GET_TAG);
}
BENCHMARK(BM_ChachaPolySeal_OpenSsl);

} // namespace

BENCHMARK_MAIN();
