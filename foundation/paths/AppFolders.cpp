/*
 * Builds the folders and file paths the programs use for data, logs and developer files, and finds
 * the folder of a companion program. Data paths are layered: a base folder chosen by id, then the
 * maker and product folders, then an optional subfolder and file name. Log folders get a further
 * check of who can write there, stricter for root. Names of programs and folders come from one
 * process-wide table, which has to be set before the functions that read it are called.
 */
#include "foundation/paths/AppFolders.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "foundation/logging/Log.h"
#include "foundation/paths/AppTable.h"
#include "foundation/paths/KnownFolders.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/system/RegistryUtils.h"

namespace vyx::foundation {

namespace {

constexpr const char* kMakerFolder = "Veyland";
constexpr const char* kDefaultDevRoot = "/opt/LumoraDev/";

// Guards gDevRoot only; the application table has no lock.
std::mutex gDevRootMutex;
std::string gDevRoot;

AppTable gAppTable;

bool endsWithSeparator(const std::string& text) {
    return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

// Table entries may be null, and building a std::string from null is undefined.
const char* safe(const char* text) {
    return text != nullptr ? text : "";
}

// "/a/b/c/" or "/a/b/c" -> "/a/b/c"
std::string withoutTrailingSeparator(std::string path) {
    // The size check keeps a lone "/" as the root instead of reducing it to nothing.
    while (path.size() > 1 && endsWithSeparator(path)) {
        path.pop_back();
    }
    return path;
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare name without a separator gives "".
std::string parentOf(const std::string& path) {
    const std::string trimmed = withoutTrailingSeparator(path);
    const size_t sep = trimmed.find_last_of("/\\");
    if (sep == std::string::npos) {
        return std::string();
    }
    return sep == 0 ? std::string("/") : trimmed.substr(0, sep);
}

std::string lastComponent(const std::string& path) {
    const std::string trimmed = withoutTrailingSeparator(path);
    const size_t sep = trimmed.find_last_of("/\\");
    return sep == std::string::npos ? trimmed : trimmed.substr(sep + 1);
}

// An empty folder yields the name alone, so the result stays relative instead of starting at the
// root.
std::string joinFolder(const std::string& folder, const std::string& name) {
    if (folder.empty()) {
        return name;
    }
    return endsWithSeparator(folder) ? folder + name : folder + "/" + name;
}

// The developer-build folder name of a companion program, by its executable name.
std::string developerIdFor(const std::string& exeName) {
    const AppTable& t = appTable();
    const std::pair<const char*, const char*> pairs[] = {
        {t.desktopExe, t.desktopId},   {t.backgroundServiceExe, t.backgroundServiceId},
        {t.launcherExe, t.launcherId}, {t.launchHelperExe, t.launchHelperId},
        {t.ketterbyExe, t.ketterbyId}, {t.crashReporterExe, t.crashReporterId},
    };
    for (const auto& [exe, id] : pairs) {
        // Entries the table leaves null are skipped; an unknown program or a null id ends as "",
        // which the caller treats as not found.
        if (exe != nullptr && sameProgramName(exe, exeName)) {
            return safe(id);
        }
    }
    return std::string();
}

} // namespace

// Copies the table without a lock, so call it before other threads read it. The entries are plain
// pointers: their strings must live as long as the table is in use.
void setAppTable(const AppTable& table) {
    gAppTable = table;
}

const AppTable& appTable() {
    return gAppTable;
}

bool sameProgramName(const std::string& a, const std::string& b) {
    const auto stem = [](const std::string& name) {
        std::string lower = toLower(name);
        // The length must exceed 4, so a file named just ".exe" keeps its name. "Tool.EXE" and
        // "tool" both become "tool" and match.
        if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) {
            lower.resize(lower.size() - 4);
        }
        return lower;
    };
    return stem(a) == stem(b);
}

std::string getSpecialPath(int id, const char* subPath, const char* fileName, bool create) {
    std::string path;
    // The id picks the lookup: 8 goes to the special folders, 21 to the known folders. The error
    // messages print it in hexadecimal, so 21 appears as 15.
    if (id < 20) {
        if (!specialFolderFor(id, path)) {
            VYX_LOG_ERROR("There was a problem getting the directory location for specialDirectory=%x", id);
            return std::string();
        }
    } else if (!knownFolderFor(id, path)) {
        VYX_LOG_ERROR("There was a problem getting the directory location for knownFolder=%x", id);
        return std::string();
    }
    if (!endsWithSeparator(path)) {
        path.push_back('/');
    }
    if (subPath != nullptr && subPath[0] != '\0') {
        path.append(subPath);
        if (!endsWithSeparator(path)) {
            path.push_back('/');
        }
    }
    // Done before the file name is appended, so only the folder is created, never a folder named
    // after the file.
    if (create) {
        ensureFolderExists(path);
    }
    if (fileName != nullptr) {
        path.append(fileName);
    }
    return path;
}

// Puts the maker and product folders between the base folder and `subPath`: "logs" becomes
// "<maker>/<product>/logs/" below the folder for `id`. An empty product name drops that level
// instead of leaving a double separator.
std::string getProductDataPath(int id, const char* subPath, const char* fileName, bool create) {
    std::string relative = std::string(kMakerFolder) + "/";
    const std::string product = safe(appTable().desktopProductName);
    if (!product.empty()) {
        relative.append(product);
        relative.push_back('/');
    }
    if (subPath != nullptr && subPath[0] != '\0') {
        relative.append(subPath);
        relative.push_back('/');
    }
    return getSpecialPath(id, relative.c_str(), fileName, create);
}

std::string getProgramDataPath(const std::string& subPath, const std::string& fileName) {
    return getProductDataPath(kFolderProgramData, subPath.c_str(), fileName.c_str(), false);
}

std::string getLocalAppDataPath(const std::string& fileName) {
    return getProductDataPath(kFolderLocalAppData, nullptr, fileName.c_str(), false);
}

namespace {

// Non-printable bytes of a path from the environment are not written to a terminal.
std::string printable(const std::string& text) {
    // At most 512 bytes are kept, which bounds the length of a line on the terminal.
    std::string out = text.substr(0, 512);
    for (char& c : out) {
        // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would otherwise
        // compare as negative and be replaced.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return out;
}

// Said once per process on standard error: the log may be what cannot be written.
void sayOnce(const std::string& line) {
    static std::mutex lock;
    static std::vector<std::string> said;
    std::lock_guard<std::mutex> guard(lock);
    // Besides repeats, this stops after 17 different lines: the list may grow while it holds 16 or
    // fewer.
    if (std::find(said.begin(), said.end(), line) != said.end() || said.size() > 16) {
        return;
    }
    said.push_back(line);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Root's log and crash files hold what root saw: they go only where no one else can write, or
// nowhere. A folder named by the environment (a development run, "sudo -E") is taken only when it is
// root's alone; otherwise the one below root's own home from the account database.
std::string rootLogFolder(const std::string& fromEnvironment) {
    std::string dataHome;
    const bool hasDataHome = knownFolderFor(kFolderLocalAppData, dataHome);
    std::string why;
    // First choice: the folder as the environment gives it. On refusal `why` receives the reason,
    // which is reported further down.
    if (!fromEnvironment.empty() && makeRootOnlyFolder(fromEnvironment, why)) {
        return fromEnvironment;
    }
    const std::string refused = fromEnvironment.empty() ? std::string("no log folder") : why;
    std::string accountHome;
    // The second choice moves the same relative path below root's own data home. That works only
    // if the folder really lies below the environment's data home; the added "/" keeps "/x/share2"
    // from passing as part of "/x/share".
    if (hasDataHome && rootAccountDataHome(accountHome) &&
        fromEnvironment.compare(0, dataHome.size() + 1, dataHome + "/") == 0) {
        // With data home "/x/share" and account home "/root/share", "/x/share/m/p/" becomes
        // "/root/share/m/p/".
        const std::string folder = accountHome + fromEnvironment.substr(dataHome.size());
        std::string accountWhy;
        // When both paths are equal the folder was already refused above, so it is not tried again
        // and the first reason stands.
        if (folder != fromEnvironment && makeRootOnlyFolder(folder, accountWhy)) {
            sayOnce("Log folder '" + printable(fromEnvironment) + "' not used as root: " +
                    printable(refused) + "; logging to '" + printable(folder) + "'.");
            return folder;
        }
        if (folder != fromEnvironment) {
            why = accountWhy;
        }
    }
    // Reports the latest reason: the account folder's if that was tried, else the first refusal.
    // The empty result tells callers to write no files.
    sayOnce("No log or crash files are written: " + printable(why.empty() ? refused : why) + ".");
    return std::string();
}

} // namespace

std::string getLogFolderPath(const std::string& fileName) {
    // Logs and crash files tell about the user's session: the folder is theirs alone.
    std::string folder = getProductDataPath(kFolderLocalAppData, safe(appTable().logsFolder), nullptr, false);
    // The effective user id decides, so a program started through sudo takes this path too.
    if (geteuid() == 0) {
        folder = rootLogFolder(folder);
        // An empty folder is returned without the file name; appending it would give a relative
        // path in the current directory.
        return folder.empty() ? folder : (endsWithSeparator(folder) ? folder : folder + "/") + fileName;
    }
    if (folder.empty()) {
        return folder;
    }
    ensurePrivateFolderExists(folder);
    return folder + fileName;
}

void setDevFolderRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(gDevRootMutex);
    gDevRoot = root;
}

std::string getDevFolder(const std::string& subPath) {
    std::string root;
    {
        // The root is copied under the lock, so the file system check and the logging below run
        // without holding it.
        std::lock_guard<std::mutex> lock(gDevRootMutex);
        root = gDevRoot.empty() ? std::string(kDefaultDevRoot) : gDevRoot;
    }
    // Developer files override settings; only a folder that nobody but root can change counts.
    if (root.front() != '/') {
        VYX_LOG_WARN("Developer folder '%s' ignored: not an absolute path", root.c_str());
        return std::string();
    }
    if (!isRootOnlyFolder(root)) {
        VYX_LOG_WARN("Developer folder '%s' ignored: missing or writable by users other than root",
                     root.c_str());
        return std::string();
    }
    if (!endsWithSeparator(root)) {
        root.push_back('/');
    }
    return root + subPath;
}

std::string getCrashReporterExeName() {
    return safe(appTable().crashReporterExe);
}

// Returns the extension with its dot, in its original case: "a/b.js" gives ".js". A dot in a
// folder name does not count, so "a.d/b" gives "", while a name that starts with its only dot,
// such as ".rc", is returned whole.
std::string getFileExtension(const std::string& path) {
    const size_t sep = path.find_last_of("/\\:");
    const size_t start = sep == std::string::npos ? 0 : sep + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < start) {
        return std::string();
    }
    return path.substr(dot);
}

std::string getAppDirectoryFor(const std::string& appExeName) {
    return detail::appDirectoryFor(appExeName, getExecutablePath());
}

// Tries three layouts in order: the registered installation, a position beside the client, and a
// developer build tree. A layout that does not fit falls through to the next, and "" is the result
// when none does. The program's own path is a parameter, so the search does not depend on the
// running executable.
std::string detail::appDirectoryFor(const std::string& appExeName, const std::string& self) {
    const AppTable& t = appTable();
    // Built on the first call and kept for the life of the process; a table set later does not
    // change which names are accepted.
    static const std::vector<std::string> supported = [&t] {
        std::vector<std::string> names;
        for (const char* name : {t.desktopExe, t.launcherExe, t.launchHelperExe, t.backgroundServiceExe,
                                 t.ketterbyExe, t.crashReporterExe}) {
            if (name != nullptr) {
                names.emplace_back(name);
            }
        }
        return names;
    }();
    bool isSupported = false;
    for (const std::string& name : supported) {
        isSupported = isSupported || sameProgramName(name, appExeName);
    }
    if (!isSupported) {
        VYX_LOG_DEBUG("getAppDirectoryFor unsupported app name: %s", appExeName.c_str());
        return std::string();
    }

    if (!self.empty()) {
        // Installed client: this program is one of the registered ones.
        for (const char* valueName : {t.clientPathValue, t.launcherPathValue, t.ketterbyPathValue}) {
            const std::string registered = RegistryUtils::readString(
                RegistryRoot::LocalMachine, safe(t.clientRegistryKey), safe(valueName), true);
            if (!registered.empty() && registered == self) {
                const std::string clientPath = RegistryUtils::readString(
                    RegistryRoot::LocalMachine, safe(t.clientRegistryKey), safe(t.clientPathValue), true);
                const std::string folder = parentOf(clientPath);
                // A missing client path has no parent, so the search goes on with the folder names
                // below.
                if (!folder.empty()) {
                    return endsWithSeparator(folder) ? folder : folder + "/";
                }
            }
        }

        const std::string selfFolder = parentOf(self);
        const std::string selfFolderName = lastComponent(selfFolder);
        const std::string product = safe(t.desktopProductName);
        // Installed beside the client, or in the destager's folder one level further down.
        if (!product.empty() && selfFolderName == product) {
            return joinFolder(parentOf(selfFolder), product) + "/";
        }
        // One level deeper than the case above: from "/i/<product>/<destager>" two steps up give
        // "/i", and the product folder is added again.
        if (t.destagerId != nullptr && selfFolderName == t.destagerId) {
            return joinFolder(parentOf(parentOf(selfFolder)), product) + "/";
        }
        // Developer build: root/self/configuration/bin/ -> root/<id>/configuration/bin/.
        if (t.binFolder != nullptr && selfFolderName == t.binFolder) {
            // From "/r/self/Debug/bin" this is "/r/self/Debug", so the configuration is "Debug"
            // and the root "/r". With id "tool" the result is "/r/tool/Debug/bin/".
            const std::string configurationFolder = parentOf(selfFolder);
            const std::string configuration = lastComponent(configurationFolder);
            const std::string root = parentOf(parentOf(configurationFolder));
            const std::string id = developerIdFor(appExeName);
            // Without an id or a root the joined path would be relative or point at the wrong
            // folder, so the search ends as not found.
            if (!id.empty() && !root.empty()) {
                return joinFolder(joinFolder(joinFolder(root, id), configuration), t.binFolder) + "/";
            }
        }
    }
    VYX_LOG_DEBUG("getAppDirectoryFor unable to locate app name: %s", appExeName.c_str());
    return std::string();
}

} // namespace vyx::foundation
