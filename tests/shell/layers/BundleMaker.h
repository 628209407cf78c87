/*
 * Writes the given files to disk, lists them in a .qrc and turns that into an encrypted bundle
 * with rcc and then openssl, each step reading the file the step before left in the test's folder;
 * readText gets a whole file back byte for byte.
 */
#pragma once

#include <fstream>
#include <map>
#include <string>

#include "support/CommandOutput.h"
#include "support/TempDir.h"

namespace vyx::test {

// Packs files into a binary Qt resource bundle with rcc and encrypts it with the openssl command
// line; returns the bundle's path or "" on failure.
inline std::string makeEncryptedBundle(const TempDir& dir, const std::string& name,
                                       const std::map<std::string, std::string>& files,
                                       const std::string& keyHex, const std::string& ivHex) {
    const std::string root = dir.file(name + ".src");
    std::string qrc = "<!DOCTYPE RCC><RCC version=\"1.0\"><qresource prefix=\"/\">";
    for (const auto& [alias, content] : files) {
        const std::string path = root + "/" + alias;
        // An ofstream creates no folders, so for an alias such as config/a.cfg the folder config
        // must exist first.
        runQuietly("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
        std::ofstream(path, std::ios::binary) << content;
        qrc += "<file alias=\"" + alias + "\">" + path + "</file>";
    }
    qrc += "</qresource></RCC>";
    std::ofstream(dir.file(name + ".qrc")) << qrc;
    const std::string rcc = dir.file(name + ".rcc");
    const std::string out = dir.file(name + ".rcc.enc");
    // openssl runs only when rcc succeeded. AES-256 takes a key of 64 hex digits and an IV of 32;
    // given this way, no salt header precedes the ciphertext.
    if (!runQuietly(std::string(VEY_RCC_PATH) + " -binary '" + dir.file(name + ".qrc") + "' -o '" + rcc +
                    "'") ||
        !runQuietly("openssl enc -aes-256-cbc -K " + keyHex + " -iv " + ivHex + " -in '" + rcc + "' -out '" +
                    out + "'")) {
        return std::string();
    }
    return out;
}

// A file that cannot be opened gives the same empty string as an empty one.
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace vyx::test
