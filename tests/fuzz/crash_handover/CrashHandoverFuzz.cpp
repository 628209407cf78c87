// Fuzz target for the crash hand-over record reader: the input is the file the crashed program
// left, read through an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "crash/system/CrashReporterData.h"

namespace {

// One in-memory file for the whole run, rewritten for each input.
int memoryFile() {
    static const int fd = memfd_create("crash_handover_fuzz", 0);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    const int fd = memoryFile();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    vyx::services::exception::crashReporterData record;
    if (record.readFromFile("/proc/self/fd/" + std::to_string(fd))) {
        (void)vyx::services::exception::handOverPath(record.crashReportPath, "crashReportPath");
    }
    return 0;
}
