#pragma once

#include <string>
#include <vector>

#include "foundation/kvps/KVPs.h"

namespace vyx::services {

// A list setting from the effective values: `defaultList` when the (lower-cased) key is absent or
// empty, else one entry per piece between `delimiter`'s first character, each the piece's first
// whitespace-separated word ("" for an all-blank piece).
void splitConfigValue(const KVPs& values, std::vector<std::string>& out, const std::string& key,
                      const std::vector<std::string>& defaultList, const std::string& delimiter);

// The setting's text split at `separator`; empty when the setting is absent or empty.
std::vector<std::string> getConfigList(const std::string& key, char separator);

} // namespace vyx::services
