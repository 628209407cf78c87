// The telemetry event registry reader on arbitrary text: it must return a result, never crash,
// and a registry it accepts must hold only entries with a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "online/telemetry/EventRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vyx::services::ParsedRegistry parsed;
    const vyx::services::RegistryError error = vyx::services::parseEventRegistry(text, parsed);
    if (error == vyx::services::RegistryError::None) {
        if (parsed.entries.size() > vyx::services::kMaxRegistryEntries) {
            std::abort();
        }
        for (const auto& entry : parsed.entries) {
            if (entry.taxonomy.empty()) {
                std::abort();
            }
            for (const auto& [name, type] : entry.config) {
                (void)vyx::foundation::convertAttribute(type, name);
            }
        }
    }
    return 0;
}
