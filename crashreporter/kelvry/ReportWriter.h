#pragma once

// Where report documents go. Generators never own output: one generator measures a report, builds
// the upload body in memory, writes a local copy or streams Base64 into another writer.

#include <cstdint>
#include <cstdio>

namespace Vey::Kelvry {

class IReportWriter {
public:
    virtual ~IReportWriter() = default;
    // True when all bytes were accepted.
    [[nodiscard]] virtual bool write(const void* data, int32_t length) = 0;
    // Address at which the next byte would be stored, or null when the writer has none.
    virtual const char* position() const = 0;
};

// Copies into a caller's buffer; a piece that does not fit is refused whole.
class ReportMemoryWriter final : public IReportWriter {
public:
    ReportMemoryWriter(char* buffer, int32_t capacity);
    [[nodiscard]] bool write(const void* data, int32_t length) override;
    const char* position() const override { return mBuffer + mWritten; }
    int32_t size() const { return mWritten; }

private:
    char* mBuffer;
    int32_t mCapacity;
    int32_t mWritten = 0;
};

// Only counts: measuring a report costs no memory. Counts saturate instead of wrapping.
class ReportMemoryStatsWriter final : public IReportWriter {
public:
    [[nodiscard]] bool write(const void* data, int32_t length) override;
    const char* position() const override { return nullptr; }
    int32_t size() const { return mCount; }

private:
    int32_t mCount = 0;
};

// A file created anew (or appended to); private to the user because reports carry context data.
class ReportFileWriter final : public IReportWriter {
public:
    ReportFileWriter(const char* path, bool append);
    ~ReportFileWriter() override;
    ReportFileWriter(const ReportFileWriter&) = delete;
    ReportFileWriter& operator=(const ReportFileWriter&) = delete;

    bool isOpen() const { return mFd >= 0; }
    [[nodiscard]] bool write(const void* data, int32_t length) override;
    const char* position() const override { return nullptr; }
    void finish();
    int32_t size() const { return mWritten; }

private:
    int mFd = -1;
    int32_t mWritten = 0;
};

// Standard alphabet, no '=' padding: a last group of one or two bytes is completed with zero bytes,
// which is the form the report service reads.
class Base64EncoderWriter final : public IReportWriter {
public:
    explicit Base64EncoderWriter(IReportWriter& target) : mTarget(&target) {}
    ~Base64EncoderWriter() override;
    Base64EncoderWriter(const Base64EncoderWriter&) = delete;
    Base64EncoderWriter& operator=(const Base64EncoderWriter&) = delete;

    [[nodiscard]] bool write(const void* data, int32_t length) override;
    const char* position() const override { return nullptr; }
    // Emits the pending bytes; false when the target refused them.
    [[nodiscard]] bool finish();

private:
    [[nodiscard]] bool emit(const uint8_t* group);

    IReportWriter* mTarget;
    uint8_t mPending[3] = {};
    int32_t mPendingCount = 0;
};

class IReportReader {
public:
    virtual ~IReportReader() = default;
    // True when a line was read.
    [[nodiscard]] virtual bool read(char* buffer, int32_t size) = 0;
};

// Reads a file of report documents one line at a time.
class ReportFileReader final : public IReportReader {
public:
    explicit ReportFileReader(const char* path);
    ~ReportFileReader() override;
    ReportFileReader(const ReportFileReader&) = delete;
    ReportFileReader& operator=(const ReportFileReader&) = delete;

    bool isOpen() const { return mFile != nullptr; }
    // At most size - 1 characters, the line feed included when it fits; always terminated.
    [[nodiscard]] bool read(char* buffer, int32_t size) override;

private:
    std::FILE* mFile = nullptr;
};

} // namespace Vey::Kelvry
