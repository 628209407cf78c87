#pragma once

// Finding what the hand-over file only points at: the minidump, the companion logs and the user
// whose name is masked in the report.

#include <string>

namespace vyx::apps {

struct CrashReporterData;

// Full path of the minidump of the crashed program, searched `attempts` times one second apart
// (`pause` overrides the second for tests); empty when none showed up.
std::string waitForCrashDumpFile(const CrashReporterData& crashData, int attempts, int pauseMs = 1000);

// Whether the crash is one of an elevated program handed over to this user: then the report copy
// ("<program>.<number>.elevated.txt") and the log copy it names are all that is sent, never a minidump or
// another program's log found by name.
bool isElevatedCrash(const CrashReporterData& crashData);

// Folder followed by the first entry of `folder` that matches the wildcard `pattern`, or empty.
std::string findFileByPattern(const std::string& folder, const std::string& pattern);

// Path of the log file of a companion program ("Brevik.exe", "Lumora.exe").
std::string getLogFilePathFor(const std::string& exeName);

// The folders whose files may be read into a report: the crash (log) folder of this user and the
// background service's log folder. Each ends with a separator.
std::string crashFolder();
std::string serviceLogFolder();

// Whether `path` names an existing regular file directly inside one of the two folders above.
bool isInsideReportFolders(const std::string& path);

} // namespace vyx::apps

namespace vyx::foundation {

// Login name of the user the process runs as (UTF-8), empty on failure.
std::string getUserName();
// The user's profile folder with a trailing separator, empty on failure.
std::string getUserProfile();

} // namespace vyx::foundation
