#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vyx::foundation {

using ByteString = std::vector<uint8_t>;

// Random bytes from OpenSSL; on failure the error is logged and the vector stays zero-filled.
ByteString cryptographicRand(uint32_t count);

// Decrypts AES-256-CBC with PKCS#7 padding. A wrong key or broken padding yields the bytes produced
// before the failure; pass `ok` to learn whether the whole decryption succeeded.
ByteString aes256CbcDecrypt(const ByteString& cipherText, const ByteString& key, const ByteString& iv,
                            bool* ok = nullptr);

// General HMAC over an OpenSSL digest (an `const EVP_MD*`).
bool hmac(const ByteString& data, const ByteString& key, const void* digest, ByteString& out);
// Raw 32-byte HMAC-SHA256; empty on failure.
std::string hmacSha256(const std::string& data, const std::string& key);
// Lower-case hexadecimal SHA-256; empty on failure.
std::string sha256(const std::string& text);
// 64-bit FNV-1a over the text's bytes taken as signed 8-bit values (stored identifiers rely on it).
uint64_t fnv1aHash(const std::string& text);

} // namespace vyx::foundation
