/*
 * Builds small encrypted resource bundles, ini files and developer files in a temporary folder,
 * runs the real configuration code over them and checks the resulting store values, log records
 * and telemetry reports. A shared fixture points the process-wide store, data store, registry file
 * and bundle key at test data before a test and resets them afterwards, so tests may not run side
 * by side in one process. Bundles are registered first, since the configuration and certificate
 * calls read them through ":/" resource paths. Where cryptography matters, the openssl command
 * line makes the input or the expected value, so the code is compared with a second
 * implementation.
 */
#include <fstream>
#include <memory>

#include <unistd.h>

#include <QFile>
#include <QSslCertificate>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BundleMaker.h"
#include "foundation/crypto/Crypto.h"
#include "foundation/datastore/DataStore.h"
#include "foundation/paths/AppFolders.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/system/RegistryUtils.h"
#include "shell/cmdline/CommandLine.h"
#include "shell/config/BuildValues.h"
#include "shell/config/ConfigLayers.h"
#include "shell/config/ReadFileToString.h"
#include "shell/config/ResourceBundles.h"
#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"

using namespace vyx::apps;
using vyx::services::settings::ConfigScope;
using vyx::services::settings::ConfigSystem;
using vyx::test::makeEncryptedBundle;
using vyx::test::runQuietly;

namespace {

// The key is 64 hex digits (32 bytes, AES-256) and the IV 32 digits (16 bytes, one AES block).
// They stay as text because openssl takes hex; the fixture decodes them for the registering side.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kIvHex = "f0e0d0c0b0a090807060504030201000";

// Shared ground for the tests. The globals set in SetUp point into members of this object, so
// TearDown must clear them before those members are destroyed.
class Layers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        // Must match the key used by bundle(); otherwise a bundle made there would not decrypt on
        // registration.
        setResourceBundleKey(vyx::foundation::hexDecode(kKeyHex), vyx::foundation::hexDecode(kIvHex));
        vyx::services::settings::gConfigSystem = &store;
        dataStore = vyx::foundation::DataStore::create();
        // The global holds a plain pointer, while the unique_ptr member keeps ownership.
        vyx::foundation::gDataStore = dataStore.get();
        devFolder = dir.file("dev");
        // The explicit mode keeps the folder's permissions independent of the umask. Its owner is
        // whoever runs the test, which is why the tests that rely on this folder check for root.
        runQuietly("mkdir -m 755 '" + devFolder + "'");
        vyx::foundation::setDevFolderRoot(devFolder);
        // Only the path is set here and the file does not exist yet. LayerSequence writes it later
        // in its own SetUp.
        vyx::RegistryUtils::setStorePath(dir.file("registry.ini"));
        // Developer mode starts off, so a test has to switch it on itself and cannot inherit it
        // from an earlier one.
        gConfigurable = false;
    }
    void TearDown() override {
        unregisterEncryptedResources();
        // Puts the build's own key back in place of the test key, so code that runs later in the
        // same process does not meet the fixture's key.
        setResourceBundleKey(build::bundleKey(), build::bundleIv());
        vyx::foundation::setDevFolderRoot("");
        vyx::RegistryUtils::setStorePath("");
        vyx::foundation::gDataStore = nullptr;
        vyx::services::settings::gConfigSystem = nullptr;
        gConfigurable = false;
    }
    // Encrypts the given files, a map from resource path to content, with the fixture's key and
    // returns the bundle's path. LayerSequence treats an empty path as failure. The wrong-key case
    // calls makeEncryptedBundle directly because this helper fixes the key.
    std::string bundle(const std::string& name, const std::map<std::string, std::string>& files) {
        return makeEncryptedBundle(dir, name, files, kKeyHex, kIvHex);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it. An existing file is replaced, and the parent folder must already exist.
    void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    // Declared first and therefore destroyed last, so the folder outlasts the other members.
    vyx::test::TempDir dir;
    vyx::test::RecordingLogger logger;
    vyx::test::RecordingTelemetry telemetry;
    ConfigSystem store;
    std::unique_ptr<vyx::foundation::DataStore> dataStore;
    std::string devFolder;
};

// A product with every layer present; each layer leaves a mark that the later ones may cover.
class LayerSequence : public Layers {
protected:
    // The base SetUp has to run first: it creates the developer folder and installs the key used
    // below.
    void SetUp() override {
        Layers::SetUp();
        // The same keys recur on purpose. "source" is set by all but the last of these files, so
        // its final value shows which came last, while "q", "p" and "e" each show that one file
        // was read. The program file's "QA" must replace "production" and select env/qa.cfg;
        // env/production.cfg is there to catch a choice made too early.
        const std::string path =
            bundle("layers", {
                                 {"config/quarro.cfg",
                                  "[app]\nenvironment = \"production\"\nsource = \"quarro\"\nq = \"quarro\"\n"
                                  "[machine]\nshared = \"quarro\"\n"},
                                 {"config/Portavo.cfg",
                                  "[app]\nenvironment = \"QA\"\nsource = \"program\"\np = \"program\"\n"},
                                 {"config/env/qa.cfg",
                                  "grpcPort = 2222\nconnectPlatform = \"env\"\nconnectVersion = \"0.0\"\n"
                                  "[app]\nsource = \"env\"\ne = \"env\"\nov = \"env\"\n"},
                                 {"config/env/production.cfg", "[app]\nwrongEnvironment = true\n"},
                             });
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(registerEncryptedResource({path, ""}));
        // "shared" also occurs in the built-in file and tests precedence, "only" tests plain
        // reading, and "other.key" tests the prefix filter.
        writeFile(dir.file("machine.ini"), "machine.shared=ini\nmachine.only=ini\nother.key=skip\n");
        writeFile(devFolder + "/launcher_init.cfg", "[app]\ninit = \"dev\"\nsource = \"init\"\n");
        writeFile(devFolder + "/override.cfg", "[app]\nov = \"override\"\n");
        writeFile(devFolder + "/launcher_main.cfg", "[app]\ne = \"main\"\n");
        // An output stream does not create folders, so this one must exist before Tessel.ini is
        // written into it.
        runQuietly("mkdir -p '" + dir.file("client") + "'");
        // ClientPath names an executable that is not created. Only its folder matters, because
        // that is where Tessel.ini is placed.
        writeFile(dir.file("registry.ini"),
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Pallack]\nClientPath=" + dir.file("client") +
                      "/Pallack.exe\n");
        writeFile(
            dir.file("client/Tessel.ini"),
            "Core::OverrideDownloadPath::OFB-1=/games/one\nOverrideBuildIdentifier::OFB-2=42\nOther=1\n");
        // The first entry stands for the program name, as in a real argv. The address carries a
        // platform in its scheme plus a port and a version, and all three differ from the values
        // in env/qa.cfg.
        std::vector<std::string> args = {"Portavo", "--allowRemoteConnection",
                                         "portavo.microsoft://launch?port=50050&version=3.1"};
        // These pointers refer to the characters inside args, so args must not be changed or
        // resized while argv is in use.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        int argc = static_cast<int>(argv.size());
        commandLine = getCommandLine(argc, argv.data());
        commandLine->parse({CommandLineFlag{{"allowRemoteConnection"}}}, {});
        setup.programName = "Portavo";
        setup.machineIniPath = dir.file("machine.ini");
        // Only counts its calls and leaves the store alone, so it cannot hide a value that came
        // from a layer.
        setup.applyDefaultConfigurationFn = [this](ConfigSystem&) { ++defaultCalls; };
        // Command line values enter the store through this callback, so they win only if it runs
        // after the environment file.
        setup.applyExtendedConfigurationFn = [this](ConfigSystem& s) {
            ++extendedCalls;
            applyCommandLineOverrides(s);
        };
    }

    std::unique_ptr<CommandLine> commandLine;
    ConfigLayerSetup setup;
    int defaultCalls = 0;
    int extendedCalls = 0;
};

} // namespace

TEST_F(LayerSequence, DeveloperModeOrderAndCommandLineWins) {
    // The skip leaves the test body at once. The fixture created the folder as the current user,
    // so without root the developer files would not count and the expectations below would fail.
    if (geteuid() != 0) {
        GTEST_SKIP() << "the developer folder counts only when root owns it";
    }
    // Set directly so that this test covers layer order alone, without the certificate check
    // behind isConfigurable.
    gConfigurable = true;
    applyConfigurationLayers(setup, store);
    EXPECT_EQ(defaultCalls, 1);
    EXPECT_EQ(extendedCalls, 2);
    // Later layers win; the environment comes from the program file, in lower case.
    EXPECT_EQ(store.get("app.q"), "quarro");
    EXPECT_EQ(store.get("app.init"), "dev");
    EXPECT_EQ(store.get("app.p"), "program");
    // Traced through the layers: "quarro", then "init" from the developer folder, then "program",
    // then "env". Neither later developer file sets this key.
    EXPECT_EQ(store.get("app.source"), "env");
    EXPECT_EQ(store.get("app.e"), "main");
    // The value goes from "override" to "env" and back to "override". With a single pass before
    // the environment file it would end as "env".
    EXPECT_EQ(store.get("app.ov"), "override"); // applied again after the environment file
    EXPECT_FALSE(store.contains("app.wrongEnvironment"));
    EXPECT_EQ(dataStore->environment(), "qa");
    // The command line wins over the environment file.
    EXPECT_EQ(store.getInt("grpcPort", 0), 50050);
    // The platform is the part of the scheme after the dot in "portavo.microsoft". It replaces
    // "env", just as version 3.1 replaces "0.0".
    EXPECT_EQ(store.get("connectPlatform"), "microsoft");
    EXPECT_EQ(store.get("connectVersion"), "3.1");
    // A flag given without a value is stored as "1".
    EXPECT_EQ(store.get("allowRemoteConnection"), "1");
    // machine.ini: only "machine." keys, in the Machine scope, overridden by the built-in file.
    EXPECT_EQ(store.get("machine.only"), "ini");
    EXPECT_EQ(store.get("machine.shared"), "quarro");
    EXPECT_FALSE(store.contains("other.key"));
    const auto machine = store.scopeValues(ConfigScope::Machine);
    // Two keys, "machine.shared" and "machine.only". Finding "quarro" in this scope also shows
    // that the built-in file's [machine] table is written to the Machine scope and does not merely
    // cover the ini value from another one.
    EXPECT_EQ(machine.size(), 2u);
    EXPECT_EQ(machine.getString("machine.shared"), "quarro");
    // The previous client's overrides under "Connection.".
    EXPECT_EQ(store.get("connection.core::overridedownloadpath::ofb-1"), "/games/one");
    // The key above is looked up in lower case and this one in mixed case, though the ini file
    // uses mixed case for both: lookup ignores case.
    EXPECT_EQ(store.get("Connection.OverrideBuildIdentifier::OFB-2"), "42");
    EXPECT_FALSE(store.contains("connection.other"));
    // One report per TOML layer read: quarro, init, program, override, env, main, override.
    EXPECT_EQ(telemetry.named("load.new.cfg").size(), 7u);
}

// The developer files are still on disk here, so their absence from the result comes from the
// switch alone. No root is needed, since the folder is not meant to be used.
TEST_F(LayerSequence, WithoutDeveloperModeNoDeveloperFileIsRead) {
    applyConfigurationLayers(setup, store);
    EXPECT_FALSE(store.contains("app.init"));
    EXPECT_EQ(store.get("app.e"), "env");
    EXPECT_EQ(store.get("app.ov"), "env");
    EXPECT_EQ(store.get("app.source"), "env");
    EXPECT_EQ(store.getInt("grpcPort", 0), 50050);
    // The three reports are quarro, program and env. Seven in developer mode minus init, main and
    // two passes of override leaves the same three.
    EXPECT_EQ(telemetry.named("load.new.cfg").size(), 3u);
}

TEST_F(Layers, OverrideOffSwitchesDeveloperModeOff) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the developer folder counts only when root owns it";
    }
    // Signed with its own key, so no machine certificate has to be installed for this test.
    const std::string ca = dir.file("self.crt");
    ASSERT_TRUE(
        runQuietly("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                   dir.file("self.key") + "' -out '" + ca + "' -days 2 -subj /CN=self"));
    // The certificate has to sit at certs/debug.crt inside the bundle, the path under which the
    // development bundles carry theirs.
    const std::string path = bundle("selfsigned", {{"certs/debug.crt", vyx::test::readText(ca)}});
    ASSERT_TRUE(registerEncryptedResource({path, ""}));
    // A self-signed debug certificate passes as a permitted error.
    std::vector<std::string> messages;
    EXPECT_TRUE(isConfigurable(messages));
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), "[Sec] searching local cert store");
    EXPECT_EQ(messages.back(), "[Sec] Verification succeeded, enabling debug mode");

    // An empty file is enough, because its existence is what counts.
    writeFile(devFolder + "/override.off", "");
    // Emptied so that the positions checked below refer to the second call alone.
    messages.clear();
    EXPECT_FALSE(isConfigurable(messages));
    EXPECT_EQ(messages.back(), "Retail overrides are allowed, but disabled by existence of the "
                               "[override.off] file in the dev config "
                               "folder");
    // The success line comes just before the last one, so the certificate is still checked in full
    // and the marker file is considered only afterwards.
    EXPECT_EQ(messages[messages.size() - 2], "[Sec] Verification succeeded, enabling debug mode");
}

TEST_F(Layers, DebugCertificateNeedsTheProductsMachineCertificate) {
    const std::string d = dir.path() + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The CA flag lets this certificate act as an issuer. Its common name is what the host or
    // domain name must equal in the cases below.
    ASSERT_TRUE(
        runQuietly("openssl req -x509" + ec + "-keyout " + d + "ca.key -out " + d +
                   "ca.crt -days 2 -subj /CN=debug.host.test -addext basicConstraints=critical,CA:TRUE"));
    ASSERT_TRUE(
        runQuietly("openssl req -x509" + ec + "-keyout " + d + "other.key -out " + d +
                   "other.crt -days 2 -subj /CN=someone.else -addext basicConstraints=critical,CA:TRUE"));
    // The leaf is signed with the first CA's key. Its own name, "leaf", matches no host or domain
    // in the table, so a passing case must take the name from the issuer.
    ASSERT_TRUE(runQuietly("openssl req -new" + ec + "-keyout " + d + "leaf.key -out " + d +
                           "leaf.csr -subj /CN=leaf && openssl x509 -req -in " + d + "leaf.csr -CA " + d +
                           "ca.crt -CAkey " + d + "ca.key -CAcreateserial -out " + d + "leaf.crt -days 2"));
    const std::string leaf = vyx::test::readText(d + "leaf.crt");
    const auto ca = QSslCertificate::fromPath(QString::fromStdString(d + "ca.crt"));
    const auto other = QSslCertificate::fromPath(QString::fromStdString(d + "other.crt"));
    // fromPath gives an empty list when nothing can be read, which would make the negative cases
    // pass for the wrong reason.
    ASSERT_EQ(ca.size(), 1);
    ASSERT_EQ(other.size(), 1);

    struct Case {
        QList<QSslCertificate> machine;
        std::string host;
        std::string domain;
        std::string pem;
        bool verified;
    };
    // The first row puts the unrelated certificate ahead of the right one, so the search must go
    // on past a mismatch. The third removes the right one and changes nothing else, which turns
    // the result to false.
    const std::vector<Case> cases = {
        {other + ca, "debug.host.test", "product.test", leaf, true},
        {ca, "nope", "debug.host.test", leaf, true}, // the domain name counts as well
        {other, "debug.host.test", "product.test", leaf, false},
        {ca, "DEBUG.HOST.TEST", "product.test", leaf, false}, // names compare exactly
        {ca, "debug.host.test", "product.test", "", false},   // no debug certificate at all
    };
    for (const Case& c : cases) {
        std::vector<std::string> messages;
        // This overload takes the certificate, the machine list and both names as arguments, so
        // the result does not depend on the computer running the test.
        EXPECT_EQ(detail::verifyDebugCertificate(messages, c.pem, c.machine, c.host, c.domain), c.verified)
            << c.host << " " << c.domain;
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages.front(), "[Sec] searching local cert store");
        EXPECT_EQ(messages.back(), c.verified ? "[Sec] Verification succeeded, enabling debug mode"
                                              : "[Sec] Verification errors, disabling debug mode");
        // Searching with rfind from position 0 means "starts with". A failure must leave at least
        // one such line, even for an empty certificate, and a success none.
        bool sawCertError = false;
        for (const auto& m : messages) {
            sawCertError = sawCertError || m.rfind("[Sec] cert error: subject[", 0) == 0;
        }
        EXPECT_EQ(sawCertError, !c.verified);
    }
}

TEST_F(Layers, PcSignSecretsAgainstOpensslCommandLine) {
    // openssl ends its output with a newline; cutting at 64 and 32 characters drops it and leaves
    // pure hex.
    const std::string key = vyx::test::commandOutput("openssl rand -hex 32").substr(0, 64);
    const std::string iv = vyx::test::commandOutput("openssl rand -hex 16").substr(0, 32);
    const std::string secret = "s3cr3t device value";
    std::ofstream(dir.file("plain")) << secret;
    // The 19-byte secret is padded to 32 bytes, which gives 44 base64 characters. The -w0 option
    // keeps them on one line without a newline, so the text can be stored as it is.
    const std::string encrypted =
        vyx::test::commandOutput("openssl enc -aes-256-cbc -K " + key + " -iv " + iv + " -in '" +
                                 dir.file("plain") + "' | base64 -w0");
    store.set("pcSign.encryptedV1", encrypted, ConfigScope::Application);
    detail::decryptPcSignSecrets(key, iv);
    EXPECT_EQ(store.get("pcSign.secretV1"), secret);
    EXPECT_TRUE(store.contains("pcSign.secretV2"));
    // The default "unset" tells an empty value from a missing one. No encryptedV2 exists yet, and
    // the result is an empty secret with no log record.
    EXPECT_EQ(store.get("pcSign.secretV2", "unset"), "");
    EXPECT_TRUE(logger.records().empty());

    // The secret serves as the device-signature HMAC key; cross-check with openssl.
    const std::string mac = vyx::foundation::hmacSha256("payload", store.get("pcSign.secretV1"));
    std::string macHex;
    // The bytes are read as unsigned so that values from 0x80 up do not become negative before
    // conversion.
    for (unsigned char c : mac) {
        macHex += vyx::foundation::toHex(c);
    }
    std::ofstream(dir.file("payload")) << "payload";
    // With -r the digest comes first on the line, followed by the file name, so the first 64
    // characters are the 32-byte MAC in hex.
    const std::string expect = vyx::test::commandOutput("openssl dgst -sha256 -hmac '" + secret + "' -r '" +
                                                        dir.file("payload") + "'");
    EXPECT_EQ(expect.substr(0, 64), macHex);

    // A value that does not decrypt cleanly gives no secret, and the log names only the setting.
    const std::string broken = vyx::foundation::base64Encode(std::string(20, 'x'));
    store.set("pcSign.encryptedV2", broken, ConfigScope::Application);
    detail::decryptPcSignSecrets(key, iv);
    EXPECT_EQ(store.get("pcSign.secretV2", "unset"), "");
    // Both settings are processed again in this call, and the broken second one must not disturb
    // the first.
    EXPECT_EQ(store.get("pcSign.secretV1"), secret);
    ASSERT_EQ(logger.records().size(), 1u);
    EXPECT_EQ(logger.records()[0].severity, vyx::ILogger::Error);
    EXPECT_NE(logger.records()[0].message.find("pcSign.encryptedV2"), std::string::npos);
    EXPECT_EQ(logger.records()[0].message.find(broken), std::string::npos);
}

TEST_F(Layers, BundleFailuresAreReportedAndNothingIsRegistered) {
    const std::string good = bundle("good", {{"config/telemetry.json", "{}"}});
    // The key has the right length, 64 digits for 32 bytes, but is not the installed one, so the
    // failure comes from the content and not from a malformed key.
    const std::string wrongKey =
        makeEncryptedBundle(dir, "wrongkey", {{"config/x.cfg", "a = 1"}}, std::string(64, 'a'), kIvHex);
    std::ofstream(dir.file("notrcc")) << "this is not a resource bundle at all";
    // Encrypted with the correct key, so decryption succeeds and the refusal has to come from the
    // step after it.
    ASSERT_TRUE(runQuietly("openssl enc -aes-256-cbc -K " + kKeyHex + " -iv " + kIvHex + " -in '" +
                           dir.file("notrcc") + "' -out '" + dir.file("notrcc.enc") + "'"));
    // Opening the stream creates the file, and nothing is written, so it exists with zero bytes.
    // That separates "could not be read" from "is not present".
    std::ofstream(dir.file("empty.enc")).flush();
    // A tree whose folders share children: every walk of it would take exponential time.
    ASSERT_TRUE(
        runQuietly(std::string("tail -c +2 '") + VEY_TEST_SOURCE_DIR +
                   "/tests/fuzz/resource_bundle/corpus/shared_subtree' | openssl enc -aes-256-cbc -K " +
                   kKeyHex + " -iv " + kIvHex + " -out '" + dir.file("shared.enc") + "'"));

    struct Case {
        std::string path;
        const char* logText;
        const char* otherLogText; // also right, or null
        vyx::ILogger::Severity severity = vyx::ILogger::Error;
    };
    // A wrong key gives garbage whose padding still looks valid about once in 256 bundles (each
    // build of one differs): the resource system then refuses it.
    for (const Case& c :
         std::vector<Case>{{wrongKey, "could not be decrypted", "refused by the resource system"},
                           {dir.file("notrcc.enc"), "refused by the resource system", nullptr},
                           {dir.file("shared.enc"), "refused by the resource system", nullptr},
                           // A layout may leave a bundle out: said, not an error.
                           {dir.file("missing.rcc.enc"), "is not present", nullptr, vyx::ILogger::Info},
                           {dir.file("empty.enc"), "could not be read", nullptr}}) {
        // Cleared on each round so that the count below means exactly one record per failed
        // bundle.
        logger.clear();
        EXPECT_FALSE(registerEncryptedResource({c.path, ""})) << c.path;
        ASSERT_EQ(logger.records().size(), 1u) << c.path;
        EXPECT_EQ(logger.records()[0].severity, c.severity) << c.path;
        const std::string message = logger.records()[0].message;
        EXPECT_TRUE(message.find(c.logText) != std::string::npos ||
                    (c.otherLogText != nullptr && message.find(c.otherLogText) != std::string::npos))
            << message;
    }
    EXPECT_FALSE(QFile::exists(":/config/x.cfg"));
    // One byte short of the 32 that the key needs. The refused call must leave the installed key
    // in place, because the good bundle is decrypted with that key just below.
    EXPECT_FALSE(
        setResourceBundleKey(vyx::foundation::ByteString(31, 1), vyx::foundation::ByteString(16, 1)));

    logger.clear();
    ASSERT_TRUE(registerEncryptedResource({good, ""}));
    EXPECT_EQ(readFileToString(":/config/telemetry.json"), "{}");
    unregisterEncryptedResources();
    EXPECT_FALSE(QFile::exists(":/config/telemetry.json"));
    EXPECT_TRUE(logger.records().empty());
}

// The two certificates differ in folder and extension, and the third file shares a folder with one
// of them, so the choice cannot rest on the folder. The bodies are not valid certificates: the
// loader hands back file text without parsing it.
TEST_F(Layers, CertificatesFromEveryFolder) {
    const std::string path = bundle("certs", {{"certs/a.crt", "-----BEGIN CERTIFICATE-----\nA\n"},
                                              {"other/deep/b.cer", "-----BEGIN CERTIFICATE-----\nB\n"},
                                              {"certs/c.key", "not a certificate"}});
    ASSERT_TRUE(registerEncryptedResource({path, ""}));
    const auto certs = loadResourceCertificates();
    int a = 0, b = 0;
    // Counting, unlike a search, also catches a certificate returned twice, and it tolerates
    // others that may be in the list.
    for (const auto& c : certs) {
        a += c == "-----BEGIN CERTIFICATE-----\nA\n";
        b += c == "-----BEGIN CERTIFICATE-----\nB\n";
        EXPECT_EQ(c.find("not a certificate"), std::string::npos);
    }
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
}

TEST_F(Layers, DevelopmentBundlesOfTheBuild) {
    // The fixture installed the test key, but these bundles come from the build and need the
    // build's key.
    setResourceBundleKey(build::bundleKey(), build::bundleIv());
    ASSERT_TRUE(registerEncryptedResource({VEY_BUNDLE_DIR "/common.rcc.enc", ""}));
    ASSERT_TRUE(registerEncryptedResource({VEY_BUNDLE_DIR "/Portavo.rcc.enc", ""}));
    ASSERT_TRUE(registerEncryptedResource({VEY_BUNDLE_DIR "/Gelvane.rcc.enc", ""}));
    for (const char* path : {":/config/quarro.cfg", ":/config/Portavo.cfg", ":/config/env/production.cfg",
                             ":/config/telemetry.json", ":/lang/Strings_en.xml", ":/certs/debug.crt",
                             ":/certs/portavo-server.key", ":/certs/portavo-server.pem",
                             ":/certs/portavo-CA.crt", ":/certs/ipcclient.crt", ":/certs/ipcclient.key",
                             ":/certs/ipcserver.pem", ":/certs/ipcserver.key"}) {
        EXPECT_TRUE(QFile::exists(path)) << path;
    }
    // With exceptions turned off, invalid JSON gives a discarded value, which is not an object, so
    // a bad file fails this check without throwing.
    EXPECT_TRUE(
        nlohmann::json::parse(readFileToString(":/config/telemetry.json"), nullptr, false).is_object());
    EXPECT_EQ(readFileToString(":/certs/ipcserver.pem"),
              vyx::test::readText(VEY_DEVCERT_DIR "/ipcserver.pem"));

    // Loaded before decrypting, because the test itself puts no pcSign values into the store.
    loadConfigResource(":/config/quarro.cfg", store);
    EXPECT_EQ(store.get("app.environment"), "production");
    decryptPcSignSecrets();
    // The size check also rules out a failed decryption, which would leave an empty secret. The
    // comparison below rules out one value used for both.
    EXPECT_EQ(store.get("pcSign.secretV1").size(), 32u);
    EXPECT_EQ(store.get("pcSign.secretV2").size(), 32u);
    EXPECT_NE(store.get("pcSign.secretV1"), store.get("pcSign.secretV2"));
    EXPECT_TRUE(logger.records().empty());

    // The development debug certificate is issued by a generated CA that no machine trusts.
    std::vector<std::string> messages;
    EXPECT_FALSE(verifyDebugCertificate(messages));
    bool sawDebug = false;
    for (const auto& c : loadResourceCertificates()) {
        sawDebug = sawDebug || c == vyx::test::readText(VEY_DEVCERT_DIR "/debug.crt");
    }
    // Confirms that the debug certificate was in the bundles, so the failed verification above was
    // not caused by its absence.
    EXPECT_TRUE(sawDebug);
}
