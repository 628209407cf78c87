/*
 * Starts a program from a folder and a name, either with this process's own rights or as the
 * desktop user. startExecutable builds the path with executablePath, checks that a file is there
 * and hands over to one of two start functions. splitCommandLine stands apart: it turns a
 * command-line text into separate arguments.
 */
#include "shell/launch/StartExecutable.h"

#include <sys/stat.h>

#include "foundation/logging/Log.h"
#include "foundation/strings/StringUtils.h"

namespace vyx::apps {

std::vector<std::string> splitCommandLine(const std::string& args) {
    std::vector<std::string> out;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    const size_t n = args.size();
    for (size_t i = 0; i < n;) {
        const char c = args[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (inArgument) {
                out.push_back(current);
                current.clear();
                inArgument = false;
            }
            ++i;
            continue;
        }
        // Set even by a quote alone, so that "" yields an empty argument instead of nothing.
        inArgument = true;
        if (c == '\\') {
            size_t count = 0;
            while (i < n && args[i] == '\\') {
                ++count;
                ++i;
            }
            // Backslashes are special only before a quote. Three and a quote give one backslash
            // and a literal quote; two and a quote give one backslash, and the quote is left for
            // the next round to open or close a group. Elsewhere, as in C:\dir, they stay as they
            // are.
            if (i < n && args[i] == '"') {
                current.append(count / 2, '\\');
                if (count % 2 == 1) {
                    current.push_back('"');
                    ++i;
                }
            } else {
                current.append(count, '\\');
            }
            continue;
        }
        if (c == '"') {
            // Inside quotes a doubled quote is one literal quote and the group stays open: "a""b"
            // gives a"b.
            if (quoted && i + 1 < n && args[i + 1] == '"') {
                current.push_back('"');
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
            continue;
        }
        current.push_back(c);
        ++i;
    }
    // The last argument has no blank after it; an unclosed quote also ends here.
    if (inArgument) {
        out.push_back(current);
    }
    return out;
}

std::string executablePath(const std::string& folder, const std::string& exeName) {
    std::string name = exeName;
    // The length must exceed 4, so a name that is just ".exe" is kept. Case is ignored: "App.EXE"
    // becomes "App".
    if (name.size() > 4 && foundation::toLower(name.substr(name.size() - 4)) == ".exe") {
        name.resize(name.size() - 4);
    }
    if (folder.empty()) {
        return name;
    }
    const char last = folder.back();
    return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

bool startExecutable(const std::string& folder, const std::string& exeName, const std::string& args,
                     bool preferShellUser) {
    const std::string path = executablePath(folder, exeName);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        VYX_LOG_ERROR("Missing executable: '%s'", path.c_str());
        return false;
    }
    // Without elevation the preference has no effect. This call takes the name and folder as
    // given, not the path checked above.
    if (preferShellUser && isProcessElevated()) {
        return startExecUsingExplorerCred(exeName, folder, args);
    }
    return startExecWithSameCredentials(path, args);
}

} // namespace vyx::apps
