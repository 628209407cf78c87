/*
 * Decodes the generated build constants afresh on each call and returns them by value, keeping no
 * decoded copy here. The bundle pair is turned from hex into raw bytes, while the signing pair
 * stays hex text.
 */
#include "shell/config/BuildValues.h"

#include "foundation/diagnostics/Diagnostics.h"
#include "foundation/strings/StringUtils.h"
// Generated at configure time into the build folder.
#include "shell/config/BuildSettings.h"

namespace vyx::apps::build {

foundation::ByteString bundleKey() {
    return foundation::hexDecode(foundation::deobfuscate(kBundleKeyHexObfuscated));
}

foundation::ByteString bundleIv() {
    return foundation::hexDecode(foundation::deobfuscate(kBundleIvHexObfuscated));
}

std::string pcSignKeyHex() {
    return foundation::deobfuscate(kPcSignKeyHexObfuscated);
}

std::string pcSignIvHex() {
    return foundation::deobfuscate(kPcSignIvHexObfuscated);
}

std::string debugCertHostName() {
    return foundation::deobfuscate(kDebugCertHostObfuscated);
}

std::string debugCertDomainName() {
    return foundation::deobfuscate(kDebugCertDomainObfuscated);
}

} // namespace vyx::apps::build
