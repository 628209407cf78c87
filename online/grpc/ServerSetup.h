#pragma once

#include <cstddef>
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

// Largest request a server of ours takes; larger messages are refused by the library. The largest
// real ones (a launch with its command line of at most 32 KiB, a sign-in token, a few ids) stay
// under 48 KiB.
constexpr int kMaxReceiveMessageBytes = 128 * 1024;

// Memory the library may hold for a server's connections and unfinished requests before it
// narrows flow-control windows and then cancels streams to free some.
constexpr size_t kServerMemoryQuotaBytes = 96 * 1024 * 1024;

// Largest header block a server takes; beyond it the call is refused.
constexpr int kMaxMetadataBytes = 16 * 1024;

// A connection that has not finished its handshake (TLS and the first HTTP/2 settings) by then is closed.
constexpr int kHandshakeTimeoutMs = 10000;

// Flow-control window of a stream at its start.
constexpr int kStreamWindowBytes = 64 * 1024;

// Streams one connection may keep open at once. The library reads every request as soon as it
// starts, opening the stream's window to the size the request announces, so that what unfinished
// requests hold is bounded per connection by the streams it may open.
constexpr size_t kMaxHeldStreamsPerConnection = 16;

// Settings every server of the system shares: the handshake time-out, port reuse off, so that a
// second server on a port in use fails to bind instead of sharing its connections, the receive and
// header bounds, and the streams one connection may open at once: the calls it may hold (at most
// kMaxHeldStreamsPerConnection), so that a partner pipelining more calls waits on its own
// connection instead of crowding out the others; flow-control windows that do not grow; and a
// memory quota of kServerMemoryQuotaBytes.
void applyServerSettings(grpc::ServerBuilder& builder, size_t maxCallsPerConnection);

// Mutual TLS when a root or a key pair is given (a client certificate is required and verified
// against `rootCertificates`), plain text otherwise.
std::shared_ptr<grpc::ServerCredentials> makeServerCredentials(const std::string& rootCertificates,
                                                               const std::vector<KeyCertPair>& keyCertPairs);

// Hands memory freed by finished calls back to the system, so that the process shrinks again
// after a burst of large requests.
void releaseFreedMemory();

} // namespace vyx::services::ipc
