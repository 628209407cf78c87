/*
 * Takes in the record a crashed program leaves behind. The path in argv[1] is tested for name,
 * file type and folder, then for size, and only then read into the process-wide crashReporterData,
 * logged and deleted; a path that fails a test stays on disk. Paths go to the log through
 * maskedForLog. The telemetry event is built from the values its caller passes in, not from the
 * shared record.
 */
#include "crashreporter/CrashReporterData.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "base/io/File.h"
#include "crash/system/CrashReporterData.h"
#include "crashreporter/CrashDataCollection.h"
#include "foundation/logging/Log.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/telemetry/ITelemetry.h"

namespace vyx::apps {

CrashReporterData crashReporterData;

bool CrashReporterData::readFromFile(const std::string& path) {
    // The crash capture's own reader keeps the wire format in one place.
    services::exception::crashReporterData wire;
    const bool ok = wire.readFromFile(path);
    // Copied without looking at ok, which is how a partly read record still reaches the caller. A
    // field added to the wire record needs its own line here.
    crashingAppPath = wire.crashingAppPath;
    crashReportPath = wire.crashReportPath;
    configFilePath = wire.configFilePath;
    bootStrapLogFilePath = wire.bootStrapLogFilePath;
    crashingAppLogFilePath = wire.crashingAppLogFilePath;
    sku = wire.sku;
    buildSignature = wire.buildSignature;
    categoryIdString = wire.categoryIdString;
    kelvryMode = wire.kelvryMode;
    reserved = wire.reserved;
    appVersion = wire.appVersion;
    shutdownFlag = wire.finalFlag;
    return ok;
}

namespace {

// Resolves links and dot parts, so that two spellings of one folder compare equal. An empty or
// unresolvable path gives an empty string.
std::string realFolder(const std::string& path) {
    char resolved[PATH_MAX];
    if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) {
        return std::string();
    }
    return resolved;
}

// Accepts 1 to 10 digits between prefix and suffix, so a name has 9 to 18 characters: "temp12.tmp"
// has 10 and passes, "temp.tmp" has 8 and fails. The length test comes first and keeps prefix and
// suffix from overlapping.
bool isHandOverName(const std::string& name) {
    static const std::string kPrefix = "temp";
    static const std::string kSuffix = ".tmp";
    if (name.size() <= kPrefix.size() + kSuffix.size() ||
        name.size() > kPrefix.size() + kSuffix.size() + 10 || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return false;
    }
    for (size_t i = kPrefix.size(); i < name.size() - kSuffix.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

bool isHandOverFile(const std::string& path, const std::string& crashFolderPath) {
    const size_t sep = path.find_last_of('/');
    const std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
    // The slash stays in the folder part, so "/temp1.tmp" gives "/" and not an empty string. A
    // bare name is taken to lie in the working directory.
    const std::string folder = sep == std::string::npos ? std::string(".") : path.substr(0, sep + 1);
    if (!isHandOverName(name)) {
        return false;
    }
    struct stat st {};
    // lstat looks at the name itself, so a link is refused even when it points to a regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const std::string expected = realFolder(crashFolderPath);
    // Without the empty test, two folders that both fail to resolve would compare as equal.
    return !expected.empty() && realFolder(folder) == expected;
}

bool fillCrashReporterData(int argc, char** argv) {
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
        VYX_LOG_ERROR("Crash Reporter was called without any parameter (it should be a file name).");
        return false;
    }
    const std::string path = argv[1];
    // Only the framework's own hand-over file is read and removed: the argument may name any file.
    if (!isHandOverFile(path, crashFolder())) {
        VYX_LOG_ERROR("Crash data file [%s] is not a hand-over file in the crash folder; it is left alone.",
                      maskedForLog(path).c_str());
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) > services::exception::crashReporterData::kMaxFileSize) {
        VYX_LOG_ERROR("Crash data file [%s] is larger than 1 MiB; it is left alone.",
                      maskedForLog(path).c_str());
        return false;
    }
    const bool ok = crashReporterData.readFromFile(path);
    if (ok) {
        VYX_LOG_INFO(
            "Cindral is called with temp file as parameter: [%s] that was successfully deserialized.",
            maskedForLog(path).c_str());
        logCrashReporterData(crashReporterData);
    } else {
        VYX_LOG_ERROR("Failed to deserialize crash data from file: [%s]", maskedForLog(path).c_str());
    }
    // Deleted whether or not the read worked, so a damaged record does not stay behind. A failed
    // deletion only warns and leaves the result as it is.
    if (!Vey::IO::File::Remove(path.c_str())) {
        VYX_LOG_WARN("Failed to delete crash data file [%s].", maskedForLog(path).c_str());
    }
    return ok;
}

void logCrashReporterData(const CrashReporterData& data) {
    VYX_LOG_INFO(
        "crashReporterData has the following fields: \ncrashingAppPath:        %s \ncrashReportPath:  "
        "      %s \nconfigFilePath:         %s \nbootStrapLogFilePath:   %s \ncrashingAppLogFilePath: "
        "%s \nsku:                    %s \nbuildSignature:         %s \ncategoryIdString:       %s "
        "\nkelvryMode:          %s \n\nappVersion:             %s",
        maskedForLog(data.crashingAppPath).c_str(), maskedForLog(data.crashReportPath).c_str(),
        maskedForLog(data.configFilePath).c_str(), maskedForLog(data.bootStrapLogFilePath).c_str(),
        maskedForLog(data.crashingAppLogFilePath).c_str(), data.sku.c_str(), data.buildSignature.c_str(),
        data.categoryIdString.c_str(), data.kelvryMode != 0 ? "Production" : "Testing",
        data.appVersion.c_str());
}

void sendCrashTelemetryEvent(const std::string& appVersion, const std::string& categoryIdString,
                             bool shutdownFlag) {
    foundation::TelemetryEvent event("erro.crit.cras");
    event.attributes.set("shut", shutdownFlag ? "1" : "0");
    event.attributes.set("vers", appVersion);
    // A category of "12" is sent as "ec-12".
    event.attributes.set("code", "ec-" + categoryIdString);
    // Without a telemetry object the event is dropped silently.
    if (foundation::gTelemetry != nullptr) {
        foundation::gTelemetry->sendEvent(event);
    }
}

// Masks the user name only where it is part of the profile path: with user "user1" and profile
// "/home/user1", "/home/user1/a.log" becomes "/home/####/a.log", while "user1" elsewhere stays. If
// either value is unknown, the text comes back unchanged.
std::string maskedForLog(const std::string& text) {
    const std::string user = foundation::getUserName();
    const std::string profile = foundation::getUserProfile();
    if (user.empty() || profile.empty()) {
        return text;
    }
    return foundation::replaceAll(text, profile, foundation::replaceAll(profile, user, "####"));
}

} // namespace vyx::apps
