#include "crash/system/CrashReporterData.h"

#include "base/io/FileStream.h"
#include "base/io/StreamUtil.h"

namespace vyx::services::exception {

using namespace Vey::IO;

std::string handOverPath(const std::string& path, const char* fieldName) {
    if (path.size() > crashReporterData::kReaderStringLimit) {
        return std::string(fieldName) + "_unknown";
    }
    return path;
}

bool crashReporterData::writeToFile(const std::string& path) const {
    FileStream stream(path.c_str());
    if (!stream.Open(kAccessFlagReadWrite, kCDCreateAlways, kShareRead, kUsageHintNone)) {
        return false;
    }
    // A short write (a full disk) must not pass for a complete hand-over file.
    bool ok = true;
    auto text = [&](const std::string& value) {
        ok = WriteString(&stream, value.data(), static_cast<size_type>(value.size()), kEndianBig) && ok;
    };
    text(crashingAppPath);
    text(crashReportPath);
    text(configFilePath);
    text(bootStrapLogFilePath);
    text(crashingAppLogFilePath);
    text(sku);
    text(buildSignature);
    text(categoryIdString);
    ok = WriteUint8(&stream, kelvryMode) && ok;
    ok = WriteUint8(&stream, reserved) && ok;
    text(appVersion);
    ok = WriteBool8(&stream, finalFlag) && ok;
    ok = stream.Close() && ok;
    return ok;
}

bool crashReporterData::readFromFile(const std::string& path) {
    FileStream stream(path.c_str());
    if (!stream.Open(kAccessFlagRead, kCDOpenExisting, kShareRead, kUsageHintNone)) {
        return false;
    }
    bool ok = true;
    auto text = [&](std::string& value) {
        char buffer[kReaderStringLimit + 1] = {};
        const int64_t length = ReadString(&stream, buffer, sizeof(buffer), kEndianBig);
        if (length < 0) {
            ok = false;
            value.clear();
            return;
        }
        value = buffer;
    };
    text(crashingAppPath);
    text(crashReportPath);
    text(configFilePath);
    text(bootStrapLogFilePath);
    text(crashingAppLogFilePath);
    text(sku);
    text(buildSignature);
    text(categoryIdString);
    ok = ReadUint8(&stream, kelvryMode) && ok;
    ok = ReadUint8(&stream, reserved) && ok;
    text(appVersion);
    ok = ReadBool(&stream, finalFlag) && ok;
    stream.Close();
    return ok;
}

} // namespace vyx::services::exception
