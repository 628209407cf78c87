/*
 * Turns the registry's JSON text into a flat list of entries, or into an error code with the place
 * where reading stopped. Size and nesting are checked on the raw text first, then the text is
 * parsed, and then the sections are walked in a fixed order. Each object that has a taxonomy goes
 * through a strict reader, and the first malformed value ends the whole run. Nothing is kept
 * between calls.
 */
#include "online/telemetry/EventRegistry.h"

#include <nlohmann/json.hpp>

namespace vyx::services {

namespace {

// Deepest bracket nesting outside strings; checked before parsing so that a hostile text never
// reaches the parser's stack or the value's destructor.
size_t nestingDepth(const std::string& text) {
    // Brackets within strings don't count: {"a":"[["} has depth 1, while {"a":[1]} has depth 2.
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // A stray closing bracket is ignored instead of wrapping the unsigned depth below
            // zero; the parser reports such text later.
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// A missing flag is no error and leaves the caller's default in place. A flag that is present must
// be a real boolean, so 1, "true" and null all give BadFlag.
RegistryError readFlag(const nlohmann::json& entry, const char* name, bool& flag) {
    const auto found = entry.find(name);
    if (found == entry.end()) {
        return RegistryError::None;
    }
    if (!found->is_boolean()) {
        return RegistryError::BadFlag;
    }
    flag = found->get<bool>();
    return RegistryError::None;
}

// The entry must be an object that has "taxonomy", because the lookup below is used without an end
// test. On an error `out` is left partly filled, and the caller discards it.
RegistryError readEntry(const nlohmann::json& entry, RegistrySection section, RegistryEntryText& out) {
    out.section = section;
    const auto taxonomy = entry.find("taxonomy");
    if (!taxonomy->is_string() || taxonomy->get_ref<const std::string&>().empty()) {
        return RegistryError::BadTaxonomy;
    }
    out.taxonomy = taxonomy->get<std::string>();
    for (const auto& [name, flag] : {std::pair<const char*, bool*>{"isCritical", &out.isCritical},
                                     {"isAuthenticated", &out.isAuthenticated},
                                     {"isDebugAllowed", &out.isDebugAllowed}}) {
        if (const RegistryError error = readFlag(entry, name, *flag); error != RegistryError::None) {
            return error;
        }
    }
    const auto config = entry.find("config");
    if (config == entry.end()) {
        return RegistryError::None;
    }
    if (!config->is_object()) {
        return RegistryError::BadConfig;
    }
    // Set for an empty object too, so "config": {} differs from having no config at all.
    out.hasConfig = true;
    for (const auto& [attribute, typeName] : config->items()) {
        if (!typeName.is_string()) {
            return RegistryError::BadTypeName;
        }
        out.config[attribute] = foundation::attributeTypeFromName(typeName.get_ref<const std::string&>());
    }
    return RegistryError::None;
}

} // namespace

// These names serve both as the top-level JSON keys and as the prefix of the dispatcher's
// attribute type keys, so a change here must be matched there.
const char* registrySectionName(RegistrySection section) {
    switch (section) {
    case RegistrySection::Vorn:
        return "vorn";
    case RegistrySection::Skell:
        return "skell";
    case RegistrySection::Log:
        return "log";
    }
    return "";
}

const char* registryErrorText(RegistryError error) {
    switch (error) {
    case RegistryError::None:
        return "no error";
    case RegistryError::NotJson:
        return "not JSON";
    case RegistryError::NotAnObject:
        return "not a JSON object";
    case RegistryError::TooLarge:
        return "too large";
    case RegistryError::BadSection:
        return "a section is neither an array nor an object";
    case RegistryError::BadTaxonomy:
        return "a taxonomy is not a non-empty string";
    case RegistryError::BadFlag:
        return "a flag is not a boolean";
    case RegistryError::BadConfig:
        return "a config is not an object";
    case RegistryError::BadTypeName:
        return "a type name is not a string";
    }
    return "unknown error";
}

RegistryError parseEventRegistry(const std::string& text, ParsedRegistry& out) {
    out = ParsedRegistry();
    // The size test runs first and so bounds the scan for nesting. A value equal to a limit still
    // passes: depth 16 is read, depth 17 is refused.
    if (text.size() > kMaxRegistryBytes || nestingDepth(text) > kMaxRegistryDepth) {
        return RegistryError::TooLarge;
    }
    // The last argument turns exceptions off; a syntax error comes back as a discarded value
    // instead.
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        return RegistryError::NotJson;
    }
    if (!root.is_object()) {
        return RegistryError::NotAnObject;
    }
    for (const RegistrySection section :
         {RegistrySection::Vorn, RegistrySection::Skell, RegistrySection::Log}) {
        const char* name = registrySectionName(section);
        const auto found = root.find(name);
        if (found == root.end()) {
            continue;
        }
        // A section may be a list or a map of entries. In a map the keys serve only to describe an
        // error's place.
        if (!found->is_array() && !found->is_object()) {
            out.errorAt = name;
            return RegistryError::BadSection;
        }
        size_t index = 0;
        for (const auto& item : found->items()) {
            const nlohmann::json& entry = item.value();
            // Gives "skell[3]" for an array and "skell.someKey" for an object. The index is
            // advanced before the skip below, so skipped items count and the number matches the
            // position in the text.
            const std::string where =
                std::string(name) +
                (found->is_array() ? "[" + std::to_string(index) + "]" : "." + item.key());
            ++index;
            // Items that aren't objects or have no taxonomy are skipped without an error, and they
            // don't count towards the entry limit.
            if (!entry.is_object() || !entry.contains("taxonomy")) {
                continue;
            }
            // The limit covers the three sections together: 10000 entries fit, and the next one
            // fails.
            if (out.entries.size() >= kMaxRegistryEntries) {
                out.errorAt = where;
                return RegistryError::TooLarge;
            }
            RegistryEntryText read;
            if (const RegistryError error = readEntry(entry, section, read); error != RegistryError::None) {
                out.errorAt = where;
                return error;
            }
            out.entries.push_back(std::move(read));
        }
    }
    return RegistryError::None;
}

} // namespace vyx::services
