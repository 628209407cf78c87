/*
 * Answers registry-style reads from an INI file. readString joins hive and key into a section
 * name, takes the path from storePath and lets lookUp open, check and scan the file; the outcome
 * becomes either the value or an empty string with a log line. The file is read anew on each
 * lookup, so edits take effect at the next read. The path override is the only shared state, and
 * its mutex is not held during file access.
 */
#include <cerrno>
#include <sstream>

#include <fcntl.h>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/system/RegistryUtils.h"
#include "foundation/system/SystemUtils.h"

namespace vyx {

namespace {

// Counts the closing NUL as well, so the longest value readString returns is 511 bytes.
constexpr size_t kValueBufferSize = 512;

// Guards gStorePath alone, where an empty path means that the default location applies.
std::mutex gStoreMutex;
std::string gStorePath;

// Knows only two hives: whatever is not LocalMachine is named as the current user's, so None has
// to be turned away before this call.
const char* rootName(RegistryRoot root) {
    return root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// Applied to the wanted section and to each header in the file, so letter case, slash direction
// and trailing separators do not matter: "HKEY_CURRENT_USER/Soft/X/" becomes
// "hkey_current_user\soft\x".
std::string normaliseKey(const std::string& key) {
    std::string out = foundation::toLower(key);
    for (char& c : out) {
        if (c == '/') {
            c = '\\';
        }
    }
    while (!out.empty() && out.back() == '\\') {
        out.pop_back();
    }
    return out;
}

// Like the machine hive, the store counts only when nobody but root or ourselves can change it.
bool storeIsTrusted(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // The effective user id is compared, since that is the identity the file is opened with.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return false;
    }
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Keeps the reasons for a failed lookup apart so that readString can choose the action and error
// code to log.
enum class Lookup { Found, NoKey, NoValue, Unreadable, Untrusted };

Lookup lookUp(const std::string& path, const std::string& section, const std::string& valueName,
              std::string& value) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Lookup::Unreadable;
    }
    // The check uses the open descriptor, not the path, so the file that was judged is the one
    // read below even if the name is pointed elsewhere in between.
    if (!storeIsTrusted(fd)) {
        ::close(fd);
        return Lookup::Untrusted;
    }
    std::string content;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        // A signal can interrupt the read before any data arrives; that is no end of file, so the
        // read is repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        content.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    std::istringstream in(content);
    const std::string wantedSection = normaliseKey(section);
    const std::string wantedValue = foundation::toLower(valueName);
    bool inSection = false;
    bool sawSection = false;
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the line feed, and trim leaves '\r' alone, so files with CRLF line
        // ends need this step for the "]" test and the values to work.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string cleaned = foundation::trim(line);
        if (cleaned.empty() || cleaned.front() == '#' || cleaned.front() == ';') {
            continue;
        }
        if (cleaned.front() == '[' && cleaned.back() == ']') {
            inSection =
                normaliseKey(foundation::trim(cleaned.substr(1, cleaned.size() - 2))) == wantedSection;
            // Stays true once set, so the end of the scan can tell a missing value from a missing
            // key. The scan goes on past the section, so a section that appears twice is searched
            // in both places.
            sawSection = sawSection || inSection;
            continue;
        }
        if (!inSection) {
            continue;
        }
        // Only the first '=' separates name and value: "Path=a=b" has the value "a=b".
        const size_t eq = cleaned.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        if (foundation::toLower(foundation::trim(cleaned.substr(0, eq))) == wantedValue) {
            value = foundation::trim(cleaned.substr(eq + 1));
            // The first matching line wins, and later duplicates are not reached. An empty value
            // also counts as found.
            return Lookup::Found;
        }
    }
    return sawSection ? Lookup::NoValue : Lookup::NoKey;
}

} // namespace

void RegistryUtils::setStorePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(gStoreMutex);
    gStorePath = path;
}

// The override is copied while the lock is held; the default path is worked out after the lock is
// released.
std::string RegistryUtils::storePath() {
    {
        std::lock_guard<std::mutex> lock(gStoreMutex);
        if (!gStorePath.empty()) {
            return gStorePath;
        }
    }
    return foundation::getProgramDataPath("", "registry.ini");
}

// None gives an empty string without a log line. Since an existing empty value also returns "", a
// caller cannot tell it from a failure by the result alone.
std::string RegistryUtils::readString(RegistryRoot root, const std::string& subKey,
                                      const std::string& valueName,
                                      bool /*defaultView: a single view on this platform*/) {
    if (root == RegistryRoot::None) {
        return std::string();
    }
    const std::string section = std::string(rootName(root)) + "\\" + subKey;
    std::string value;
    switch (lookUp(storePath(), section, valueName, value)) {
    // A store that cannot be opened is reported just like a missing key.
    case Lookup::Unreadable:
    case Lookup::NoKey:
        logError("opening", subKey, valueName, ENOENT);
        return std::string();
    case Lookup::Untrusted:
        logError("opening", subKey, valueName, EACCES);
        return std::string();
    case Lookup::NoValue:
        logError("querying", subKey, valueName, ENOENT);
        return std::string();
    case Lookup::Found:
        break;
    }
    // An overlong value is refused as a whole, not shortened, so no caller works with half a path.
    if (value.size() + 1 > kValueBufferSize) {
        logError("querying", subKey, valueName, EOVERFLOW);
        return std::string();
    }
    const size_t nul = value.find('\0');
    // Ends the value at an embedded NUL, as a reader of C strings would.
    return nul == std::string::npos ? value : value.substr(0, nul);
}

// Takes errno numbers as codes here; the hive is not part of the logged text.
void RegistryUtils::logError(const std::string& action, const std::string& subKey,
                             const std::string& valueName, uint32_t code) {
    VYX_LOG_ERROR("Error %s RegKey %s\\%s: %s", action.c_str(), subKey.c_str(), valueName.c_str(),
                  foundation::formatWin32Error(code).c_str());
}

} // namespace vyx
