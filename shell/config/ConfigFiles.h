#pragma once

#include <iosfwd>
#include <string>

#include "foundation/kvps/KVPs.h"

namespace cpptoml {
class table;
}

namespace vyx::services::settings {

class ConfigSystem;

// Reads a TOML layer and applies it in the Application scope. A missing file or a document that
// does not parse changes nothing and reports nothing. Each layer read is also read by the
// key/value maps' own TOML reader and the comparison is reported as "load.new.cfg".
void loadFile(ConfigSystem& store, const std::string& path);
// The same for a document in a seekable stream.
void loadStream(ConfigSystem& store, std::istream& stream);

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
