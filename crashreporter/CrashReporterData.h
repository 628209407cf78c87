#pragma once

// The crash data the crash reporter receives from a crashed program through the hand-over file,
// and what the program does with it before the consent view.

#include <cstdint>
#include <string>

namespace vyx::apps {

struct CrashReporterData {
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
    bool shutdownFlag = false;

    // True when the whole record was read; a file that ends early keeps the fields read so far.
    [[nodiscard]] bool readFromFile(const std::string& path);
};

// The one record of the process, filled once by fillCrashReporterData.
extern CrashReporterData crashReporterData;

// Reads the hand-over file named by argv[1] into crashReporterData; true when it was read. The
// file is deleted only when it is a hand-over file of the expected form in the crash folder.
[[nodiscard]] bool fillCrashReporterData(int argc, char** argv);

// Whether `path` names a hand-over file the framework writes: "temp<digits>.tmp", a regular file
// (not a link) directly inside `crashFolder`.
[[nodiscard]] bool isHandOverFile(const std::string& path, const std::string& crashFolder);

void logCrashReporterData(const CrashReporterData& data);

void sendCrashTelemetryEvent(const std::string& appVersion, const std::string& categoryIdString,
                             bool shutdownFlag);

// `text` with the current user's profile folder masked, for log records.
std::string maskedForLog(const std::string& text);

} // namespace vyx::apps
