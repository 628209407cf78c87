// Helpers of the symmetric crypto tests: interesting lengths and code-path selection, with the shared
// crypto test helpers, Wycheproof runner and OpenSSL reference.
#pragma once

#include "netsdk/crypto/cpufeatures.h"
#include "netsdk/crypto/cryptoerr.h"
#include "netsdk/crypto/support/OpenSslReference.h"
#include "netsdk/crypto/support/Wycheproof.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace cryptotest {

// Lengths around every block boundary that matters, then a few random ones.
inline std::vector<size_t> InterestingLengths(std::mt19937& rng, size_t randomCount = 8,
                                              size_t maxRandom = 5000) {
    std::vector<size_t> lengths = {0,   1,   15,  16,   17,   31,   32,   33,   55,   56,  63,
                                   64,  65,  111, 112,  113,  127,  128,  129,  255,  256, 257,
                                   511, 512, 513, 1023, 1024, 1025, 2047, 2048, 2049, 4096};
    for (size_t i = 0; i < randomCount; i++) {
        lengths.push_back(rng() % maxRandom);
    }
    return lengths;
}

// Each code path this machine can run: all extensions, AVX2 without AVX-512, and the portable code.
struct CodePath {
    uint32_t mask;
    const char* name;
};

inline std::vector<CodePath> CodePaths() {
    CryptoCpuSetMask(CRYPTO_CPU_ALL);
    uint32_t have = CryptoCpuFeatures();
    std::vector<CodePath> paths;
    if (have & CRYPTO_CPU_AVX512) {
        paths.push_back({CRYPTO_CPU_ALL, "all extensions"});
        paths.push_back({CRYPTO_CPU_ALL & ~CRYPTO_CPU_AVX512, "without AVX-512"});
    } else if (have != 0) {
        paths.push_back({CRYPTO_CPU_ALL, "all extensions"});
    }
    paths.push_back({0, "portable"});
    return paths;
}

// Selects one code path for the scope.
class PathScope {
public:
    explicit PathScope(const CodePath& path) : trace_(__FILE__, __LINE__, path.name) {
        CryptoCpuSetMask(path.mask);
    }
    ~PathScope() { CryptoCpuSetMask(CRYPTO_CPU_ALL); }

private:
    ::testing::ScopedTrace trace_;
};

// One Wycheproof AEAD case: a valid one opens to the message and seals back to the same bytes; an
// invalid one fails and leaves nothing of the text behind. Other nonce sizes than the algorithm's
// are refused, never over-read.
template <typename OpenFn, typename SealFn>
void CheckAeadCase(const WycheproofCase& c, size_t nonceSize, OpenFn open, SealFn seal) {
    SCOPED_TRACE(c.id);
    Bytes key = c.Field("key"), nonce = c.Field("iv"), aad = c.Field("aad");
    Bytes msg = c.Field("msg"), ct = c.Field("ct"), tag = c.Field("tag");
    Bytes data = ct;
    int32_t rc = open(key, nonce, aad, data, tag);
    if (nonce.size() != nonceSize) {
        EXPECT_EQ(rc, CRYPTO_ERR_FAILED);
        return;
    }
    if (c.result == WycheproofResult::Valid) {
        EXPECT_EQ(rc, static_cast<int32_t>(ct.size()));
        EXPECT_EQ(data, msg);
        Sealed sealed = seal(key, nonce, aad, msg);
        EXPECT_EQ(sealed.cipher, ct);
        EXPECT_EQ(sealed.tag, tag);
    } else {
        EXPECT_EQ(rc, CRYPTO_ERR_FAILED);
        EXPECT_EQ(data, Bytes(ct.size(), 0));
    }
}

} // namespace cryptotest
