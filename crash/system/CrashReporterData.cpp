/*
 * Converts the crash record to a flat byte string and back, and stores it in a file. Strings carry
 * a four-byte length, the small fields are single bytes, and nothing in the data names a field, so
 * toBytes and readFromBytes must keep the same order.
 */
#include "crash/system/CrashReporterData.h"

#include <algorithm>

#include "crash/platform/CrashFiles.h"

namespace vyx::services::exception {

// Reader::text cuts strings above this limit, and a cut path would name a different file. A path
// of exactly the limit passes unchanged.
std::string handOverPath(const std::string& path, const char* fieldName) {
    if (path.size() > crashReporterData::kReaderStringLimit) {
        return std::string(fieldName) + "_unknown";
    }
    return path;
}

namespace {

// The length goes out high byte first: 300 becomes 00 00 01 2C.
void putString(std::string& out, const std::string& value) {
    const uint32_t length = static_cast<uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    out.append(value);
}

// Reads the record's fields in order from a byte range.
class Reader {
public:
    Reader(const char* data, size_t size) : mData(data), mSize(size) {}

    // On a short or overlong field the position jumps to the end, so later reads fail too instead
    // of taking stray bytes for lengths. mAt stays at or below mSize, which keeps the subtractions
    // from wrapping.
    bool text(std::string& value) {
        value.clear();
        if (mSize - mAt < 4) {
            mAt = mSize;
            return false;
        }
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) {
            length = (length << 8) | static_cast<unsigned char>(mData[mAt + i]);
        }
        mAt += 4;
        const size_t available = mSize - mAt;
        const size_t kept = std::min<size_t>({length, crashReporterData::kReaderStringLimit, available});
        value.assign(mData + mAt, kept);
        // The rest of a longer string is skipped so the following fields are still found.
        if (length > available) {
            value.clear();
            mAt = mSize;
            return false;
        }
        mAt += length;
        // The reader's text ends at the first zero byte, as a C string would.
        value.resize(std::min(value.size(), value.find('\0')));
        return true;
    }

    // At the end of the data the value keeps what it held before, unlike text, which clears it.
    bool byte(uint8_t& value) {
        if (mAt >= mSize) {
            return false;
        }
        value = static_cast<uint8_t>(mData[mAt++]);
        return true;
    }

private:
    const char* mData;
    size_t mSize;
    size_t mAt = 0;
};

} // namespace

// A record with nine empty strings takes 39 bytes: 36 for the lengths and three single bytes.
std::string crashReporterData::toBytes() const {
    std::string out;
    putString(out, crashingAppPath);
    putString(out, crashReportPath);
    putString(out, configFilePath);
    putString(out, bootStrapLogFilePath);
    putString(out, crashingAppLogFilePath);
    putString(out, sku);
    putString(out, buildSignature);
    putString(out, categoryIdString);
    out.push_back(static_cast<char>(kelvryMode));
    out.push_back(static_cast<char>(reserved));
    putString(out, appVersion);
    out.push_back(finalFlag ? 1 : 0);
    return out;
}

bool crashReporterData::writeToFile(const std::string& path) const {
    const std::string bytes = toBytes();
    // Owner-only: the record names the crashed program's files.
    return Vey::Debug::Platform::WritePrivateFile(path.c_str(), bytes.data(), bytes.size());
}

bool crashReporterData::readFromBytes(const char* data, size_t size) {
    Reader in(data, size);
    bool ok = true;
    // The read stands left of && so that it runs even after a failure; the other way round, later
    // strings would keep old contents.
    ok = in.text(crashingAppPath) && ok;
    ok = in.text(crashReportPath) && ok;
    ok = in.text(configFilePath) && ok;
    ok = in.text(bootStrapLogFilePath) && ok;
    ok = in.text(crashingAppLogFilePath) && ok;
    ok = in.text(sku) && ok;
    ok = in.text(buildSignature) && ok;
    ok = in.text(categoryIdString) && ok;
    ok = in.byte(kelvryMode) && ok;
    ok = in.byte(reserved) && ok;
    ok = in.text(appVersion) && ok;
    uint8_t flag = 0;
    ok = in.byte(flag) && ok;
    finalFlag = flag != 0;
    return ok;
}

// An unreadable file leaves the object untouched, while a damaged record can leave it partly
// filled.
bool crashReporterData::readFromFile(const std::string& path) {
    std::string bytes;
    if (!Vey::Debug::Platform::ReadRegularFile(path.c_str(), kMaxFileSize, bytes)) {
        return false;
    }
    return readFromBytes(bytes.data(), bytes.size());
}

} // namespace vyx::services::exception
