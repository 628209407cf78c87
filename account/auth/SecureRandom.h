#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyx::auth {

// Bytes from the cryptographic random source. False when the source fails; the caller must then
// give up rather than use the buffer.
[[nodiscard]] bool secureRandomBytes(void* out, size_t count);

// A random signed 32-bit nonce.
[[nodiscard]] bool makeNonce(int32_t& out);

// A PKCE code verifier: 32 random bytes in URL-safe Base64 without padding (43 characters).
[[nodiscard]] bool makePkceVerifier(std::string& out);
// Its "S256" challenge: URL-safe Base64 of its SHA-256, without padding.
std::string pkceChallengeS256(const std::string& verifier);

// Tests replace the source to see a failure propagate; null restores the real one.
using RandomSource = bool (*)(void* out, size_t count);
void setRandomSourceForTesting(RandomSource source);

} // namespace vyx::auth
