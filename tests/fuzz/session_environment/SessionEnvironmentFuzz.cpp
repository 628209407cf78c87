// Fuzz target for what the start helper reads of the desktop session's process: the input is that
// process's environment block. Whatever is kept must be in its allowed form; the variables made
// from it carry no line end and no second entry.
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
    for (const std::string& value :
         {reach.xauthority, reach.waylandDisplay, reach.runtimeDir, reach.busAddress}) {
        if (value.size() > 1100) {
            std::abort();
        }
    }
    for (const std::string& variable : vyx::apps::sessionVariables(":0", reach, 1000)) {
        for (char c : variable) {
            if (c == '\0' || c == '\n' || c == '\r' || c == ' ' || c == ';') {
                std::abort();
            }
        }
    }
    return 0;
}
