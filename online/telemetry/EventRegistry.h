#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/telemetry/TelemetryValueTypes.h"

namespace vyx::services {

using AttributeType = foundation::AttributeType;
using AttributeTypes = std::unordered_map<std::string, AttributeType>;

// The three sections of the registry, in the order they are registered.
enum class RegistrySection : int32_t {
    Vorn = 0,
    Skell = 1,
    Log = 2,
};
const char* registrySectionName(RegistrySection section);

enum class RegistryError : int32_t {
    None = 0,
    NotJson,     // the text does not parse
    NotAnObject, // the top level is no object
    TooLarge,    // text, nesting or entry count past its bound
    BadSection,  // a section that is neither array nor object
    BadTaxonomy, // "taxonomy" that is no string (or is empty)
    BadFlag,     // "isCritical", "isAuthenticated" or "isDebugAllowed" that is no boolean
    BadConfig,   // "config" that is no object
    BadTypeName, // a type name in "config" that is no string
};
const char* registryErrorText(RegistryError error);

// One entry of one section, as written.
struct RegistryEntryText {
    RegistrySection section = RegistrySection::Log;
    std::string taxonomy;
    bool isCritical = false;
    bool isAuthenticated = false;
    bool isDebugAllowed = false;
    bool hasConfig = false;
    AttributeTypes config;
};

struct ParsedRegistry {
    // Entries in registration order: all of "vorn", then "skell", then "log".
    std::vector<RegistryEntryText> entries;
    // Where the first error was found ("skell[3].config"), empty without one.
    std::string errorAt;
};

// Bounds of what a registry may hold; the built-in one is far below them.
constexpr size_t kMaxRegistryBytes = 1024 * 1024;
constexpr size_t kMaxRegistryEntries = 10000;
constexpr size_t kMaxRegistryDepth = 16;

// Reads a registry text. On an error `out` holds what was read before it; callers use nothing
// of a registry that has an error.
[[nodiscard]] RegistryError parseEventRegistry(const std::string& text, ParsedRegistry& out);

} // namespace vyx::services
