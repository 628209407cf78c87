#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "foundation/kvps/KVPs.h"

namespace cpptoml {
class table;
}

namespace vyx::services::settings {

class ConfigSystem;

// Reads a TOML layer and applies it in the Application scope. A missing file changes nothing; a
// document that does not parse or nests deeper than kMaxTomlNesting changes nothing and logs one
// ERROR line naming the layer and the reason. Each layer read is also read by the key/value maps'
// own TOML reader and the comparison is reported as "load.new.cfg".
void loadFile(ConfigSystem& store, const std::string& path);
// The same for a document in a stream; name is what the log line calls it.
void loadStream(ConfigSystem& store, std::istream& stream, const std::string& name);

// Deepest nesting of tables, dotted keys, arrays and inline tables, estimated from the text
// without parsing it (never below the real depth).
inline constexpr size_t kMaxTomlNesting = 64;
size_t tomlNestingDepth(std::string_view text);

// Dotted keys of the document's values: strings as they are, integers in decimal, floats as
// "%f", booleans "1"/"0"; dates and arrays give no entry.
void flattenToml(const cpptoml::table& table, KVPs& out);

// Sends "load.new.cfg": "success", and when the readers differ both maps as JSON with every
// secret value replaced by kRedactedValue.
void reportParserDifference(const KVPs& own, const KVPs& library);

inline constexpr const char* kRedactedValue = "<redacted>";
// Settings whose values never leave the process: device-signature values, keys, tokens,
// secrets and passwords.
bool isSecretSettingKey(const std::string& key);

} // namespace vyx::services::settings
