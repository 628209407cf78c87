#pragma once

#include <string>

namespace vyx::foundation {

// Folder ids of getSpecialPath: below 20 the base library's special folders, from 20 the known folders.
enum SpecialFolderId : int {
    kFolderTemp = 1,
    kFolderProgram = 5,
    kFolderUserAppData = 8,
    kFolderCommonAppData = 9,
    kFolderDocuments = 10,
    kFolderProgramFiles = 20,
    kFolderProgramData = 21,
    kFolderProfile = 22,
    kFolderLocalAppData = 23,
};

// Folder results end with a separator; "" on failure.
std::string getSpecialPath(int id, const char* subPath, const char* fileName, bool create);
std::string getProductDataPath(int id, const char* subPath, const char* fileName, bool create);
std::string getProgramDataPath(const std::string& subPath, const std::string& fileName);
std::string getLocalAppDataPath(const std::string& fileName);
std::string getLogFolderPath(const std::string& fileName);
// The developer folder followed by `subPath`; "" when the developer folder is not usable
// (relative, or writable by someone other than root).
std::string getDevFolder(const std::string& subPath);
// The developer folder root used by getDevFolder; "" restores the built-in one.
void setDevFolderRoot(const std::string& root);
std::string getCrashReporterExeName();
std::string getFileExtension(const std::string& path);
// Folder of a companion program (ends with a separator), or "" when it cannot be found.
std::string getAppDirectoryFor(const std::string& appExeName);

namespace detail {
// getAppDirectoryFor as seen from a program running at `selfPath`.
std::string appDirectoryFor(const std::string& appExeName, const std::string& selfPath);
} // namespace detail

// Program names compare without regard to case or a trailing ".exe".
bool sameProgramName(const std::string& a, const std::string& b);

} // namespace vyx::foundation
