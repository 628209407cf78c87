/*
 * Wraps OpenSSL's random, AES, HMAC and SHA-256 calls in functions over byte vectors and strings,
 * and adds a 64-bit FNV-1a hash of its own. The functions share no state, and OpenSSL contexts are
 * held by unique_ptr so that early returns free them. Failures are reported through return values
 * or flags, not exceptions; hmacSha256 is a thin layer over hmac.
 */
#include "foundation/crypto/Crypto.h"

#include <climits>
#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "foundation/logging/Log.h"

namespace vyx::foundation {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

ByteString cryptographicRand(uint32_t count) {
    ByteString bytes(count, 0);
    if (count == 0) {
        return bytes;
    }
    // RAND_bytes takes its length as an int, so a larger count goes straight to the failure path
    // instead of being narrowed.
    if (count > static_cast<uint32_t>(INT_MAX) || RAND_bytes(bytes.data(), static_cast<int>(count)) < 1) {
        VYX_LOG_ERROR("Could not generate random bytes {}", count);
    }
    return bytes;
}

ByteString aes256CbcDecrypt(const ByteString& cipherText, const ByteString& key, const ByteString& iv,
                            bool* ok) {
    if (ok != nullptr) {
        *ok = false;
    }
    ByteString out;
    // The upper bound keeps both the input length and the 16 bytes of extra room below within int,
    // the type OpenSSL uses for lengths.
    if (key.size() != 32 || iv.size() != 16 || cipherText.size() > static_cast<size_t>(INT_MAX - 16)) {
        return out;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
        return out;
    }
    // Decryption may need a block more than the input while it runs. For a 20-byte text padded to
    // 32 bytes the buffer is 48: the update writes 16 and holds back the last block, the final
    // call adds 4, and the resize below leaves 20.
    out.resize(cipherText.size() + 16);
    int produced = 0;
    int finalProduced = 0;
    const int updateOk = EVP_DecryptUpdate(ctx.get(), out.data(), &produced, cipherText.data(),
                                           static_cast<int>(cipherText.size()));
    if (updateOk != 1) {
        produced = 0;
    }
    const int finalOk = EVP_DecryptFinal_ex(ctx.get(), out.data() + produced, &finalProduced);
    // Bad padding shows up here; the last block then adds nothing, but the bytes from the update
    // are kept.
    if (finalOk != 1) {
        finalProduced = 0;
    }
    out.resize(static_cast<size_t>(produced + finalProduced));
    if (ok != nullptr) {
        *ok = updateOk == 1 && finalOk == 1;
    }
    return out;
}

// `digest` must point to an EVP_MD; the void pointer spares users of the header the OpenSSL
// includes. `out` is replaced only on success.
bool hmac(const ByteString& data, const ByteString& key, const void* digest, ByteString& out) {
    if (key.size() > static_cast<size_t>(INT_MAX) || digest == nullptr) {
        return false;
    }
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const unsigned char kEmpty = 0;
    // An empty vector may return a null data(), and OpenSSL's HMAC interface can read a null key
    // as "reuse the earlier one", so an empty key points at a real byte with length 0.
    const unsigned char* keyBytes = key.empty() ? &kEmpty : key.data();
    if (HMAC(static_cast<const EVP_MD*>(digest), keyBytes, static_cast<int>(key.size()), data.data(),
             data.size(), result, &length) == nullptr) {
        return false;
    }
    out.assign(result, result + length);
    return true;
}

std::string hmacSha256(const std::string& data, const std::string& key) {
    ByteString out;
    if (!hmac(ByteString(data.begin(), data.end()), ByteString(key.begin(), key.end()), EVP_sha256(), out)) {
        return std::string();
    }
    return std::string(out.begin(), out.end());
}

std::string sha256(const std::string& text) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1) {
        return std::string();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa3 gives index 10, 'a', then index 3, '3'.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

uint64_t fnv1aHash(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : text) {
        // Sign extension makes bytes from 0x80 up flip the high bits too: 0xe9 enters as
        // 0xffffffffffffffe9. The hash therefore matches plain FNV-1a only for text whose bytes
        // are all below 0x80, and dropping the signed cast would change the other results.
        hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
        hash *= 0x100000001b3ull;
    }
    return hash;
}

} // namespace vyx::foundation
