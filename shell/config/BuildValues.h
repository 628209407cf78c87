#pragma once

#include <string>

#include "foundation/crypto/Crypto.h"

namespace vyx::apps::build {

// Values the build supplies (cmake/ShellResources.cmake), kept obfuscated in the program and
// decoded on use.
foundation::ByteString bundleKey();
foundation::ByteString bundleIv();
std::string pcSignKeyHex();
std::string pcSignIvHex();
// The common names that make a machine certificate count for developer mode.
std::string debugCertHostName();
std::string debugCertDomainName();

} // namespace vyx::apps::build
