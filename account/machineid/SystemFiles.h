#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vyx::machineid {

// Reads a small system file (sysfs, procfs, /etc) of at most `limit` bytes; nullopt when it cannot
// be opened or read. The text is returned as read.
std::optional<std::string> readSystemFile(const std::string& path, size_t limit = 65536);
// The same with trailing white space and line breaks removed; nullopt also when nothing is left.
std::optional<std::string> readSystemValue(const std::string& path, size_t limit = 4096);
// Names of the entries of a folder, sorted; empty when it cannot be read.
std::vector<std::string> listFolder(const std::string& path);

} // namespace vyx::machineid
