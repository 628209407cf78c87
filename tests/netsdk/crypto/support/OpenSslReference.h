// OpenSSL as the independent reference of the crypto tests: digests, MACs, ciphers, key parameters and
// key agreement through EVP, and conversions between its numbers and ours.
#pragma once

#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "netsdk/crypto/hash.h"
#include "netsdk/crypto/support/CryptoTestUtil.h"

namespace cryptotest {

inline Bytes OpenSslRandom(size_t length) {
    Bytes out(length);
    if (length > 0) {
        RAND_bytes(out.data(), static_cast<int>(length));
    }
    return out;
}

inline const EVP_MD* OpenSslDigest(CryptoHashTypeE type) {
    switch (type) {
    case CRYPTO_HASH_MD5:
        return EVP_md5();
    case CRYPTO_HASH_SHA1:
        return EVP_sha1();
    case CRYPTO_HASH_SHA224:
        return EVP_sha224();
    case CRYPTO_HASH_SHA256:
        return EVP_sha256();
    case CRYPTO_HASH_SHA384:
        return EVP_sha384();
    case CRYPTO_HASH_SHA512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

inline Bytes OpenSslHash(CryptoHashTypeE type, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, OpenSslDigest(type), nullptr);
    out.resize(length);
    return out;
}

inline Bytes OpenSslHmac(CryptoHashTypeE type, const Bytes& key, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    static const uint8_t none = 0; // OpenSSL refuses a null key even when empty
    HMAC(OpenSslDigest(type), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
         data.empty() ? &none : data.data(), data.size(), out.data(), &length);
    out.resize(length);
    return out;
}

struct Sealed {
    Bytes cipher;
    Bytes tag;
};

// AEAD sealing (AES-GCM or ChaCha20-Poly1305) with a 16-byte tag.
inline Sealed OpenSslSeal(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& aad,
                          const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
    int length = 0;
    if (!aad.empty()) {
        EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
    }
    Sealed out{Bytes(plain.size()), Bytes(16)};
    if (!plain.empty()) {
        EVP_EncryptUpdate(ctx, out.cipher.data(), &length, plain.data(), static_cast<int>(plain.size()));
    }
    EVP_EncryptFinal_ex(ctx, nullptr, &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Whole blocks through an unpadded cipher (AES-CBC).
inline Bytes OpenSslBlocks(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
                           bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size() + 16);
    int length = 0;
    EVP_CipherUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(length));
    return out;
}

// Magnitude of a number as an OpenSSL BIGNUM (caller frees).
inline BIGNUM* NumToBn(const CryptoNumT& num) {
    Bytes bytes = NumToBytes(num, CRYPTO_NUM_MAXBYTES);
    return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

inline Bytes BnToBytes(const BIGNUM* bn, int length) {
    Bytes out(static_cast<size_t>(length));
    BN_bn2binpad(bn, out.data(), length);
    return out;
}

// A big-number parameter of a key (OSSL_PKEY_PARAM_*), big-endian without leading zeros.
inline Bytes PkeyNumber(EVP_PKEY* pkey, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// The raw public value of an X25519 / X448 key.
inline Bytes PkeyRawPublic(EVP_PKEY* pkey, size_t size) {
    Bytes out(size);
    EVP_PKEY_get_raw_public_key(pkey, out.data(), &size);
    out.resize(size);
    return out;
}

// The uncompressed point of an EC key.
inline Bytes PkeyEcPoint(EVP_PKEY* pkey) {
    Bytes out(200);
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length);
    out.resize(length);
    return out;
}

// The shared secret of mine and peer; empty when OpenSSL refuses.
inline Bytes OpenSslDerive(EVP_PKEY* mine, EVP_PKEY* peer) {
    Bytes out(128);
    size_t length = out.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, out.data(), &length) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? length : 0);
    return out;
}

} // namespace cryptotest
