// Fuzz target for the login records that name the desktop user: the input is a login database file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "shell/launch/DesktopUser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    static const std::string file = "/tmp/login-records-fuzz-" + std::to_string(getpid());
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        return 0;
    }
    const bool written = std::fwrite(data, 1, size, out) == size;
    std::fclose(out);
    std::vector<vyx::apps::LoginRecord> records;
    if (written && vyx::apps::readLoginRecords(file, records)) {
        vyx::apps::DesktopUser user;
        (void)vyx::apps::desktopUserFromLoginRecords(records, user);
    }
    std::remove(file.c_str());
    return 0;
}
