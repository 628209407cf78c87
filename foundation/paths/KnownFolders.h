#pragma once

#include <string>

namespace vyx::foundation {

// Platform seam behind getSpecialPath: the folder for an id, without a trailing separator.
bool specialFolderFor(int id, std::string& out);
bool knownFolderFor(int id, std::string& out);

// Whether `path` is a folder that only root can change (owned by root, not group- or
// world-writable, and the same for every folder above it).
bool isRootOnlyFolder(const std::string& path);
// Creates every missing folder of `path`.
bool ensureFolderExists(const std::string& path);
// The same, but the last folder, when it is made here, is the owner's only (0700).
bool ensurePrivateFolderExists(const std::string& path);

} // namespace vyx::foundation
