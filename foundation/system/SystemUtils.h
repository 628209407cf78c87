#pragma once

#include <cstdint>
#include <string>

namespace vyx::foundation {

// Thin wrappers over the operating system; none logs, none throws.
uint32_t getCurrentProcessId();
uint32_t getCurrentThreadId();
// The system's text for an error number ("" when it has none).
std::string formatWin32Error(uint32_t code);
// The same for the calling thread's last error.
std::string formatLastError();
// A random (version 4) UUID: 36 lower-case characters in 8-4-4-4-12 groups; empty when the system
// gives no random bytes.
std::string createUuidString();
// "" for empty or invalid input.
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);
// Hardware address of the first non-loopback adapter, as "0a-1b-2c-3d-4e-5f"; "" when none.
std::string getMacAddress();

} // namespace vyx::foundation
