#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vyx::foundation {

// How the first telemetry service wants an attribute's text: the registry names the type per
// attribute, the sender converts the text before it goes into the body.
enum class AttributeType : int32_t {
    Int = 0,
    Double = 1,
    Bool = 2,
    Json = 3,
    String = 4,
};

// "int", "double", "bool", "json", "string" and their types.
const std::unordered_map<std::string, AttributeType>& attributeTypeNames();
// The type of a registry type name; a name not in the table is a string.
AttributeType attributeTypeFromName(std::string_view name);

// Turns an attribute's text into the JSON value the body carries.
using AttributeConverter = nlohmann::json (*)(const std::string& text);
// The converters of Int, Double, Bool and Json, in that order; a string needs none.
const std::array<AttributeConverter, 4>& attributeConverters();
// The attribute's text converted by its type (a string type keeps the text).
nlohmann::json convertAttribute(AttributeType type, const std::string& text);

// True when the text is not empty and strtod reads all of it into a finite number.
bool parseNumericText(const std::string& text, double& value);

} // namespace vyx::foundation
