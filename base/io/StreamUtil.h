#pragma once

// Free helpers over any IStream: copying, text lines, fixed-width integers and length-prefixed
// strings (a 32-bit length in the given byte order, then the bytes without a terminator).

#include "base/io/Stream.h"

#include <cstddef>

namespace Vey::IO {

// Copies at most count bytes, stopping at the source's end; bytes copied or kSizeTypeError.
[[nodiscard]] size_type CopyStream(IStream* source, IStream* destination, size_type count);

// Reads one line ending at LF, CR or CR LF. Stores up to capacity - 1 bytes and a terminator;
// returns the whole line's length without its end, or kSizeTypeDone (-2) when nothing could be
// read. A null buffer only measures the next line and leaves the stream where it was; a stream that
// cannot be put back (there, or behind the byte after a lone CR) gives kSizeTypeError.
[[nodiscard]] size_type ReadLine(IStream* stream, char* line, size_type capacity);

[[nodiscard]] bool ReadUint8(IStream* stream, uint8_t& value);
[[nodiscard]] bool ReadBool(IStream* stream, bool& value);
[[nodiscard]] bool ReadBool8(IStream* stream, bool& value);
[[nodiscard]] bool ReadUint16(IStream* stream, uint16_t& value, int endian);
[[nodiscard]] bool ReadUint32(IStream* stream, uint32_t& value, int endian);
[[nodiscard]] bool ReadUint64(IStream* stream, uint64_t& value, int endian);

[[nodiscard]] bool WriteUint8(IStream* stream, uint8_t value);
[[nodiscard]] bool WriteBool8(IStream* stream, bool value);
// length kSizeTypeError: the text's length up to its terminator.
[[nodiscard]] bool WriteString(IStream* stream, const char* text, size_type length, int endian);

// Reads a length-prefixed string into a buffer of the given capacity (at most capacity - 1 bytes
// and a terminator); the stream then stands after the whole string, so the rest of an over-long
// string is skipped. Returns the stored length prefix, or -1 when it cannot be read. A null buffer
// puts the stream back to the length and returns it (-1 when it cannot be put back).
[[nodiscard]] int64_t ReadString(IStream* stream, char* buffer, size_type capacity, int endian);

} // namespace Vey::IO
