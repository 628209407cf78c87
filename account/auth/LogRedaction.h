#pragma once

#include <cstddef>
#include <string>

namespace vyx::auth {

// A reply body as it may be logged: at most `limit` bytes, and in a JSON object every member whose
// name speaks of a token, code, secret, password or cookie has its value replaced.
std::string bodyForLog(const std::string& body, size_t limit = 1024);

} // namespace vyx::auth
