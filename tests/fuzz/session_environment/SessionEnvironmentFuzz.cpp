// Fuzz target for what the start helper reads of the desktop session's processes and of the user's
// service manager: the input is one environment block, joined to a session's own display. Whatever is kept
// must be in its allowed form; the variables made from it carry no line end and no second entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/launch/SessionEnvironment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > vyx::apps::kMaxSessionEnvironment + 16) {
        return 0;
    }
    const vyx::apps::SessionReach reach =
        vyx::apps::sessionReachFrom(reinterpret_cast<const char*>(data), size);
    vyx::apps::SessionReach joined;
    joined.display = ":0";
    vyx::apps::addSessionReach(joined, reach, ":0");
    if (!vyx::apps::isSameDisplay(joined.display, ":0")) {
        std::abort();
    }
    for (const std::string& value :
         {reach.display, reach.xauthority, reach.waylandDisplay, reach.runtimeDir, reach.busAddress}) {
        if (value.size() > 1100) {
            std::abort();
        }
    }
    for (const std::string& variable : vyx::apps::sessionVariables(reach, 1000, size % 2 == 0)) {
        for (char c : variable) {
            if (c == '\0' || c == '\n' || c == '\r' || c == ' ' || c == ';') {
                std::abort();
            }
        }
    }
    return 0;
}
