/*
 * Supplies random bytes from a replaceable source and builds the sign-in values on them: nonces
 * and the PKCE verifier, whose challenge is its SHA-256 hash. Failures are returned, and callers
 * must check them before using a value.
 */
#include "account/auth/SecureRandom.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "foundation/strings/StringUtils.h"

namespace vyx::auth {

namespace {

bool opensslRandom(void* out, size_t count) {
    // RAND_bytes takes its length as an int, so a larger count would not survive the cast.
    if (count > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    return count == 0 || RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(count)) == 1;
}

std::atomic<RandomSource> gSource{&opensslRandom};

} // namespace

void setRandomSourceForTesting(RandomSource source) {
    gSource.store(source != nullptr ? source : &opensslRandom);
}

bool secureRandomBytes(void* out, size_t count) {
    return gSource.load()(out, count);
}

bool makeNonce(int32_t& out) {
    uint32_t value = 0;
    if (!secureRandomBytes(&value, sizeof(value))) {
        return false;
    }
    // Copies the bits, so negative nonces occur too; on failure `out` keeps its old value.
    std::memcpy(&out, &value, sizeof(out));
    return true;
}

bool makePkceVerifier(std::string& out) {
    out.clear();
    unsigned char bytes[32];
    if (!secureRandomBytes(bytes, sizeof(bytes))) {
        return false;
    }
    // 32 bytes become 43 characters without padding, the shortest verifier PKCE allows.
    out = foundation::base64Encode(std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes)),
                                   foundation::Base64UrlSafe | foundation::Base64NoPadding);
    return true;
}

std::string pkceChallengeS256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Hashes the verifier's text, not the random bytes behind it, as the S256 method requires.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return foundation::base64Encode(std::string(reinterpret_cast<const char*>(digest), sizeof(digest)),
                                    foundation::Base64UrlSafe | foundation::Base64NoPadding);
}

} // namespace vyx::auth
