/*
 * Reads small system files whole and lists folders, reporting trouble as nullopt or an empty list
 * instead of an error code. readSystemValue builds on readSystemFile and trims the end of its
 * text.
 */
#include "account/machineid/SystemFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vyx::machineid {

std::optional<std::string> readSystemFile(const std::string& path, size_t limit) {
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    bool failed = false;
    // A read may return less than asked, so it repeats until the end or the limit; a longer file
    // is cut at `limit`, not refused.
    while (text.size() < limit) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof(buffer), limit - text.size()));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    // Text read before the error is dropped, so a partial value is not returned as a whole one.
    if (failed) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> readSystemValue(const std::string& path, size_t limit) {
    auto text = readSystemFile(path, limit);
    if (!text) {
        return std::nullopt;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' ' ||
                              text->back() == '\t' || text->back() == '\0')) {
        text->pop_back();
    }
    if (text->empty()) {
        return std::nullopt;
    }
    return text;
}

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    // A folder of the system is small; the bound only guards against the unexpected.
    while (names.size() < 4096) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        // Copied at once, because the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    // readdir promises no order; the search for the primary display adapter relies on this one.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace vyx::machineid
