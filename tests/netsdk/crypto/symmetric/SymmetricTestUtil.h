// Helpers shared by the symmetric crypto tests: hex, seeded random data, code-path selection and
// the public Wycheproof vectors.
#pragma once

#include "netsdk/crypto/cpufeatures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace symtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string ToHex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

inline std::string ToHex(const Bytes& data) {
    return ToHex(data.data(), data.size());
}

inline Bytes Ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes RandomBytes(std::mt19937& rng, size_t length) {
    Bytes out(length);
    for (auto& b : out) {
        b = static_cast<uint8_t>(rng());
    }
    return out;
}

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

// Loads a Wycheproof file; null when the shared vectors are not there.
inline nlohmann::json LoadWycheproof(const std::string& name) {
    std::ifstream in(std::string(VEY_TEST_DATA_DIR) + "/wycheproof/" + name);
    if (!in) {
        return nullptr;
    }
    return nlohmann::json::parse(in, nullptr, false);
}

} // namespace symtest
