// Fuzz target for the settings layers in TOML: the nesting estimate, the layer reader (which
// parses, flattens and compares with the key/value maps' own reader) and that reader alone.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/kvps/KVPs.h"
#include "shell/config/ConfigFiles.h"
#include "shell/config/ConfigSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)vyx::services::settings::tomlNestingDepth(text);
    vyx::services::settings::ConfigSystem store;
    std::istringstream layer(text);
    vyx::services::settings::loadStream(store, layer, "fuzz.cfg");
    vyx::KVPs values;
    std::istringstream stream(text);
    (void)vyx::KVPs::loadFromStream(stream, values);
    return 0;
}
