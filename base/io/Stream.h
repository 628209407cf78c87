#pragma once

// The reference-counted byte-stream interface of the I/O library. Sizes and positions are 64-bit;
// kSizeTypeError (all bits set) means unknown or failed.

#include <cstdint>

namespace Vey::IO {

using size_type = uint64_t;
using off_type = int64_t;

inline constexpr size_type kSizeTypeError = ~size_type(0);
inline constexpr size_type kSizeTypeDone = ~size_type(0) - 1; // -2: nothing could be read

// Access flags.
inline constexpr uint32_t kAccessFlagNone = 0;
inline constexpr uint32_t kAccessFlagRead = 1;
inline constexpr uint32_t kAccessFlagWrite = 2;
inline constexpr uint32_t kAccessFlagReadWrite = 3;

// Position modes.
inline constexpr int kPositionTypeBegin = 0;
inline constexpr int kPositionTypeCurrent = 1;
inline constexpr int kPositionTypeEnd = 2;

// Byte order of the integer helpers: 1 little-endian, anything else big-endian.
inline constexpr int kEndianBig = 0;
inline constexpr int kEndianLittle = 1;

// State of a stream that is not open.
inline constexpr int32_t kStateNotOpen = -2;

class IStream {
public:
    virtual ~IStream() {}

    virtual int AddRef() = 0;
    virtual int Release() = 0;
    virtual uint32_t GetType() const = 0;
    virtual uint32_t GetAccessFlags() const = 0;
    virtual int32_t GetState() const = 0;
    virtual bool Close() = 0;
    virtual size_type GetSize() const = 0;
    [[nodiscard]] virtual bool SetSize(size_type size) = 0;
    // Mode 0: the position; mode 2: the position minus the size; mode 1: 0.
    virtual size_type GetPosition(int mode = kPositionTypeBegin) const = 0;
    [[nodiscard]] virtual bool SetPosition(off_type offset, int mode = kPositionTypeBegin) = 0;
    virtual size_type GetAvailable() const = 0;
    // Bytes read (0 at the end) or kSizeTypeError.
    [[nodiscard]] virtual size_type Read(void* buffer, size_type count) = 0;
    virtual bool Flush() = 0;
    // True when every byte was written.
    [[nodiscard]] virtual bool Write(const void* buffer, size_type count) = 0;
};

} // namespace Vey::IO
