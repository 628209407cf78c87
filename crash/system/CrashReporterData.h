#pragma once

// The hand-over record a crashed program leaves for the crash reporter: twelve fields in a fixed
// order, strings as a big-endian 32-bit byte count and the bytes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyx::services::exception {

struct crashReporterData {
    // The reader keeps this many bytes of a string.
    static constexpr size_t kReaderStringLimit = 259;
    // A hand-over file is a few hundred bytes; anything far larger is not one.
    static constexpr size_t kMaxFileSize = 1 << 20;

    std::string crashingAppPath;
    std::string crashReportPath;
    std::string configFilePath;
    std::string bootStrapLogFilePath;
    std::string crashingAppLogFilePath;
    std::string sku;
    std::string buildSignature;
    std::string categoryIdString;
    uint8_t kelvryMode = 0;
    uint8_t reserved = 0;
    std::string appVersion;
    bool finalFlag = false;

    // The record as the file holds it.
    std::string toBytes() const;
    // True when the whole record was written; the file is created owner-only or truncated.
    [[nodiscard]] bool writeToFile(const std::string& path) const;
    // Reads the record from the file's bytes; false when they end before the last field.
    [[nodiscard]] bool readFromBytes(const char* data, size_t size);
    // The reader's view: strings cut to 259 bytes. False when the file is not a regular file of
    // sane size (a link, a FIFO), cannot be opened or ends before the last field.
    [[nodiscard]] bool readFromFile(const std::string& path);
};

// A path that the reader would cut becomes the "<name>_unknown" text of an unknown path, so the
// reader never sees a different, shorter path.
std::string handOverPath(const std::string& path, const char* fieldName);

} // namespace vyx::services::exception
