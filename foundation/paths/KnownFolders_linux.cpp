/*
 * Works out base folders from environment variables, the account database and fixed paths, and
 * checks or makes folders on disk. The lookups fill an output string and report success, so a
 * caller uses the text only after true. The root-only functions judge folders by owner and mode
 * bits: makeRootOnlyFolder first checks the part of the path that exists, then makes the rest and
 * checks each new folder. The ensure functions ask only for a folder to be there, and do not look
 * at who owns it.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io/File.h"
#include "base/stdc/EnvironmentLock.h"
#include "foundation/paths/KnownFolders.h"
#include "foundation/strings/StringUtils.h"

namespace vyx::foundation {

namespace {

// Accepts the variable only when it holds an absolute path; an unset, empty or relative value
// counts as missing, and out is then left as it was.
bool absoluteEnv(const char* name, std::string& out) {
    std::string value;
    if (!Vey::StdC::GetEnvironmentVariable(name, value) || value.empty() || value[0] != '/') {
        return false;
    }
    out = value;
    return true;
}

// HOME wins; the account database is asked for the real user's entry only when HOME gives no
// absolute path.
bool homeFolder(std::string& out) {
    if (absoluteEnv("HOME", out)) {
        return true;
    }
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // strings in pw point into buffer, which is why pw_dir is copied to out before the function
    // returns.
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
        return false;
    }
    out = pw.pw_dir;
    return true;
}

// A null envName skips the environment. Otherwise an absolute value is taken as it stands, and
// relative is appended only to the home folder: "/home/a" and ".local/share" give
// "/home/a/.local/share".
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

// Stops at one character so that "/" stays "/" and does not become an empty path.
void stripTrailingSlashes(std::string& path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
}

} // namespace

bool specialFolderFor(int id, std::string& out) {
    char buffer[256];
    if (Vey::IO::GetSpecialDirectory(id, buffer, false, sizeof(buffer)) < 0) {
        return false;
    }
    out = buffer;
    stripTrailingSlashes(out);
    // An empty answer counts as a failure, so after true out has at least one character.
    return !out.empty();
}

// Ids 20 and 21 are fixed system folders, 22 and 23 depend on the user. An unknown id returns
// false and leaves out alone.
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

// Climbs from the folder itself to "/": for "/var/lib/x" it checks "/var/lib/x", "/var/lib",
// "/var" and "/", and the first failure ends the walk. Relative and empty paths are refused, since
// the climb has to end at "/".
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
        // A link's own mode bits say nothing about access, so the entry it leads to is judged
        // instead; a dangling link fails here.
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
        // The parent of "/var" has its slash at 0, where a plain substr would give an empty string
        // instead of "/".
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

namespace {

// The first folder of `path` that is not root's or that others can write to; empty when none.
// Each prefix is looked at through links; a sticky folder above the last one is allowed.
std::string firstUnsafeFolder(const std::string& path) {
    std::string prefix;
    size_t at = 0;
    for (;;) {
        // Searching from at + 1 steps over the slash that ended the previous prefix: "/var/lib"
        // yields "/var" and then "/var/lib".
        const size_t slash = path.find('/', at + 1);
        prefix = slash == std::string::npos ? path : path.substr(0, slash);
        if (prefix.empty()) {
            prefix = "/";
        }
        // A single trailing slash also marks the end, so "/var/" is judged as "/var" and the
        // strict rule for the last folder applies to it.
        const bool last = slash == std::string::npos || slash + 1 >= path.size();
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
            return prefix;
        }
        // The sticky bit excuses only folders above the last: with "/tmp/a", /tmp may be open to
        // everyone, but a may not.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || (st.st_mode & S_ISVTX) == 0)) {
            return prefix;
        }
        if (last) {
            return std::string();
        }
        at = slash;
    }
}

} // namespace

bool makeRootOnlyFolder(const std::string& wanted, std::string& why) {
    std::string path = wanted;
    stripTrailingSlashes(path);
    // Parents are found below by cutting the text at its last slash. A ".." step would make those
    // textual parents differ from the real ones, so it is refused first.
    if (path.empty() || path.front() != '/' || path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
        why = "not a plain absolute path";
        return false;
    }
    // The part that exists is checked (as written and as its links resolve) before anything is made.
    std::string existing = path;
    // Holds the missing names deepest first: when only "/var/lib" exists, "/var/lib/a/b" gives
    // {"b", "a"} and existing becomes "/var/lib".
    std::vector<std::string> missing;
    struct stat st {};
    // lstat makes a dangling link count as existing, so realpath refuses it below instead of the
    // link being treated as a missing folder. An error other than ENOENT ends the attempt.
    while (::lstat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT || existing == "/") {
            why = "'" + existing + "' cannot be looked at";
            return false;
        }
        const size_t slash = existing.rfind('/');
        missing.push_back(existing.substr(slash + 1));
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    char resolved[PATH_MAX];
    if (::realpath(existing.c_str(), resolved) == nullptr) {
        why = "'" + existing + "' cannot be resolved";
        return false;
    }
    // Both spellings matter: a folder on the written path could have its link swapped, and a
    // folder on the resolved path holds the real target.
    for (const std::string& candidate : {existing, std::string(resolved)}) {
        const std::string unsafe = firstUnsafeFolder(candidate);
        if (!unsafe.empty()) {
            why = "'" + unsafe + "' is not a folder of root's that only root can write to";
            return false;
        }
    }
    // Building on the resolved path keeps the links already followed out of the later steps. The
    // names are taken in reverse to go from the top down.
    std::string folder = resolved;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        folder += (folder == "/" ? "" : "/") + *it;
        const bool last = it + 1 == missing.rend();
        // EEXIST is let through because another process may have made the folder in the meantime;
        // the check after it decides whether that folder is acceptable.
        if (::mkdir(folder.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
            why = "'" + folder + "' cannot be made";
            return false;
        }
        // lstat does not follow links, so a link that appeared under this name is refused even if
        // it leads to a proper folder.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            why = "'" + folder + "' is not a folder of root's that only root can write to";
            return false;
        }
    }
    return true;
}

// Asks for user id 0 explicitly, so neither HOME nor the id of the calling process affects the
// answer.
bool rootAccountDataHome(std::string& out) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(0, &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
        return false;
    }
    out = std::string(pw.pw_dir) + "/.local/share";
    stripTrailingSlashes(out);
    return true;
}

bool ensureFolderExists(const std::string& path) {
    return Vey::IO::Directory::EnsureExists(path.c_str());
}

// An existing folder is accepted with the mode it has. Otherwise the parents are made by
// ensureFolderExists and only the last folder gets 0700.
bool ensurePrivateFolderExists(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    const size_t slash = folder.find_last_of('/');
    // A name without a slash, or directly under "/", has no parent to make, so this step is
    // skipped for it.
    if (slash != std::string::npos && slash > 0 && !ensureFolderExists(folder.substr(0, slash + 1))) {
        return false;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    // EEXIST may stand for a plain file, so the result is looked at once more before success is
    // reported.
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace vyx::foundation
