#pragma once

#include <string>
#include <vector>

#include "foundation/crypto/Crypto.h"

namespace vyx::apps {

// An encrypted Qt resource bundle next to the program; an empty mount root mounts it at ":/".
struct ResourceBundle {
    std::string fileName;
    std::string mountRoot;
};

// Reads, decrypts and registers one bundle. A bundle that cannot be read, does not decrypt
// cleanly or is refused by Qt is logged and left out; false then.
bool registerEncryptedResource(const ResourceBundle& bundle);
// Unregisters every registered bundle; their decrypted bytes stay in memory until exit.
void unregisterEncryptedResources();
// The text of every "*.cer" and "*.crt" resource, in the resource iterator's order.
std::vector<std::string> loadResourceCertificates();

// The bundle key and initialisation vector; the build's values until replaced. False (and
// nothing changed) unless the key holds 32 bytes and the vector 16.
bool setResourceBundleKey(const foundation::ByteString& key, const foundation::ByteString& iv);

} // namespace vyx::apps
