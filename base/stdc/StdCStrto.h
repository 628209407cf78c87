#pragma once

// Text to integers.

#include <cstdint>

namespace Vey::StdC {

// Both skip white space, take an optional sign and, for base 0 or 16, a "0x" prefix. Base 0 picks
// 16, 8 or 10 from the prefix; a base outside 2 to 36 (other than 0) gives 0. `end` receives the
// position after the number, or `text` when there is none.

// Overflow gives 2^64 - 1 and errno ERANGE; '-' negates (two's complement).
[[nodiscard]] uint64_t StrtoU64(const char* text, char** end, int base);

// A value outside the signed 32-bit range is limited to it with errno ERANGE.
[[nodiscard]] int32_t StrtoI32(const char* text, char** end, int base);

} // namespace Vey::StdC
