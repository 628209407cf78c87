#include "shell/launch/CrashReporterLaunch.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "base/stdc/EnvironmentLock.h"
#include "crash/platform/CrashFiles.h"
#include "crash/system/CrashReporterData.h"
#include "foundation/logging/Log.h"
#include "foundation/logging/Logger.h"
#include "foundation/paths/AppFolders.h"
#include "foundation/paths/AppTable.h"
#include "foundation/paths/KnownFolders.h"
#include "shell/launch/DesktopUser.h"
#include "shell/launch/StartExecutable.h"
#include "shell/launch/WaitingCopies.h"

namespace vyx::apps {

namespace {

constexpr size_t kReportLimit = 4u << 20;
constexpr size_t kLogTail = 256u << 10;

std::string fileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder below which the reporter, started with the user's environment, finds its log folder.
std::string userDataHome(const DesktopUser& user) {
    std::string kept;
    return Vey::StdC::GetEnvironmentVariable("XDG_DATA_HOME", kept) && !kept.empty() && kept[0] == '/'
               ? kept
               : user.home + "/.local/share";
}

// Our log folder below a data home, "Veyland/Lumora/Logs/".
std::string logFolderBelowDataHome() {
    std::string dataHome;
    const std::string logFolder = foundation::getProductDataPath(
        foundation::kFolderLocalAppData, foundation::appTable().logsFolder, nullptr, false);
    if (!foundation::knownFolderFor(foundation::kFolderLocalAppData, dataHome) || dataHome.empty() ||
        logFolder.compare(0, dataHome.size() + 1, dataHome + "/") != 0) {
        return std::string();
    }
    return logFolder.substr(dataHome.size() + 1);
}

// What the reporter, run as `user`, gets in place of our hand-over file: built from what this
// process holds, never read back from files in folders that may have been changed meanwhile.
bool prepareUserHandOver(const DesktopUser& user, const services::exception::CrashInfo& crash,
                         UserFiles& files, std::string& userHandOver) {
    services::exception::crashReporterData record = crash.handOver;
    const std::string below = logFolderBelowDataHome();
    const std::string base = userDataHome(user);
    if (below.empty() || user.home.empty()) {
        VYX_LOG_ERROR("Crash data for the desktop user: no log folder for that user.");
        return false;
    }
    // Every missing folder below the user's home (or below the kept data folder) is made by the user.
    const std::string top = base.compare(0, user.home.size() + 1, user.home + "/") == 0 ? user.home : base;
    std::string folder = top;
    const std::string rest = base.substr(top.size()) + "/" + below;
    for (size_t at = 0; at < rest.size();) {
        const size_t slash = rest.find('/', at);
        const size_t end = slash == std::string::npos ? rest.size() : slash;
        if (end > at) {
            folder += "/" + rest.substr(at, end - at);
            files.folders.push_back(folder);
        }
        at = end + 1;
    }
    folder += "/";

    const std::string program = fileNameOf(record.crashingAppPath);
    // The text report without the process's memory, as the crash handler kept it.
    const std::string& report = crash.shareableReport;
    if (report.empty()) {
        VYX_LOG_WARN("Crash data for the desktop user: no text report to hand over.");
    }
    // The log is read once, through its folder, and only as our own single-link regular file.
    std::string logTail;
    const std::string& logPath = record.crashingAppLogFilePath;
    const size_t slash = logPath.find_last_of('/');
    if (slash == std::string::npos ||
        !Vey::Debug::Platform::ReadOwnFileTail(logPath.substr(0, slash + 1).c_str(),
                                               logPath.substr(slash + 1).c_str(), kLogTail, logTail)) {
        VYX_LOG_WARN("Crash data for the desktop user: no log to hand over.");
    } else if (logTail.size() < kLogTail) {
        // Just after a rotation the log is short: the minutes before are in the previous file.
        const std::string previous = previousLogPath(logPath);
        std::string before;
        if (Vey::Debug::Platform::ReadOwnFileTail(logPath.substr(0, slash + 1).c_str(),
                                                  previous.substr(slash + 1).c_str(),
                                                  kLogTail - logTail.size(), before)) {
            logTail.insert(0, before);
        }
    }
    // This crash's own names: an earlier crash's copies, and the hand-over file naming them, stay.
    const unsigned number =
        static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(std::time(nullptr));
    const WaitingCopyNames names = waitingCopyNames(program, number);
    const std::string reportCopy = folder + names.report;
    const std::string logCopy = folder + names.log;
    files.files.push_back(PlacedFile{reportCopy, report.substr(0, kReportLimit), true});
    files.files.push_back(PlacedFile{logCopy, logTail, true});

    record.crashReportPath = services::exception::handOverPath(reportCopy, "crashReportPath");
    record.crashingAppLogFilePath = services::exception::handOverPath(logCopy, "crashingAppLogFilePath");
    // Our other files are not the user's to read or to send.
    record.configFilePath = "configFilePath_unknown";
    record.bootStrapLogFilePath = "bootStrapLogFilePath_unknown";
    userHandOver = folder + names.handOver;
    files.files.push_back(PlacedFile{userHandOver, record.toBytes(), true});
    return true;
}

} // namespace

bool startCrashReporter(const services::exception::CrashInfo& crash) {
    const std::string& handOverPath = crash.crashDataFilePath;
    const std::string exe = foundation::getCrashReporterExeName();
    const std::string folder = foundation::getAppDirectoryFor(exe);
    if (!isProcessElevated()) {
        return startExecutable(folder, exe, "\"" + handOverPath + "\"", true);
    }
    DesktopUser user;
    if (!lookUpDesktopUser(user)) {
        // Nobody to give it to: the report stays ours. A reporter of ours, holding all of it, would
        // open on whatever display this process was told about, which may be someone else's.
        VYX_LOG_WARN("No desktop user: the crash report stays in this program's log folder.");
        return false;
    }
    if (user.uid == geteuid() || handOverPath.empty()) {
        return startExecutable(folder, exe, "\"" + handOverPath + "\"", true);
    }
    UserFiles files;
    std::string userHandOver;
    if (!prepareUserHandOver(user, crash, files, userHandOver)) {
        return false;
    }
    switch (startExecAsUser(user, exe, folder, "\"" + userHandOver + "\"", files)) {
    case UserStart::kStarted:
        // The reporter reads the user's copy; ours would stay behind for good. It lies in our own
        // log folder, removed through the folder opened at start.
        (void)Vey::Debug::Platform::RemoveCrashFile(handOverPath.c_str());
        return true;
    case UserStart::kNoDisplay:
        // Shown on no display rather than on someone else's.
        VYX_LOG_WARN("No display of the desktop user is known: the crash report waits in that user's log "
                     "folder, and no crash reporter is started.");
        return false;
    case UserStart::kFailed:
        break;
    }
    return false;
}

} // namespace vyx::apps
