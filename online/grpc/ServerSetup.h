#pragma once

#include <memory>
#include <string>
#include <vector>

namespace grpc {
class ServerBuilder;
class ServerCredentials;
} // namespace grpc

namespace vyx::services::ipc {

// A server's own key and certificate chain, both PEM.
struct KeyCertPair {
    std::string privateKey;
    std::string certificateChain;
};

// Largest request a server of ours takes; larger messages are refused by the library.
constexpr int kMaxReceiveMessageBytes = 4 * 1024 * 1024;

// Settings every server of the system shares: port reuse off, so that a second server on a port
// in use fails to bind instead of sharing its connections, and the receive bound.
void applyServerSettings(grpc::ServerBuilder& builder);

// Mutual TLS when a root or a key pair is given (a client certificate is required and verified
// against `rootCertificates`), plain text otherwise.
std::shared_ptr<grpc::ServerCredentials> makeServerCredentials(const std::string& rootCertificates,
                                                               const std::vector<KeyCertPair>& keyCertPairs);

// Hands memory freed by finished calls back to the system, so that the process shrinks again
// after a burst of large requests.
void releaseFreedMemory();

} // namespace vyx::services::ipc
