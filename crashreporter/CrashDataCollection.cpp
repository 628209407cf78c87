/*
 * Finds the files that belong to a crash and decides which paths lie in the folders a report may
 * read from. The dump search takes its name pattern from the crashed program's path and its folder
 * from that program's log path, then polls the folder. Folder strings carry their trailing
 * separator throughout, because paths are built by plain joining. Failures come back as an empty
 * string or false, so callers must test for them.
 */
#include "crashreporter/CrashDataCollection.h"

#include <dirent.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/stdc/EnvironmentLock.h"
#include "crashreporter/CrashReporterData.h"
#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"

namespace vyx::apps {

namespace {

std::string folderOf(const std::string& path) {
    // The separator is kept: "/logs/a.log" gives "/logs/". A bare name gives an empty string,
    // which findFileByPattern reads as the working folder.
    const size_t sep = path.find_last_of("/:");
    return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

std::string fileNameOf(const std::string& path) {
    const size_t sep = path.find_last_of("/:");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Resolves links and dots; empty means the path does not exist or cannot be resolved.
std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) {
        return std::string();
    }
    return resolved;
}

} // namespace

std::string waitForCrashDumpFile(const CrashReporterData& crashData, int attempts, int pauseMs) {
    // For a program "/opt/app/Lumora" the pattern is "Lumora.*dmp", which matches
    // "Lumora.123.mdmp".
    const std::string pattern = fileNameOf(crashData.crashingAppPath) + ".*dmp";
    const std::string folder = folderOf(crashData.crashingAppLogFilePath);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::string found = findFileByPattern(folder, pattern);
        if (!found.empty()) {
            return found;
        }
        // Also sleeps after the last failed search, so 3 attempts at 1000 ms take about 3 seconds
        // before giving up.
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return std::string();
}

bool isElevatedCrash(const CrashReporterData& crashData) {
    static const std::string kSuffix = ".elevated.txt";
    const std::string name = fileNameOf(crashData.crashReportPath);
    // Strictly longer, so a file named just ".elevated.txt" does not count.
    return name.size() > kSuffix.size() &&
           name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::string findFileByPattern(const std::string& folder, const std::string& pattern) {
    VYX_LOG_INFO("Searching for crash dump file: pattern[%s] path[%s]", pattern.c_str(),
                 maskedForLog(folder).c_str());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir);
    if (!dir) {
        return std::string();
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        // FNM_PERIOD keeps a leading wildcard from matching hidden files. The folder is read in no
        // particular order, so among several matches any may be returned.
        if (::fnmatch(pattern.c_str(), entry->d_name, FNM_PERIOD) == 0) {
            std::string result = folder + entry->d_name;
            VYX_LOG_DEBUG("File was found at %s", maskedForLog(result).c_str());
            return result;
        }
    }
    return std::string();
}

std::string crashFolder() {
    return foundation::getLogFolderPath("");
}

std::string serviceLogFolder() {
    // The background service runs as a system account: its logs lie in the machine-wide data folder.
    return foundation::getProductDataPath(foundation::kFolderProgramData, "Logs", "", false);
}

// "Lumora.exe" becomes "Lumora.log" in the user's crash folder; a name without ".exe" is kept as
// it is.
std::string getLogFilePathFor(const std::string& exeName) {
    const std::string folder = exeName == "Brevik.exe" ? serviceLogFolder() : crashFolder();
    std::string name = exeName;
    const size_t ext = name.rfind(".exe");
    if (ext != std::string::npos) {
        name.replace(ext, 4, ".log");
    }
    return folder + name;
}

bool isInsideReportFolders(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // Resolved twice: first the file, so a link counts by where its target lies, then its folder,
    // which drops the trailing separator and makes it comparable with the resolved folders below.
    // A file in a subfolder does not match.
    const std::string parent = realPath(folderOf(realPath(path)));
    if (parent.empty()) {
        return false;
    }
    for (const std::string& allowed : {crashFolder(), serviceLogFolder()}) {
        const std::string real = realPath(allowed);
        if (!real.empty() && real == parent) {
            return true;
        }
    }
    return false;
}

} // namespace vyx::apps

namespace vyx::foundation {

std::string getUserName() {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    // A missing entry is reported as return value 0 with a null result, so both are checked. The
    // strings of the entry lie in the buffer and are copied out before it goes.
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        pw.pw_name == nullptr) {
        VYX_LOG_ERROR("Failed to get user name (login).");
        return std::string();
    }
    // The name itself never goes to the log.
    return pw.pw_name;
}

// Takes HOME if it is an absolute path, else the folder from the password entry of the effective
// user. "/home/user//" comes back as "/home/user/".
std::string getUserProfile() {
    std::string home;
    std::string env;
    if (Vey::StdC::GetEnvironmentVariable("HOME", env) && !env.empty() && env[0] == '/') {
        home = env;
    } else {
        struct passwd pw {};
        struct passwd* result = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
            pw.pw_dir != nullptr && pw.pw_dir[0] == '/') {
            home = pw.pw_dir;
        }
    }
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    // The root counts as failure: as a profile folder it would be the start of every absolute
    // path.
    if (home.empty() || home == "/") {
        return std::string();
    }
    return home + "/";
}

} // namespace vyx::foundation
