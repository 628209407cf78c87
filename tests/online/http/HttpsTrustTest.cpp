/*
 * Builds a Qt resource bundle with five made-up certificate files, registers it, and checks which
 * of them httpsTrustCertificates() returns, first with the default exclusions and then with a
 * configured list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <QResource>

#include "online/http/HttpClient.h"
#include "online/support/OnlineTestSupport.h"
#include "shell/config/ConfigSystem.h"

using namespace vyx::services;

namespace {

// Private roots of the bridge and the IPC live in the bundles next to the HTTPS roots; only the
// latter may become trusted for HTTPS.
TEST(HttpsTrust, PrivateRootsOfTheBundlesAreLeftOut) {
    vyx::testing::OnlineProcess::instance();
    char pattern[] = "/tmp/online-trust-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "/certs'").c_str()), 0);
    const std::vector<std::string> names = {"portavo-CA.crt", "ipcclient.crt", "debug.crt", "public-root.crt",
                                            "other.cer"};
    std::string qrc = "<RCC><qresource prefix=\"/\">";
    for (const std::string& name : names) {
        // The body between the PEM markers is just the file's name, so a returned text tells which
        // file it came from. This works because the function returns texts without parsing them as
        // certificates.
        std::ofstream(folder + "/certs/" + name) << "-----BEGIN CERTIFICATE-----\n"
                                                 << name << "\n-----END CERTIFICATE-----\n";
        qrc += "<file>certs/" + name + "</file>";
    }
    qrc += "</qresource></RCC>";
    std::ofstream(folder + "/bundle.qrc") << qrc;
    // rcc runs inside the folder because the paths in the .qrc are relative to it. With the prefix
    // "/" the files then appear as ":/certs/<name>", the form the setting below uses.
    ASSERT_EQ(std::system(("cd '" + folder + "' && rcc -binary bundle.qrc -o bundle.rcc").c_str()), 0);
    ASSERT_TRUE(QResource::registerResource(QString::fromStdString(folder + "/bundle.rcc")));

    auto hasName = [](const std::vector<std::string>& texts, const std::string& name) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& text) { return text.find(name) != std::string::npos; });
    };
    const std::vector<std::string> trusted = httpsTrustCertificates();
    EXPECT_TRUE(hasName(trusted, "public-root.crt"));
    EXPECT_TRUE(hasName(trusted, "other.cer"));
    EXPECT_FALSE(hasName(trusted, "portavo-CA.crt"));
    EXPECT_FALSE(hasName(trusted, "ipcclient.crt"));
    EXPECT_FALSE(hasName(trusted, "debug.crt"));

    // The list of private roots is a setting.
    vyx::services::settings::ConfigSystem config;
    vyx::services::settings::gConfigSystem = &config;
    // The setting replaces the default list and does not add to it: other.cer is now left out,
    // while portavo-CA.crt, excluded before, comes back.
    config.set("app.httpsTrustExcludes", ":/certs/other.cer",
               vyx::services::settings::ConfigScope::Application);
    const std::vector<std::string> configured = httpsTrustCertificates();
    EXPECT_FALSE(hasName(configured, "other.cer"));
    EXPECT_TRUE(hasName(configured, "portavo-CA.crt"));
    // The pointer refers to a local object, so it is cleared before that object is destroyed.
    vyx::services::settings::gConfigSystem = nullptr;

    QResource::unregisterResource(QString::fromStdString(folder + "/bundle.rcc"));
    std::system(("rm -rf '" + folder + "'").c_str());
}

} // namespace
