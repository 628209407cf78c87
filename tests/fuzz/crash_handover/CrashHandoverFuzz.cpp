// Fuzz target for the crash hand-over record reader: the input is the file the crashed program left.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crash/system/CrashReporterData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    vyx::services::exception::crashReporterData record;
    if (record.readFromBytes(reinterpret_cast<const char*>(data), size)) {
        (void)vyx::services::exception::handOverPath(record.crashReportPath, "crashReportPath");
        (void)record.toBytes();
    }
    return 0;
}
