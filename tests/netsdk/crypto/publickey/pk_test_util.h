// Helpers shared by the public-key tests: hex text, byte strings, OpenSSL conversions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include "netsdk/crypto/bignum.h"

namespace pktest {

using Bytes = std::vector<uint8_t>;

// Converts between hex text, big-endian byte strings, CryptoNumT and OpenSSL's BIGNUM. Byte
// strings are the common form: numbers go through them in both directions, which lets a test
// compare values from either library. Exports have a fixed width given by the caller, so equal
// values give equal bytes.
inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // Digits are taken in pairs and an odd last one is dropped: "abc" gives the single byte ab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return out;
}

inline std::string ToHex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        // High half first, so 3f gives "3" and then "f".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

inline std::string ToHex(const Bytes& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

inline Bytes RandomBytes(size_t length) {
    Bytes out(length);
    if (length > 0) {
        RAND_bytes(out.data(), static_cast<int>(length));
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

// Magnitude of a number as an OpenSSL BIGNUM (caller frees).
inline BIGNUM* NumToBn(const CryptoNumT& num) {
    // Exporting at full width fits any number; BN_bin2bn ignores the leading zeros.
    Bytes bytes = NumToBytes(num, CRYPTO_NUM_MAXBYTES);
    return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

inline Bytes BnToBytes(const BIGNUM* bn, int length) {
    Bytes out(static_cast<size_t>(length));
    // Pads with zeros on the left: 5 at length 4 becomes 00 00 00 05. The value must fit in
    // length.
    BN_bn2binpad(bn, out.data(), length);
    return out;
}

} // namespace pktest
