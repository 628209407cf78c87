/*
 * Carries report bytes to a memory buffer, a counter or a file, turns them into Base64 on the way
 * to another writer, and reads text files back line by line. Every writer reports success as a
 * bool and keeps its own running state, so pieces must arrive in document order. The Base64
 * encoder holds up to two bytes between writes; its target gets them only on finish or
 * destruction, so the target must outlive the encoder.
 */
#include "crashreporter/kelvry/ReportWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace Vey::Kelvry {

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

ReportMemoryWriter::ReportMemoryWriter(char* buffer, int32_t capacity)
    : mBuffer(buffer), mCapacity(buffer != nullptr && capacity > 0 ? capacity : 0) {}

bool ReportMemoryWriter::write(const void* data, int32_t length) {
    if (length < 0 || (data == nullptr && length > 0)) {
        return false;
    }
    // Subtracting keeps the test free of overflow, since mWritten never exceeds mCapacity. With
    // capacity 10 and 8 written, 2 more bytes fit and 3 are refused.
    if (length > mCapacity - mWritten) {
        return false;
    }
    if (length > 0) {
        std::memcpy(mBuffer + mWritten, data, static_cast<size_t>(length));
        mWritten += length;
    }
    return true;
}

bool ReportMemoryStatsWriter::write(const void* /*data*/, int32_t length) {
    if (length < 0) {
        return false;
    }
    mCount = length > std::numeric_limits<int32_t>::max() - mCount ? std::numeric_limits<int32_t>::max()
                                                                   : mCount + length;
    return true;
}

ReportFileWriter::ReportFileWriter(const char* path, bool append) {
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    mFd = ::open(path, flags, 0600);
}

ReportFileWriter::~ReportFileWriter() {
    finish();
}

// Resetting the descriptor makes a second call harmless, which the destructor relies on after an
// explicit finish.
void ReportFileWriter::finish() {
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
}

bool ReportFileWriter::write(const void* data, int32_t length) {
    if (mFd < 0 || length < 1 || data == nullptr) {
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    int32_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(mFd, bytes + done, static_cast<size_t>(length - done));
        // A signal interrupted the call before any byte was written, so the same range is tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false; // a partial write is not counted
        }
        done += static_cast<int32_t>(n);
    }
    mWritten += length;
    return true;
}

Base64EncoderWriter::~Base64EncoderWriter() {
    (void)finish();
}

// Splits 24 bits into four 6-bit indexes; the mask drops bits the previous character already used.
// "Man" becomes "TWFu".
bool Base64EncoderWriter::emit(const uint8_t* group) {
    const char out[4] = {
        kBase64Alphabet[group[0] >> 2],
        kBase64Alphabet[((group[0] << 4) & 63) | (group[1] >> 4)],
        kBase64Alphabet[((group[1] << 2) & 63) | (group[2] >> 6)],
        kBase64Alphabet[group[2] & 63],
    };
    return mTarget->write(out, 4);
}

bool Base64EncoderWriter::write(const void* data, int32_t length) {
    if (data == nullptr || length < 1) {
        return false;
    }
    const uint8_t* in = static_cast<const uint8_t*>(data);
    int32_t used = 0;
    // Bytes left by the previous call go first, so the split between calls doesn't change the
    // output. Writes of 2 and 2 bytes emit one group and leave 1 pending.
    if (mPendingCount > 0) {
        while (mPendingCount < 3 && used < length) {
            mPending[mPendingCount++] = in[used++];
        }
        if (mPendingCount < 3) {
            return true;
        }
        mPendingCount = 0;
        if (!emit(mPending)) {
            return false;
        }
    }
    // Whole groups go out in blocks of up to 1024 characters to keep target writes few.
    char block[1024];
    int32_t blockUsed = 0;
    while (length - used >= 3) {
        const uint8_t* g = in + used;
        block[blockUsed++] = kBase64Alphabet[g[0] >> 2];
        block[blockUsed++] = kBase64Alphabet[((g[0] << 4) & 63) | (g[1] >> 4)];
        block[blockUsed++] = kBase64Alphabet[((g[1] << 2) & 63) | (g[2] >> 6)];
        block[blockUsed++] = kBase64Alphabet[g[2] & 63];
        used += 3;
        // Each group adds 4 characters, so the block fills exactly after 256 groups, or 768 input
        // bytes.
        if (blockUsed == static_cast<int32_t>(sizeof(block))) {
            if (!mTarget->write(block, blockUsed)) {
                return false;
            }
            blockUsed = 0;
        }
    }
    if (blockUsed > 0 && !mTarget->write(block, blockUsed)) {
        return false;
    }
    // At most two bytes remain and the pending count is zero here, so they fit.
    while (used < length) {
        mPending[mPendingCount++] = in[used++];
    }
    return true;
}

// Ends the current group: a lone "A" comes out as "QQAA". Calling it between pieces of one
// document would put zero bytes into the data.
bool Base64EncoderWriter::finish() {
    if (mPendingCount == 0) {
        return true;
    }
    for (int32_t i = mPendingCount; i < 3; ++i) {
        mPending[i] = 0;
    }
    mPendingCount = 0;
    return emit(mPending);
}

ReportFileReader::ReportFileReader(const char* path) {
    if (path != nullptr && path[0] != '\0') {
        mFile = std::fopen(path, "re");
    }
}

ReportFileReader::~ReportFileReader() {
    if (mFile != nullptr) {
        std::fclose(mFile);
    }
}

bool ReportFileReader::read(char* buffer, int32_t size) {
    // A size of 1 leaves room only for the terminator, so no read could advance.
    if (mFile == nullptr || buffer == nullptr || size < 2) {
        return false;
    }
    return std::fgets(buffer, size, mFile) != nullptr;
}

} // namespace Vey::Kelvry
