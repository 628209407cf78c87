// A monitor's EDID block is read from the system and written by the monitor.
#include <cstddef>
#include <cstdint>
#include <string>

#include "account/pcsign/Edid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)vyx::pcsign::parseEdid(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
