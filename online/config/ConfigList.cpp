/*
 * Turns one text setting into a list by splitting it at a separator character. One function reads
 * a given value set, falls back to a default list and keeps the first word of each piece; the
 * other reads the global config system and returns the pieces untrimmed.
 */
#include "online/config/ConfigList.h"

#include <sstream>

#include "foundation/strings/StringUtils.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::services {

void splitConfigValue(const KVPs& values, std::vector<std::string>& out, const std::string& key,
                      const std::vector<std::string>& defaultList, const std::string& delimiter) {
    const std::string* value = values.find(foundation::toLower(key));
    if (value == nullptr || value->empty()) {
        out = defaultList;
        return;
    }
    out.clear();
    const char separator = delimiter.empty() ? ',' : delimiter[0];
    std::vector<std::string> pieces = foundation::split(*value, separator);
    // A delimiter at the very end closes the last piece; it does not open an empty one.
    if (value->back() == separator) {
        pieces.pop_back();
    }
    for (const std::string& piece : pieces) {
        // Stream extraction skips blanks and stops at the next one, so "a b, ,c," split at ','
        // gives "a", "" and "c".
        std::istringstream words(piece);
        std::string first;
        words >> first;
        out.push_back(first);
    }
}

std::vector<std::string> getConfigList(const std::string& key, char separator) {
    auto* config = settings::gConfigSystem;
    const std::string text = config != nullptr ? config->get(key, "") : std::string();
    if (text.empty()) {
        return {};
    }
    std::vector<std::string> pieces = foundation::split(text, separator);
    if (text.back() == separator) {
        pieces.pop_back();
    }
    return pieces;
}

} // namespace vyx::services
