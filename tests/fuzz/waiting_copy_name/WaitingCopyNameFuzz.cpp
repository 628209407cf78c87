// Fuzz target for the names in the desktop user's log folder that the start helper takes for an
// elevated crash's waiting copies. A name taken must be the one its parts make again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/launch/WaitingCopies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string name(reinterpret_cast<const char*>(data), size);
    std::string program;
    std::string number;
    if (!vyx::apps::parseWaitingCopyName(name, program, number)) {
        return 0;
    }
    if (program.empty() || number.empty() || number.size() > 10 ||
        number.find_first_not_of("0123456789") != std::string::npos ||
        program + "." + number + ".elevated.txt" != name) {
        std::abort();
    }
    return 0;
}
