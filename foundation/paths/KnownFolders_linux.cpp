#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/paths/KnownFolders.h"
#include "foundation/strings/StringUtils.h"

namespace vyx::foundation {

namespace {

bool absoluteEnv(const char* name, std::string& out) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return false;
    }
    out = value;
    return true;
}

bool homeFolder(std::string& out) {
    if (absoluteEnv("HOME", out)) {
        return true;
    }
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
        return false;
    }
    out = pw.pw_dir;
    return true;
}

bool underHome(const char* envName, const char* relative, std::string& out) {
    if (envName != nullptr && absoluteEnv(envName, out)) {
        return true;
    }
    std::string home;
    if (!homeFolder(home)) {
        return false;
    }
    out = home + "/" + relative;
    return true;
}

void stripTrailingSlashes(std::string& path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
}

} // namespace

bool specialFolderFor(int id, std::string& out) {
    bool ok = false;
    switch (id) {
    case 1:
    case 18:
        ok = absoluteEnv("TMPDIR", out);
        if (!ok) {
            out = "/tmp";
            ok = true;
        }
        break;
    case 3:
        ok = underHome("XDG_DATA_HOME", ".local/share", out);
        out += "/Trash";
        break;
    case 4:
        ok = underHome("XDG_DATA_HOME", ".local/share", out);
        out += "/fonts";
        break;
    case 5: {
        const std::string exe = getExecutablePath();
        const size_t slash = exe.rfind('/');
        ok = slash != std::string::npos;
        if (ok) {
            out = slash == 0 ? "/" : exe.substr(0, slash);
        }
        break;
    }
    case 6:
    case 7:
        ok = underHome(nullptr, "Desktop", out);
        break;
    case 8:
        ok = underHome("XDG_CONFIG_HOME", ".config", out);
        break;
    case 9:
        out = "/var/lib";
        ok = true;
        break;
    case 10:
    case 11:
    case 19:
        ok = underHome(nullptr, "Documents", out);
        break;
    case 12:
    case 13:
        ok = underHome(nullptr, "Music", out);
        break;
    case 14:
    case 15:
        ok = underHome("XDG_DATA_HOME", ".local/share", out);
        out += "/applications";
        break;
    case 16:
        ok = underHome(nullptr, "Pictures", out);
        break;
    case 17:
        ok = underHome(nullptr, "Videos", out);
        break;
    default:
        break;
    }
    if (ok) {
        stripTrailingSlashes(out);
    }
    return ok;
}

bool knownFolderFor(int id, std::string& out) {
    bool ok = false;
    switch (id) {
    case 20:
        out = "/opt";
        ok = true;
        break;
    case 21:
        out = "/var/lib";
        ok = true;
        break;
    case 22:
        ok = homeFolder(out);
        break;
    case 23:
        ok = underHome("XDG_DATA_HOME", ".local/share", out);
        break;
    default:
        break;
    }
    if (ok) {
        stripTrailingSlashes(out);
    }
    return ok;
}

bool isRootOnlyFolder(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    std::string current = path;
    stripTrailingSlashes(current);
    bool first = true;
    for (;;) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0) {
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            if (stat(current.c_str(), &st) != 0) {
                return false;
            }
        }
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
            return false;
        }
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // A sticky folder above ours (such as /tmp) cannot have our entry replaced by others.
        if (othersWrite && (first || (st.st_mode & S_ISVTX) == 0)) {
            return false;
        }
        if (current == "/") {
            return true;
        }
        first = false;
        const size_t slash = current.rfind('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

bool ensureFolderExists(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::string normalised = path;
    for (char& c : normalised) {
        if (c == '\\') {
            c = '/';
        }
    }
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = normalised.find('/', pos + 1);
        const std::string prefix = normalised.substr(0, pos);
        if (prefix.empty()) {
            continue;
        }
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return stat(normalised.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace vyx::foundation
