#pragma once

#include <cstdint>
#include <string>

namespace vyx::foundation {

// Logs a violated assumption and reports it as the telemetry event "erro.diag.chck".
void LogAssumptionFailure(const std::string& condition, const std::string& message);

// Obfuscated constants: a 12-character header, the payload and a 12-character trailer. A header
// equal to kPlainObfuscationMarker means the payload is stored in clear; otherwise the header's
// first character seeds the key. Strings of 23 characters or fewer pass unchanged.
// scripts/obfuscate.py produces such strings at build time.
inline constexpr const char* kPlainObfuscationMarker = "~VYXPLAIN12~";
inline constexpr size_t kObfuscationHeaderLength = 12;

std::string deobfuscate(const std::string& text);
std::u16string deobfuscate(const std::u16string& text);

namespace detail {
// The key steps; scripts/obfuscate.py mirrors them.
uint8_t nextObfuscationKey(uint8_t key);
uint16_t nextObfuscationKey(uint16_t key);
} // namespace detail

} // namespace vyx::foundation
