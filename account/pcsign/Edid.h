#pragma once

#include <optional>
#include <string>

#include "account/pcsign/HardwareInfo.h"

namespace vyx::pcsign {

// A monitor's row from its EDID block (the first 128 bytes are read: name descriptor, preferred
// timing, image size). nullopt when the bytes are not an EDID block.
std::optional<MonitorRow> parseEdid(const std::string& bytes);

} // namespace vyx::pcsign
