// Byte strings, hex text and numbers shared by every crypto test.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "netsdk/crypto/bignum.h"

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

// Consumes two characters at a time, so "4a" gives 4 * 16 + 10 = 74. A leftover odd digit is
// dropped, and a character that is not a hex digit counts as 0 instead of failing.
inline Bytes Hex(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return 0;
    };
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    }
    return out;
}

inline std::string ToHex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

inline std::string ToHex(const Bytes& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

inline Bytes Ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Each output byte is the low byte of one generator draw, so a fixed seed repeats the same data
// only while the order and number of draws stay the same.
inline Bytes RandomBytes(std::mt19937& rng, size_t length) {
    Bytes out(length);
    for (auto& b : out) {
        b = static_cast<uint8_t>(rng());
    }
    return out;
}

inline CryptoNumT NumFromBytes(const Bytes& bytes) {
    CryptoNumT num;
    CryptoNumImport(&num, bytes.data(), static_cast<int32_t>(bytes.size()));
    return num;
}

inline Bytes NumToBytes(const CryptoNumT& num, int32_t length) {
    Bytes out(static_cast<size_t>(length));
    CryptoNumExport(&num, out.data(), length);
    return out;
}

// Runs a stepwise operation until it stops returning 1 (bounded); the number of calls goes to calls.
template <typename F>
int32_t Drive(F call, int* calls = nullptr) {
    // Starting at 1, the "call again" value, makes the loop run call at least once.
    int32_t rc = 1;
    int n = 0;
    for (; n < 1000000 && rc == 1; ++n) {
        rc = call();
    }
    // Results of 1, 1, 0 give n = 3, because the finishing call is counted too. At the bound rc is
    // still 1, which tells the caller that the operation never finished.
    if (calls != nullptr) {
        *calls = n;
    }
    return rc;
}

} // namespace cryptotest
