#pragma once

// Login records in a private login database, written the way the system writes them.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/time.h>
#include <utmpx.h>

namespace vyx::test {

// Appends a user-process record to `file`, made when missing. True when it was written.
inline bool appendLoginRecord(const std::string& file, const std::string& user, const std::string& line,
                              int32_t pid) {
    std::FILE* made = std::fopen(file.c_str(), "a");
    if (made == nullptr) {
        return false;
    }
    std::fclose(made);
    struct utmpx entry {};
    entry.ut_type = USER_PROCESS;
    entry.ut_pid = pid;
    std::strncpy(entry.ut_user, user.c_str(), sizeof(entry.ut_user));
    std::strncpy(entry.ut_line, line.c_str(), sizeof(entry.ut_line));
    std::strncpy(entry.ut_id, line.c_str() + (line.size() > 4 ? line.size() - 4 : 0), sizeof(entry.ut_id));
    struct timeval now {};
    gettimeofday(&now, nullptr);
    entry.ut_tv.tv_sec = static_cast<int32_t>(now.tv_sec);
    updwtmpx(file.c_str(), &entry);
    return true;
}

} // namespace vyx::test
