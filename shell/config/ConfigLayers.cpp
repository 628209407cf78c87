/*
 * Builds the start-up settings by writing one layer after another into the settings store, where
 * the last write of a key wins, so the call order in applyConfigurationLayers is the precedence.
 * Resources and TOML files go through loadStream and loadFile, while the machine and
 * previous-client files are key=value lists filtered by key. Developer files are read only while
 * gConfigurable is true; isConfigurable works out that answer from a certificate check and a
 * switch-off file. The device-signature secrets are derived from settings already in the store, so
 * that step has to follow the layers that supply them.
 */
#include "shell/config/ConfigLayers.h"

#include <sstream>

#include <QSslConfiguration>
#include <QSslError>

#include <fmt/format.h>

#include "base/io/File.h"
#include "foundation/crypto/Crypto.h"
#include "foundation/datastore/DataStore.h"
#include "foundation/kvps/KVPs.h"
#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/system/RegistryUtils.h"
#include "shell/config/BuildValues.h"
#include "shell/config/ConfigFiles.h"
#include "shell/config/ReadFileToString.h"

namespace vyx::apps {

using services::settings::ConfigScope;
using services::settings::ConfigSystem;

// Starts false, so developer files are skipped until it is set; setting it after
// applyConfigurationLayers has run does not bring them in.
bool gConfigurable = false;

namespace {

std::string devFile(const std::string& name) {
    return foundation::getDevFolder(name);
}

} // namespace

namespace detail {

bool verifyDebugCertificate(std::vector<std::string>& messages, const std::string& debugCertificatePem,
                            const QList<QSslCertificate>& machineCertificates, const std::string& hostName,
                            const std::string& domainName) {
    // The debug certificate has to come first: verify expects the leaf at the front and its
    // issuers after it.
    QList<QSslCertificate> chain =
        QSslCertificate::fromData(QByteArray::fromStdString(debugCertificatePem), QSsl::Pem);
    // Taken before the loop below, since a matching machine certificate would make the chain
    // non-empty and hide a missing debug certificate.
    const bool haveDebugCertificate = !chain.isEmpty();
    messages.emplace_back("[Sec] searching local cert store");
    const QString host = QString::fromStdString(hostName);
    const QString domain = QString::fromStdString(domainName);
    for (const QSslCertificate& certificate : machineCertificates) {
        const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
        if (names.contains(host) || names.contains(domain)) {
            chain.append(certificate);
        }
    }
    bool failed = false;
    if (!haveDebugCertificate) {
        // Without a debug certificate there is nothing to verify: never developer mode.
        messages.emplace_back("[Sec] cert error: subject[] issuer[] error[No debug certificate]");
        failed = true;
    } else {
        for (const QSslError& error : QSslCertificate::verify(chain)) {
            const int code = static_cast<int>(error.error());
            if (code == 9 || code == 10) {
                messages.push_back(
                    fmt::format("[Sec] Skipping permitted error: {}", error.errorString().toStdString()));
                continue;
            }
            const QSslCertificate& c = error.certificate();
            messages.push_back(fmt::format(
                "[Sec] cert error: subject[{}] issuer[{}] error[{}]", c.subjectDisplayName().toStdString(),
                c.issuerDisplayName().toStdString(), error.errorString().toStdString()));
            failed = true;
        }
    }
    messages.emplace_back(failed ? "[Sec] Verification errors, disabling debug mode"
                                 : "[Sec] Verification succeeded, enabling debug mode");
    return !failed;
}

// Given a store, writes both secrets on each run, even when the key or the encrypted text is
// unusable: the empty string then replaces whatever the store held, so an earlier secret cannot
// linger.
void decryptPcSignSecrets(const std::string& keyHex, const std::string& ivHex) {
    ConfigSystem* store = services::settings::gConfigSystem;
    if (store == nullptr) {
        return;
    }
    const foundation::ByteString key = foundation::hexDecode(keyHex);
    const foundation::ByteString iv = foundation::hexDecode(ivHex);
    // AES-256 in CBC mode takes a 32-byte key and a 16-byte IV, that is 64 and 32 hex digits.
    const bool keyUsable = key.size() == 32 && iv.size() == 16;
    if (!keyUsable) {
        VYX_LOG_ERROR("The device-signature key is not usable; the device-signature secrets stay empty");
    }
    static const std::pair<const char*, const char*> kPairs[] = {{"pcSign.encryptedV1", "pcSign.secretV1"},
                                                                 {"pcSign.encryptedV2", "pcSign.secretV2"}};
    for (const auto& [encryptedKey, secretKey] : kPairs) {
        const std::string encrypted = store->get(encryptedKey, "");
        std::string secret;
        if (keyUsable && !encrypted.empty()) {
            const std::string cipher = foundation::base64Decode(encrypted);
            bool ok = false;
            const foundation::ByteString plain = foundation::aes256CbcDecrypt(
                foundation::ByteString(cipher.begin(), cipher.end()), key, iv, &ok);
            if (ok) {
                secret.assign(plain.begin(), plain.end());
            } else {
                // Never turn a value that does not decrypt into a secret.
                VYX_LOG_ERROR("Setting '{}' could not be decrypted; '{}' stays empty", encryptedKey,
                              secretKey);
            }
        }
        store->set(secretKey, secret, ConfigScope::Application);
    }
}

} // namespace detail

bool verifyDebugCertificate(std::vector<std::string>& messages) {
    return detail::verifyDebugCertificate(messages, readFileToString(":/certs/debug.crt"),
                                          QSslConfiguration::systemCaCertificates(),
                                          build::debugCertHostName(), build::debugCertDomainName());
}

bool isConfigurable(std::vector<std::string>& messages) {
    if (!verifyDebugCertificate(messages)) {
        return false;
    }
    const std::string switchOff = devFile("override.off");
    if (!switchOff.empty() && Vey::IO::File::Exists(switchOff.c_str())) {
        messages.push_back(
            fmt::format("Retail overrides are allowed, but disabled by existence of the [{}] file in "
                        "the dev config folder",
                        "override.off"));
        return false;
    }
    return true;
}

void loadConfigResource(const std::string& path, ConfigSystem& store) {
    std::istringstream stream(readFileToString(path));
    services::settings::loadStream(store, stream, path);
}

void loadMachineConfig(const std::string& path, const std::vector<std::string>& prefixes, ConfigSystem& store,
                       ConfigScope scope) {
    KVPs values;
    if (!foundation::loadKeyValueFile(path, values, "=")) {
        return;
    }
    for (const std::string& prefix : prefixes) {
        // rfind at position 0 can match only at the start: with the prefix "machine.",
        // "machine.id" passes and "app.machine.id" does not.
        const KVPs matching = values.filter(
            [&](const std::string& key, const std::string&) { return key.rfind(prefix, 0) == 0; });
        store.applyValues(matching, scope, path);
    }
}

// Writes through gConfigSystem rather than a parameter, so these values reach the store being
// filled only when that pointer already refers to it.
void importLegacyClientSettings() {
    ConfigSystem* store = services::settings::gConfigSystem;
    if (store == nullptr) {
        return;
    }
    std::string path = RegistryUtils::readString(RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Pallack",
                                                 "ClientPath", true);
    static const std::string kExeName = "Pallack.exe";
    // Drops the 11 characters of the program name but keeps the separator before it:
    // "C:\Games\Pallack.exe" becomes "C:\Games\", ready for the ini name.
    if (path.size() >= kExeName.size()) {
        path.resize(path.size() - kExeName.size());
    }
    KVPs values;
    if (!foundation::loadKeyValueFile(path + "Tessel.ini", values, "=")) {
        return;
    }
    for (const auto& [key, value] : values) {
        // The marker may stand anywhere in the key, and the whole key is kept:
        // "OverrideDownloadPath::abc" becomes "Connection.OverrideDownloadPath::abc".
        if (key.find("OverrideDownloadPath::") != std::string::npos ||
            key.find("OverrideBuildIdentifier::") != std::string::npos) {
            store->set("Connection." + key, value, ConfigScope::Application);
        }
    }
}

void decryptPcSignSecrets() {
    detail::decryptPcSignSecrets(build::pcSignKeyHex(), build::pcSignIvHex());
}

void loadOverrideConfig(ConfigSystem& store) {
    if (gConfigurable) {
        services::settings::loadFile(store, devFile("override.cfg"));
    }
}

// Runs twice in the layer sequence, so the callback must tolerate a store that already holds its
// values.
void applyExtendedConfigurationLayer(const ConfigLayerSetup& setup, ConfigSystem& store) {
    loadOverrideConfig(store);
    if (setup.applyExtendedConfigurationFn) {
        setup.applyExtendedConfigurationFn(store);
    }
}

void applyConfigurationLayers(const ConfigLayerSetup& setup, ConfigSystem& store) {
    if (setup.applyDefaultConfigurationFn) {
        setup.applyDefaultConfigurationFn(store);
    }
    // Machine scope gives no precedence: a later layer with the same key replaces these values.
    loadMachineConfig(setup.machineIniPath, {"machine."}, store, ConfigScope::Machine);
    loadConfigResource(":/config/quarro.cfg", store);
    importLegacyClientSettings();
    if (gConfigurable) {
        services::settings::loadFile(store, devFile("launcher_init.cfg"));
    }
    loadConfigResource(":/config/" + setup.programName + ".cfg", store);
    // First pass: override.cfg or the callback may set app.environment, which picks the file
    // below. "Staging" is lowered to "staging" and selects ":/config/env/staging.cfg".
    applyExtendedConfigurationLayer(setup, store);
    // Read once: an environment file that changes app.environment does not cause another one to be
    // loaded.
    const std::string environment = store.getLower("app.environment", "production");
    loadConfigResource(":/config/env/" + environment + ".cfg", store);
    if (foundation::gDataStore != nullptr) {
        foundation::gDataStore->setEnvironment(environment);
    }
    if (gConfigurable) {
        services::settings::loadFile(store, devFile("launcher_main.cfg"));
    }
    // Second pass: the environment file and launcher_main.cfg may have replaced overridden values,
    // so the overrides are applied again to have the last word.
    applyExtendedConfigurationLayer(setup, store);
}

} // namespace vyx::apps
