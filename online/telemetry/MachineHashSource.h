#pragma once

#include <functional>
#include <string>

namespace vyx::services {

// The machine fingerprint comes from the identity side, which sits above the online clients: the
// program plugs it in here before telemetry starts. Without it telemetry sends an empty hash.
using MachineHashProvider = std::function<std::string()>;

// Process-wide; an empty function removes the provider.
void setMachineHashProvider(MachineHashProvider provider);
// The provider's hash, or empty text without one.
std::string currentMachineHash();

} // namespace vyx::services
