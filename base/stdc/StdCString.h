#pragma once

// Strings and text encodings of the C-library replacement.
// 8-bit text is UTF-8, 16-bit text is UTF-16 with one unit per code point (char16_t),
// 32-bit text is UTF-32 (char32_t).

#include <cstddef>
#include <cstdint>

namespace Vey::StdC {

// Source length meaning "up to the terminator" for the encoding converters.
inline constexpr size_t kUntilTerminator = ~size_t(0);

// Fixed tables, indexed by a byte value.
extern const uint8_t kLowerCaseTable[256];
extern const uint8_t kUpperCaseTable[256];
extern const uint8_t kUtf8SequenceLength[256];
// "00" "01" ... "99".
extern const char kDigitPairs[201];

// Copy, concatenate, measure.
size_t Strlcpy(char* destination, const char* source, size_t capacity);
size_t Strlcpy(char16_t* destination, const char16_t* source, size_t capacity);
size_t Strlcat(char* destination, const char* source, size_t capacity);
size_t Strlcat(char16_t* destination, const char16_t* source, size_t capacity);
char* Strncpy(char* destination, const char* source, size_t count);
char16_t* Strncpy(char16_t* destination, const char16_t* source, size_t count);
char* Strcpy(char* destination, const char* source);
char16_t* Strcpy(char16_t* destination, const char16_t* source);
size_t Strlen(const char* text);
size_t Strlen(const char16_t* text);

// Compare and search.
int Strncmp(const char* a, const char* b, size_t count);
int Strnicmp(const char* a, const char* b, size_t count);
int Strnicmp(const char16_t* a, const char16_t* b, size_t count);
int Stricmp(const char16_t* a, const char16_t* b);
const char* Strstr(const char* text, const char* needle);
const char* Stristr(const char* text, const char* needle);
const char* Strrchr(const char* text, int character);

// Encoding converters: destination (null only counts), its capacity in destination units,
// source and source length in source units.
// UTF-8 <- UTF-16 and UTF-8 <- UTF-32 return the byte count of the whole conversion and keep only
// whole characters. UTF-16 <- UTF-8 returns the unit count, or -1 for invalid input.
int32_t Strlcpy(char* destination, size_t capacity, const char16_t* source,
                size_t sourceLength = kUntilTerminator);
int32_t Strlcpy(char* destination, size_t capacity, const char32_t* source,
                size_t sourceLength = kUntilTerminator);
int32_t Strlcpy(char16_t* destination, size_t capacity, const char* source,
                size_t sourceLength = kUntilTerminator);
int32_t Strlcpy(char16_t* destination, size_t capacity, const char32_t* source,
                size_t sourceLength = kUntilTerminator);
int32_t Strlcpy(char32_t* destination, size_t capacity, const char16_t* source,
                size_t sourceLength = kUntilTerminator);

// Decodes one UTF-8 sequence from text[0..available). Returns the bytes used (>0) and the code
// point; 0 at a terminator; -1 for invalid input; -2 for an overlong or out-of-range value.
[[nodiscard]] int DecodeUtf8(const unsigned char* text, size_t available, uint32_t* codePoint);

// Numbers to text.
char* U32ToText(uint32_t value, char* buffer, int base);
char* U64ToText(uint64_t value, char* buffer, int base, bool negative);
int CountDecimalDigits(uint64_t value);

// Lines: returns the first CR or LF in [text, end) or end; *next (when given) is the next line.
const char* FindLineEnd(const char* text, const char* end, const char** next);

// Path and folder of the running program; 0 and an empty buffer when it does not fit.
size_t GetCurrentProcessPath(char* buffer, size_t capacity);
size_t GetCurrentProcessPath(char16_t* buffer, size_t capacity);
size_t GetCurrentProcessDirectory(char* buffer, size_t capacity);
size_t GetCurrentProcessDirectory(char16_t* buffer, size_t capacity);

} // namespace Vey::StdC
