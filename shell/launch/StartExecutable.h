#pragma once

#include <string>
#include <vector>

namespace vyx::apps {

// Starts folder/exeName with `args` (one command-line text, quoted by the caller). When
// `preferShellUser` is set and this process runs elevated, the program runs as the desktop
// session's user instead. True when the program was started.
bool startExecutable(const std::string& folder, const std::string& exeName, const std::string& args,
                     bool preferShellUser);
bool isProcessElevated();
bool startExecWithSameCredentials(const std::string& path, const std::string& args);
bool startExecUsingExplorerCred(const std::string& exeName, const std::string& folder,
                                const std::string& args);

// A file written for the program before it starts, by the user it runs as and with that user's
// rights alone (0600; only a single-link regular file of the user's is written, where the user's
// own links lead; `exclusive` when the name must be new).
struct PlacedFile {
    std::string path;
    std::string bytes;
    bool exclusive = false;
};
struct UserFiles {
    // Made in this order when missing; the last one 0700.
    std::vector<std::string> folders;
    std::vector<PlacedFile> files;
};

struct DesktopUser;
enum class UserStart {
    kStarted,
    // The files were placed; the user's session shows no display, so nothing was started.
    kNoDisplay,
    kFailed, // logged
};
// Starts folder/exeName as `user` (this process must be elevated) through the helper beside it,
// which places `files` first, then starts the program on the display of the user's session (from
// that session, never from this process's environment), or, without one, nothing; waits no longer
// than the helper's deadline and a little more.
[[nodiscard]] UserStart startExecAsUser(const DesktopUser& user, const std::string& exeName,
                                        const std::string& folder, const std::string& args,
                                        const UserFiles& files);

// Splits a command-line text into arguments by the quoting rules callers write it for:
// blanks separate, double quotes group, backslashes escape a quote.
std::vector<std::string> splitCommandLine(const std::string& args);
// folder + separator + the program's file name (a trailing ".exe" dropped).
std::string executablePath(const std::string& folder, const std::string& exeName);

} // namespace vyx::apps
