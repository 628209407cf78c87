/*
 * Builds copying, text lines, integers and length-prefixed strings out of the plain Read, Write
 * and SetPosition calls of a stream. The readers go through two small helpers that accept only a
 * complete read, so the end of the stream and a failure both look like false to them. ReadLine and
 * ReadString may also seek, to give back a byte, to undo a measuring pass or to skip the rest of a
 * string. Bytes consumed or written before a failure are not undone.
 */
#include "base/io/StreamUtil.h"

#include <cstring>

namespace Vey::IO {

namespace {

// Takes the bytes from the most significant down, so the host's own byte order plays no part.
// Bytes 12 34 (hex) give 0x1234 in big-endian; in little-endian k runs from the last byte back and
// gives 0x3412. On failure value is left untouched.
template <class T>
bool readInteger(IStream* stream, T& value, int endian) {
    unsigned char bytes[sizeof(T)];
    if (stream == nullptr || stream->Read(bytes, sizeof(T)) != sizeof(T)) {
        return false;
    }
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        const size_t k = endian == kEndianLittle ? sizeof(T) - 1 - i : i;
        v = static_cast<T>((v << 8) | bytes[k]);
    }
    value = v;
    return true;
}

bool readByte(IStream* stream, unsigned char& byte) {
    return stream != nullptr && stream->Read(&byte, 1) == 1;
}

} // namespace

// The limit comes from the source's whole size, not from what is left of it; the empty read ends
// the copy. With 5000 bytes, the source at 4000 and count 3000, the limit is 3000, but 1000 bytes
// are copied and returned. After an error the destination keeps the chunks already written.
size_type CopyStream(IStream* source, IStream* destination, size_type count) {
    if (source == nullptr || destination == nullptr) {
        return kSizeTypeError;
    }
    const size_type size = source->GetSize();
    // An unknown size copies to the source's end whatever the count.
    size_type limit = size == kSizeTypeError ? kSizeTypeError : (count < size ? count : size);
    size_type copied = 0;
    unsigned char chunk[2048];
    while (copied < limit) {
        const size_type want = limit - copied < sizeof(chunk) ? limit - copied : sizeof(chunk);
        const size_type got = source->Read(chunk, want);
        if (got == kSizeTypeError) {
            return kSizeTypeError;
        }
        if (got == 0) {
            break;
        }
        if (!destination->Write(chunk, got)) {
            return kSizeTypeError;
        }
        copied += got;
    }
    return copied;
}

// The length counts bytes that did not fit, so a caller can measure with a null buffer, allocate
// length + 1 and read again. With capacity 4 the line "hello" is stored as "hel" and 5 is
// returned.
size_type ReadLine(IStream* stream, char* line, size_type capacity) {
    if (stream == nullptr) {
        return kSizeTypeDone;
    }
    const size_type start = line == nullptr ? stream->GetPosition(kPositionTypeBegin) : 0;
    size_type length = 0;
    size_type stored = 0;
    // Tells an empty line, which returns 0, from a stream with nothing left, which returns
    // kSizeTypeDone.
    bool any = false;
    unsigned char c;
    while (readByte(stream, c)) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (c == '\r') {
            unsigned char next;
            // A lone CR ends the line too; the byte after it belongs to the next line.
            if (readByte(stream, next) && next != '\n' && !stream->SetPosition(-1, kPositionTypeCurrent)) {
                return kSizeTypeError;
            }
            break;
        }
        // Adding 1 to stored, not taking 1 from capacity, keeps a capacity of 0 from wrapping, and
        // a place stays free for the terminator.
        if (line != nullptr && stored + 1 < capacity) {
            line[stored++] = static_cast<char>(c);
        }
        ++length;
    }
    if (line != nullptr && capacity > 0) {
        line[stored] = 0;
    }
    if (line == nullptr && start != kSizeTypeError &&
        !stream->SetPosition(static_cast<off_type>(start), kPositionTypeBegin)) {
        return kSizeTypeError;
    }
    return any ? length : kSizeTypeDone;
}

bool ReadUint8(IStream* stream, uint8_t& value) {
    unsigned char c;
    if (!readByte(stream, c)) {
        return false;
    }
    value = c;
    return true;
}

bool ReadBool(IStream* stream, bool& value) {
    unsigned char c;
    if (!readByte(stream, c)) {
        return false;
    }
    value = c != 0;
    return true;
}

bool ReadBool8(IStream* stream, bool& value) {
    return ReadBool(stream, value);
}

bool ReadUint16(IStream* stream, uint16_t& value, int endian) {
    return readInteger(stream, value, endian);
}
bool ReadUint32(IStream* stream, uint32_t& value, int endian) {
    return readInteger(stream, value, endian);
}
bool ReadUint64(IStream* stream, uint64_t& value, int endian) {
    return readInteger(stream, value, endian);
}

bool WriteUint8(IStream* stream, uint8_t value) {
    return stream != nullptr && stream->Write(&value, 1);
}

bool WriteBool8(IStream* stream, bool value) {
    return WriteUint8(stream, value ? 1 : 0);
}

bool WriteString(IStream* stream, const char* text, size_type length, int endian) {
    if (stream == nullptr) {
        return false;
    }
    // Must come before the range check, which would reject kSizeTypeError as too long.
    if (length == kSizeTypeError) {
        length = text != nullptr ? std::strlen(text) : 0;
    }
    if (length > 0xFFFFFFFFu || (length > 0 && text == nullptr)) {
        return false; // the prefix cannot describe it
    }
    const uint32_t n = static_cast<uint32_t>(length);
    unsigned char prefix[4];
    for (int i = 0; i < 4; ++i) {
        // Length 5 is written as 05 00 00 00 in little-endian and 00 00 00 05 in big-endian.
        const int shift = endian == kEndianLittle ? 8 * i : 8 * (3 - i);
        prefix[i] = static_cast<unsigned char>(n >> shift);
    }
    if (!stream->Write(prefix, 4)) {
        return false;
    }
    return n == 0 || stream->Write(text, n);
}

// The 64-bit result keeps -1 apart from every 32-bit length. With the prefix at position 10,
// length 20 and capacity 8, it copies 7 bytes and a terminator, moves the stream to 10 + 4 + 20 =
// 34 and returns 20. The result is the prefix, not the number of bytes copied, which is smaller
// when the buffer or the stream runs out first.
int64_t ReadString(IStream* stream, char* buffer, size_type capacity, int endian) {
    if (stream == nullptr) {
        return -1;
    }
    const size_type start = stream->GetPosition(kPositionTypeBegin);
    uint32_t length = 0;
    if (!ReadUint32(stream, length, endian)) {
        return -1;
    }
    if (buffer == nullptr) {
        // Only the length was asked for: the caller reads the string next, from where it starts.
        if (!stream->SetPosition(static_cast<off_type>(start), kPositionTypeBegin)) {
            return -1;
        }
        return length;
    }
    size_type copied = 0;
    unsigned char c;
    while (copied < length && copied + 1 < capacity && readByte(stream, c)) {
        buffer[copied++] = static_cast<char>(c);
    }
    if (capacity > 0) {
        buffer[copied] = 0;
    }
    if (start != kSizeTypeError) {
        // A length past the stream's end leaves the stream where copying stopped; the next read
        // then fails or reads what follows, and the length returned still tells the caller.
        (void)stream->SetPosition(static_cast<off_type>(start + 4 + length), kPositionTypeBegin);
    }
    return length;
}

} // namespace Vey::IO
