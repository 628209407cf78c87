#include "foundation/telemetry/TelemetryValueTypes.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vyx::foundation {

namespace {

nlohmann::json toInt(const std::string& text) {
    double value = 0;
    if (!parseNumericText(text, value)) {
        return text;
    }
    // Truncated toward zero; values past the 32-bit range stop at its ends instead of wrapping.
    const double truncated = std::trunc(value);
    if (truncated >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (truncated <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(truncated);
}

nlohmann::json toDouble(const std::string& text) {
    double value = 0;
    if (!parseNumericText(text, value)) {
        return text;
    }
    return value;
}

nlohmann::json toBool(const std::string& text) {
    return text;
}

nlohmann::json toJson(const std::string& text) {
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    // Text that is no JSON stays text rather than turning into a value the body cannot hold.
    if (parsed.is_discarded()) {
        return text;
    }
    return parsed;
}

} // namespace

const std::unordered_map<std::string, AttributeType>& attributeTypeNames() {
    static const std::unordered_map<std::string, AttributeType> names = {
        {"int", AttributeType::Int},   {"double", AttributeType::Double}, {"bool", AttributeType::Bool},
        {"json", AttributeType::Json}, {"string", AttributeType::String},
    };
    return names;
}

AttributeType attributeTypeFromName(std::string_view name) {
    const auto& names = attributeTypeNames();
    const auto found = names.find(std::string(name));
    return found != names.end() ? found->second : AttributeType::String;
}

const std::array<AttributeConverter, 4>& attributeConverters() {
    static const std::array<AttributeConverter, 4> converters = {&toInt, &toDouble, &toBool, &toJson};
    return converters;
}

nlohmann::json convertAttribute(AttributeType type, const std::string& text) {
    const auto index = static_cast<size_t>(type);
    if (index < attributeConverters().size()) {
        return attributeConverters()[index](text);
    }
    return text;
}

bool parseNumericText(const std::string& text, double& value) {
    if (text.empty()) {
        return false;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(begin, &end);
    // An embedded NUL ends strtod early: such a text is not all number.
    if (end != begin + text.size()) {
        return false;
    }
    // JSON has no infinity or NaN; such texts stay text.
    if (!std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

} // namespace vyx::foundation
