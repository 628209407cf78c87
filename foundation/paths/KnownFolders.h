#pragma once

#include <string>

namespace vyx::foundation {

// Platform seam behind getSpecialPath: the folder for an id, without a trailing separator.
bool specialFolderFor(int id, std::string& out);
bool knownFolderFor(int id, std::string& out);

// Whether `path` is a folder that only root can change (owned by root, not group- or
// world-writable, and the same for every folder above it).
bool isRootOnlyFolder(const std::string& path);
// Makes `path` (every missing folder of it, the last one 0700) when it is a folder that only root
// can change: each folder on the way and on the way to what links lead to is root's, and no one
// else can write to it (a sticky folder above, such as /tmp, is allowed). Checked before anything
// is made. False with the reason in `why` otherwise.
bool makeRootOnlyFolder(const std::string& path, std::string& why);
// Root's own data folder from the account database ("<home>/.local/share"), never the environment.
bool rootAccountDataHome(std::string& out);
// Creates every missing folder of `path`.
bool ensureFolderExists(const std::string& path);
// The same, but the last folder, when it is made here, is the owner's only (0700).
bool ensurePrivateFolderExists(const std::string& path);

} // namespace vyx::foundation
