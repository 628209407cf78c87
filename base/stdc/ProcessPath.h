#pragma once

#include <cstddef>

namespace Vey::StdC {

// Full path of the running program's executable as 16-bit text, like the system's module-file-name
// call: returns the units written without the terminator, `capacity` when the path was cut, 0 on failure.
[[nodiscard]] size_t ReadExecutablePath(char16_t* buffer, size_t capacity);

} // namespace Vey::StdC
