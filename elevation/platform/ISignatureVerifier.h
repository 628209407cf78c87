#pragma once

#include <memory>
#include <string>

namespace vyx::services::platform {

// Checks that a program file carries a valid signature from a trusted signer.
class ISignatureVerifier {
public:
    virtual ~ISignatureVerifier() = default;
    // `fd` is the opened program file; its contents are what is checked, so the caller can run
    // exactly that file afterwards. `path` names it (the signature lies beside it).
    virtual bool verify(int fd, const std::string& path) = 0;
};

// A detached CMS signature in "<path>.sig" (DER or PEM), verified against the given CA file and
// folder, or the system's trusted certificates when both are empty.
std::unique_ptr<ISignatureVerifier> makeSignatureVerifier(const std::string& caFile = std::string(),
                                                          const std::string& caPath = std::string());

} // namespace vyx::services::platform
