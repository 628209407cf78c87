#pragma once

// Escaping of values where they are written, so that no report field can break or inject into
// its document. Invalid UTF-8 and characters a document cannot carry become U+FFFD.

#include <cstddef>
#include <cstdint>

#include "crashreporter/kelvry/ReportWriter.h"

namespace Vey::Kelvry {

enum class TextEscape : int32_t {
    kXml = 0,  // element text: markup characters as entities; tab, CR, LF as character references
    kJson = 1, // string contents: quote, backslash and control characters as escapes
};

// The longest escape of one input byte sequence.
inline constexpr size_t kMaxEscapedCharacter = 6;

// Escapes whole characters of [text, text + length) while they fit into out[0..capacity).
// Returns the bytes produced; *consumed receives the input bytes used.
size_t EscapeChunk(TextEscape mode, const char* text, size_t length, size_t* consumed, char* out,
                   size_t capacity);
size_t EscapedLength(TextEscape mode, const char* text, size_t length);
[[nodiscard]] bool WriteEscaped(IReportWriter& writer, TextEscape mode, const char* text, size_t length);

} // namespace Vey::Kelvry
