/*
 * Computes a 64-bit CRC one byte at a time through a table built at compile time; a buffer can be
 * hashed in pieces by passing the last uninverted result back in as `crc`.
 */
#include "crashreporter/kelvry/Crc64.h"

#include <array>

namespace Vey::StdC {

namespace {
constexpr uint64_t kPolynomial = 0x42F0E1EBA9EA3693ull;

// Entry i is what byte i leaves after eight shift steps: entry 1 reaches the top bit in seven
// shifts and the eighth yields kPolynomial itself.
constexpr std::array<uint64_t, 256> makeTable() {
    std::array<uint64_t, 256> table{};
    for (uint64_t i = 0; i < 256; ++i) {
        uint64_t value = i << 56;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & (1ull << 63)) != 0 ? (value << 1) ^ kPolynomial : value << 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint64_t, 256> kTable = makeTable();
} // namespace

uint64_t CRC64(const void* data, size_t length, uint64_t crc, bool invert) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A length that would wrap the address range counts as nothing.
    if (bytes == nullptr ||
        reinterpret_cast<uintptr_t>(bytes) + length < reinterpret_cast<uintptr_t>(bytes)) {
        length = 0;
    }
    for (size_t i = 0; i < length; ++i) {
        crc = (crc << 8) ^ kTable[static_cast<uint8_t>(crc >> 56) ^ bytes[i]];
    }
    return invert ? ~crc : crc;
}

} // namespace Vey::StdC
