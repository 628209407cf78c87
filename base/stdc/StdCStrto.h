#pragma once

// Text to unsigned 64-bit integer.

#include <cstdint>

namespace Vey::StdC {

// Skips white space, takes an optional sign and, for base 0 or 16, a "0x" prefix. Base 0 picks 16,
// 8 or 10 from the prefix. Overflow gives 2^64 - 1 and errno ERANGE; '-' negates (two's complement).
// `end` receives the position after the number, or `text` when there is none.
uint64_t StrtoU64(const char* text, char** end, int base);

} // namespace Vey::StdC
