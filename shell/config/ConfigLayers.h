#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QList>
#include <QSslCertificate>

#include "shell/config/ConfigSystem.h"

namespace vyx::apps {

// Developer mode: decided once during start-up, read afterwards.
extern bool gConfigurable;

// Developer mode needs the debug certificate to verify and no "override.off" in the developer
// folder; the reasons are appended to `messages`.
bool isConfigurable(std::vector<std::string>& messages);
// Verifies ":/certs/debug.crt" with the machine's CA certificates named after the product.
bool verifyDebugCertificate(std::vector<std::string>& messages);

using ConfigurationFn = std::function<void(services::settings::ConfigSystem&)>;

// What the start-up object hands to the layer sequence.
struct ConfigLayerSetup {
    std::string programName;    // "Portavo": selects ":/config/Portavo.cfg"
    std::string machineIniPath; // "machine.ini" in the machine-wide product folder
    ConfigurationFn applyDefaultConfigurationFn;
    ConfigurationFn applyExtendedConfigurationFn;
};

// The whole layer sequence, each layer overriding those before it.
void applyConfigurationLayers(const ConfigLayerSetup& setup, services::settings::ConfigSystem& store);
// "override.cfg" (developer mode only), then the program's extended callback.
void applyExtendedConfigurationLayer(const ConfigLayerSetup& setup, services::settings::ConfigSystem& store);

void loadOverrideConfig(services::settings::ConfigSystem& store);
// A file or ":/" resource read whole and applied as a TOML layer; a missing one applies nothing.
void loadConfigResource(const std::string& path, services::settings::ConfigSystem& store);
// "key=value" lines; only keys beginning with one of the prefixes are applied, in `scope`.
void loadMachineConfig(const std::string& path, const std::vector<std::string>& prefixes,
                       services::settings::ConfigSystem& store, services::settings::ConfigScope scope);
// The previous client's download and build overrides, under "Connection.".
void importLegacyClientSettings();
// "pcSign.secretV1"/"pcSign.secretV2" from their encrypted settings, with the build's key.
void decryptPcSignSecrets();

namespace detail {
bool verifyDebugCertificate(std::vector<std::string>& messages, const std::string& debugCertificatePem,
                            const QList<QSslCertificate>& machineCertificates, const std::string& hostName,
                            const std::string& domainName);
void decryptPcSignSecrets(const std::string& keyHex, const std::string& ivHex);
} // namespace detail

} // namespace vyx::apps
