#pragma once

// Text conversions of the I/O library. Each writes at most capacity - 1 units and a terminator
// (nothing when capacity is 0) and returns the length of the whole converted text in units.
// Invalid input becomes U+FFFD. A source length of kTerminated means "up to the terminator".

#include <cstddef>
#include <string>

namespace Vey::IO::detail {

inline constexpr size_t kTerminated = static_cast<size_t>(-1);

size_t Utf8ToUtf16(const char* src, size_t srcLen, char16_t* dst, size_t capacity);
size_t Utf16ToUtf8(const char16_t* src, size_t srcLen, char* dst, size_t capacity);
size_t Utf16ToUtf32(const char16_t* src, size_t srcLen, char32_t* dst, size_t capacity);
size_t Utf32ToUtf16(const char32_t* src, size_t srcLen, char16_t* dst, size_t capacity);

std::u16string ToUtf16(const char* src, size_t srcLen = kTerminated);
std::string ToUtf8(const char16_t* src, size_t srcLen = kTerminated);

template <class C>
size_t Length(const C* text) {
    size_t n = 0;
    if (text != nullptr) {
        while (text[n] != 0) {
            ++n;
        }
    }
    return n;
}

} // namespace Vey::IO::detail
