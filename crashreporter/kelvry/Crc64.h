#pragma once

#include <cstddef>
#include <cstdint>

namespace Vey::StdC {

// CRC-64/ECMA-182, most significant bit first, continued from `crc`; complemented when `invert`.
uint64_t CRC64(const void* data, size_t length, uint64_t crc, bool invert);

} // namespace Vey::StdC
