/*
 * Gathers the crash report text, the compressed minidump and the tails of the logs, and passes
 * them to the report library. uploadCrashReport drives it: it finds the dump, then calls
 * prepareReport and send in that order. prepareReport fills a text stream and a dump buffer, and
 * both count against one size budget, so the logs, added last, get what the rest leaves over. send
 * masks and encodes a copy of the text, so the stream keeps the unmasked form. Files that cannot
 * be read do not stop the report; it goes out without them.
 */
#include "crashreporter/CrashReporterUploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/allocator/ICoreAllocator.h"
#include "crashreporter/CrashDataCollection.h"
#include "crashreporter/CrashReporterData.h"
#include "foundation/logging/Log.h"
#include "foundation/logging/Logger.h"
#include "foundation/strings/StringUtils.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::apps {

namespace {
Vey::Kelvry::KelvryEnvironment gEnvironment;
}

// Has to be called before an uploader is constructed, because the constructor hands the
// environment to the report manager.
void setReportEnvironment(const Vey::Kelvry::KelvryEnvironment& environment) {
    gEnvironment = environment;
}

const Vey::Kelvry::KelvryEnvironment& reportEnvironment() {
    return gEnvironment;
}

// Needs crashReporterData to be filled already. For an elevated crash the dump path stays empty,
// which loadFileContent answers at once without waiting, and send then takes its branch without a
// dump. The call blocks its thread while it waits for files.
void uploadCrashReport(int dumpAttempts) {
    // An elevated program's minidump holds root's memory: it is never looked for.
    const std::string dump = isElevatedCrash(crashReporterData)
                                 ? std::string()
                                 : waitForCrashDumpFile(crashReporterData, dumpAttempts);
    CrashReporterUploader uploader(crashReporterData);
    uploader.prepareReport(dump);
    uploader.send();
}

} // namespace vyx::apps

namespace vyx {

namespace {

// Without a config system, or without the setting, no local copy is written.
bool localCrashReportWanted() {
    return services::settings::gConfigSystem != nullptr &&
           services::settings::gConfigSystem->getBool("debug.localCrashReport", false);
}

// Writes the bytes from offset `from` to the end. An offset at or past the end writes nothing,
// which also covers an empty vector.
void appendBytes(std::ostringstream& out, const std::vector<uint8_t>& bytes, size_t from = 0) {
    if (from < bytes.size()) {
        out.write(reinterpret_cast<const char*>(bytes.data() + from),
                  static_cast<std::streamsize>(bytes.size() - from));
    }
}

// Opens an existing file for reading without following a final link; -1 with errno set.
int openForRead(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

bool readWhole(int fd, std::vector<uint8_t>& out, const std::string& shownPath) {
    struct stat st {};
    // Type and size are taken from the open descriptor, so they belong to the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        VYX_LOG_ERROR("File %s is not a regular file.", shownPath.c_str());
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > CrashReporterUploader::kMaxFileSize) {
        VYX_LOG_ERROR("File %s is too large to attach (%llu bytes).", shownPath.c_str(),
                      static_cast<unsigned long long>(st.st_size));
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        // A signal can interrupt the read before any byte arrives; that is not an error, so the
        // read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A file that shrank while read keeps what was there.
    out.resize(done);
    return true;
}

} // namespace

// Keeps a reference to the record, and the config holds raw pointers into its sku and
// buildSignature strings. The record must therefore outlive the uploader, and those strings must
// not change while it exists.
CrashReporterUploader::CrashReporterUploader(const apps::CrashReporterData& crashData)
    : mCrashData(crashData) {
    mConfig.mpAllocator = Vey::Allocator::GetDefaultAllocator();
    mConfig.mpTitleId = mCrashData.sku.c_str();
    mConfig.mpBuildSignature = mCrashData.buildSignature.c_str();
    mConfig.mbIncludeScreenshot = 0;
    mConfig.setOptIn(true);
    mConfig.mpResultCallback = nullptr;
    // Any nonzero kelvryMode selects mode 2, logged as PROD; zero selects mode 1, logged as TEST.
    mConfig.mMode = mCrashData.kelvryMode != 0 ? 2 : 1;
    mConfig.mbIncludeMemoryDump = 1;
    VYX_LOG_INFO("kelvryConfig.mMode = %s", mConfig.mMode == 2 ? "PROD" : "TEST");
    // Created last, so that the manager is given a config whose fields are all set.
    mKelvryMgr = std::make_unique<Vey::Kelvry::KelvryMgr>(mConfig, apps::reportEnvironment());
}

void CrashReporterUploader::prepareReport(const std::string& minidumpPath) {
    // str() empties the text and clear() resets the stream's error flags; with the dump buffer
    // emptied too, a second call starts afresh.
    mReportText.str(std::string());
    mReportText.clear();
    mCompressedDumpFileBuffer.clear();

    appendBytes(mReportText, loadFileContent(mCrashData.crashReportPath, kReportWaitMs));
    mReportText << "\n";

    // Has to come before the logs: their share is worked out from the size of the compressed dump
    // as well as from the text so far.
    compressDumpFile(loadFileContent(minidumpPath, kDumpWaitMs));

    if (apps::isElevatedCrash(mCrashData)) {
        // No more than what the user was given: the report copy and the log copy.
        mReportText << fmt::format("[Logs]\n - {} \n\n\n", mCrashData.crashingAppLogFilePath);
        appendLogFile(mCrashData.crashingAppLogFilePath, 1, false);
        return;
    }
    // When the background service itself crashed, the game client's log is the interesting other one.
    const bool serviceCrashed = mCrashData.crashingAppPath.find("Brevik.exe") != std::string::npos;
    const std::string firstLog = apps::getLogFilePathFor(serviceCrashed ? "Lumora.exe" : "Brevik.exe");
    mReportText << fmt::format("[Logs]\n - {} \n - {} \n\n\n", firstLog, mCrashData.crashingAppLogFilePath);

    // The first log may use at most half of the space left. The second is measured again
    // afterwards and may use all that remains, including what the first did not need.
    appendLogFile(firstLog, 2, true);
    appendLogFile(mCrashData.crashingAppLogFilePath, 1, true);
}

// Tries at least once, then again about every 200 ms until waitMs has passed, since a file may
// still be on its way. A wait of 0 means one try; 1500 ms allows up to nine, at roughly 0, 200 and
// so on to 1600 ms. An empty path returns at once.
std::vector<uint8_t> CrashReporterUploader::loadFileContent(const std::string& path, int waitMs) {
    const std::string shown = apps::maskedForLog(path);
    VYX_LOG_INFO("CrashReporterUploader::loadFileContent(%s) called.", shown.c_str());
    std::vector<uint8_t> content;
    if (path.empty()) {
        return content;
    }
    // The steady clock keeps the wait right when the system time is changed.
    const auto start = std::chrono::steady_clock::now();
    int fd = -1;
    int error = 0;
    for (;;) {
        // The hand-over file names the files; only those in the crash and log folders are read.
        if (apps::isInsideReportFolders(path)) {
            fd = openForRead(path);
            error = fd < 0 ? errno : 0;
        } else {
            // Treated as a missing file, so the folder test is repeated on the next turn and the
            // full wait applies here too.
            error = ENOENT;
        }
        if (fd >= 0) {
            break;
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (waited.count() >= waitMs) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (fd < 0) {
        // ENOENT for a path that does exist points to the folder test above, which gets its own
        // message.
        if (error == ENOENT && ::access(path.c_str(), F_OK) == 0) {
            VYX_LOG_ERROR("File %s is outside the crash and log folders; it is not attached.", shown.c_str());
        } else {
            VYX_LOG_ERROR("Failed to open file %s \n***error code:%lu (%s)", shown.c_str(),
                          static_cast<unsigned long>(error), std::strerror(error));
        }
        return content;
    }
    if (!readWhole(fd, content, shown)) {
        content.clear();
    }
    ::close(fd);
    return content;
}

void CrashReporterUploader::appendLogFile(const std::string& path, int numberOfLogsToAppend,
                                          bool withPrevious) {
    mReportText << path << "\n"
                << "***"
                << "\n";
    std::vector<uint8_t> content = loadFileContent(path, kLogWaitMs);
    // An existing but empty log also ends here, and its previous file is then not looked at.
    if (content.empty()) {
        mReportText << "\n*** Failed to read app log: " << path << "\n\n";
        return;
    }
    // A log rotated shortly before the crash holds little: the tail reads on from the previous file.
    struct stat st {};
    const std::string previous = previousLogPath(path);
    // Tested first so that a log without a previous file, a normal case, does not produce an error
    // in the log.
    if (withPrevious && ::lstat(previous.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // No wait: the previous file is either there already or not needed. If it cannot be read,
        // `before` is empty and the joined content is just the current log.
        std::vector<uint8_t> before = loadFileContent(previous, 0);
        before.insert(before.end(), content.begin(), content.end());
        content = std::move(before);
    }
    appendCrashingAppLogFile(content, numberOfLogsToAppend);
}

// Appends the end of the log, cut to a 1/n share of the space left. Example: the budget is 524288
// - 1000 = 523288. With 300000 bytes of text and dump, base64 takes 400000, leaving 123288; for n
// = 2 that is 61644 in base64 or 46233 plain bytes. A log of 100000 bytes then loses its first
// 53767.
void CrashReporterUploader::appendCrashingAppLogFile(const std::vector<uint8_t>& content,
                                                     int numberOfLogsToAppend) {
    // Zero or a negative count is taken as 1, which also prevents a division by zero.
    const uint64_t n = numberOfLogsToAppend > 0 ? static_cast<uint64_t>(numberOfLogsToAppend) : 1;
    const uint64_t budget = MAX_REPORT_SIZE - kHeadroom;
    const uint64_t currentReportSize =
        static_cast<uint64_t>(mReportText.tellp()) + static_cast<uint64_t>(mCompressedDumpFileBuffer.size());
    const uint64_t used = base64Length(currentReportSize);
    // The test against the budget is needed because the subtraction is unsigned and would wrap to
    // a huge value. With no space left the share is 0 and the whole log is skipped.
    const uint64_t allowedInBase64 = used >= budget ? 0 : (budget - used) / n;
    // Four base64 characters carry three bytes. Dividing first rounds down to whole groups, so the
    // tail does not exceed its share.
    const uint64_t allowedInPlainText = (allowedInBase64 / 4) * 3;
    VYX_LOG_DEBUG("currentReportSize = %llu bytes (including dump file); app log file size: %llu bytes; "
                  "allowedAppLogSizeInBase64 = %llu bytes,  allowedAppLogSizeInPlainText = %llu bytes).",
                  static_cast<unsigned long long>(currentReportSize),
                  static_cast<unsigned long long>(content.size()),
                  static_cast<unsigned long long>(allowedInBase64),
                  static_cast<unsigned long long>(allowedInPlainText));
    // The cut is made at the front, as the lines closest to the crash are at the end.
    uint64_t skip = 0;
    if (content.size() > allowedInPlainText) {
        skip = content.size() - allowedInPlainText;
        VYX_LOG_WARN(
            "\nSince crash report file size is over Kelvry max (%u KB), only the last portion of app log "
            "will be attached to the report.",
            512u);
        VYX_LOG_WARN("We'll skip first %llu bytes of the application log file.",
                     static_cast<unsigned long long>(skip));
    }
    appendBytes(mReportText, content, static_cast<size_t>(skip));
    mReportText << "\n\n\n\n";
}

void CrashReporterUploader::compressDumpFile(const std::vector<uint8_t>& dump) {
    if (dump.empty()) {
        VYX_LOG_ERROR("Dump file is empty or it wasn't found");
        return;
    }
    VYX_LOG_INFO("Dump file before compression has %llu bytes.",
                 static_cast<unsigned long long>(dump.size()));
    // compressBound gives the worst-case size, so the output buffer cannot be too small. compress2
    // then overwrites length with the size really used, and the buffer is cut to it.
    uLongf length = compressBound(static_cast<uLong>(dump.size()));
    std::vector<uint8_t> out(length);
    const int result =
        compress2(out.data(), &length, dump.data(), static_cast<uLong>(dump.size()), Z_DEFAULT_COMPRESSION);
    // The dump buffer is left as it was, empty after prepareReport, so the report goes out without
    // a dump.
    if (result != Z_OK) {
        VYX_LOG_ERROR("Compression of the Dump file failed with result = %d", result);
        return;
    }
    out.resize(length);
    VYX_LOG_INFO("Dump file after compression has %lu bytes.", static_cast<unsigned long>(length));
    mCompressedDumpFileBuffer = std::move(out);
}

void CrashReporterUploader::obfuscateUserData(std::string& text) const {
    if (mCrashData.kelvryMode == 0) {
        VYX_LOG_INFO("Skipping obfuscation for non-production environment.");
        return;
    }
    const std::string user = foundation::getUserName();
    const std::string profile = foundation::getUserProfile();
    if (user.empty() || profile.empty() || user == "SYSTEM") {
        VYX_LOG_INFO("Skipping obfuscation for a service (system) account.");
        return;
    }
    // The name itself is not logged: it is what the masking hides.
    VYX_LOG_DEBUG("Obfuscate user name in crash report.");
    const std::string masked = foundation::replaceAll(profile, user, "####");
    text = foundation::replaceAll(text, profile, masked);
    const std::string profileSlashes = foundation::replaceAll(profile, "\\", "/");
    const std::string maskedSlashes = foundation::replaceAll(masked, "\\", "/");
    text = foundation::replaceAll(text, profileSlashes, maskedSlashes);
}

void CrashReporterUploader::send() {
    VYX_LOG_INFO("Prepare data for crash reporting.");
    std::string text = mReportText.str();
    obfuscateUserData(text);
    // Encoded after masking; the other order would hide the profile path from the search.
    const std::string encoded = foundation::base64Encode(text);
    if (localCrashReportWanted()) {
        dumpCrashReportToLocalMachine(text, mCompressedDumpFileBuffer);
    }
    VYX_LOG_INFO(
        "About to send crash report (base64-encoded). Its base64encoded size: %llu (plain text size is "
        "%llu bytes).",
        static_cast<unsigned long long>(encoded.size()), static_cast<unsigned long long>(text.size()));
    const char* category = mCrashData.categoryIdString.c_str();
    if (mCompressedDumpFileBuffer.empty()) {
        VYX_LOG_WARN("Reporting crash without crash dump.");
        mKelvryMgr->reportCrash(nullptr, 0, encoded.c_str(), category);
    } else {
        VYX_LOG_INFO(
            "Reporting crash - crash report total size: %llu bytes (including compressed crash dump %llu "
            "bytes).",
            static_cast<unsigned long long>(encoded.size() + mCompressedDumpFileBuffer.size()),
            static_cast<unsigned long long>(mCompressedDumpFileBuffer.size()));
        // The cast gives the null screenshot pointer its type, so the call names the overload that
        // also takes a dump.
        mKelvryMgr->reportCrash(nullptr, 0, encoded.c_str(),
                                static_cast<const Vey::Kelvry::ScreenshotImage*>(nullptr),
                                mCompressedDumpFileBuffer.data(),
                                static_cast<int32_t>(mCompressedDumpFileBuffer.size()), category);
    }
    VYX_LOG_INFO("Finished crash reporting.");
}

// Opening with "wb" replaces the files of an earlier run. The two are written independently, so
// failing to create one does not prevent the other, and an empty dump still leaves an empty file.
void dumpCrashReportToLocalMachine(const std::string& text, const std::vector<uint8_t>& compressedDump) {
    const auto writeFile = [](const char* name, const void* data, size_t size) {
        FILE* out = std::fopen(name, "wb");
        if (out == nullptr) {
            VYX_LOG_ERROR("Failed to create [%s] file.", name);
            return;
        }
        if (size > 0) {
            std::fwrite(data, 1, size, out);
        }
        std::fclose(out);
    };
    writeFile("_CrashReport_for_Kelvry.txt", text.data(), text.size());
    writeFile("_CrashReport_CompressedDumpFile.bin", compressedDump.data(), compressedDump.size());
}

} // namespace vyx
