#pragma once

// Builds the crash report from what crash capture left behind and hands it to the report library.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crashreporter/kelvry/KelvryMgr.h"

namespace vyx::apps {
struct CrashReporterData;
}

namespace vyx {

class CrashReporterUploader {
public:
    static constexpr uint64_t MAX_REPORT_SIZE = 524288;
    static constexpr uint64_t kHeadroom = 1000;
    static constexpr int kReportWaitMs = 0;
    static constexpr int kDumpWaitMs = 5000;
    static constexpr int kLogWaitMs = 1500;
    // No file larger than this is read into memory.
    static constexpr uint64_t kMaxFileSize = 512ull * 1024 * 1024;

    explicit CrashReporterUploader(const apps::CrashReporterData& crashData);

    void prepareReport(const std::string& minidumpPath);
    void send();

    // The whole file, or empty. Only files inside the crash and log folders are read; the path
    // is taken as given (no environment expansion).
    std::vector<uint8_t> loadFileContent(const std::string& path, int waitMs);
    // `withPrevious`: the log's previous file ("<program>.bak") is read before it, for a tail that
    // reaches back across a rotation.
    void appendLogFile(const std::string& path, int numberOfLogsToAppend, bool withPrevious);
    void appendCrashingAppLogFile(const std::vector<uint8_t>& content, int numberOfLogsToAppend);
    void compressDumpFile(const std::vector<uint8_t>& dump);
    void obfuscateUserData(std::string& text) const;

    std::string reportText() const { return mReportText.str(); }
    const std::vector<uint8_t>& compressedDump() const { return mCompressedDumpFileBuffer; }
    const Vey::Kelvry::KelvryConfig& config() const { return mConfig; }

private:
    const apps::CrashReporterData& mCrashData;
    std::ostringstream mReportText;
    std::vector<uint8_t> mCompressedDumpFileBuffer;
    Vey::Kelvry::KelvryConfig mConfig;
    std::unique_ptr<Vey::Kelvry::KelvryMgr> mKelvryMgr;
};

// Writes the report text and the compressed dump to "_CrashReport_for_Kelvry.txt" and
// "_CrashReport_CompressedDumpFile.bin" in the working directory.
void dumpCrashReportToLocalMachine(const std::string& text, const std::vector<uint8_t>& compressedDump);

// base64 length of x bytes.
constexpr uint64_t base64Length(uint64_t x) {
    return ((x + 2) / 3) * 4;
}

} // namespace vyx

namespace vyx::apps {

// Where the report library posts: plugged in by the program (the SDK binding) or by tests. Without
// one nothing is posted.
void setReportEnvironment(const Vey::Kelvry::KelvryEnvironment& environment);
const Vey::Kelvry::KelvryEnvironment& reportEnvironment();

// The whole upload for crashReporterData; returns when done. `dumpAttempts` searches for the dump.
void uploadCrashReport(int dumpAttempts = 30);

} // namespace vyx::apps
