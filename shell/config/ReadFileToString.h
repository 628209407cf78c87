#pragma once

#include <string>

namespace vyx::apps {

// The whole content of a file or a Qt resource (":/" paths) up to its first NUL byte;
// empty when it cannot be opened.
std::string readFileToString(const std::string& path);

} // namespace vyx::apps
