#pragma once

#include <cstddef>

namespace vyx::services::ipc {

// Largest HTTP/2 header block (HEADERS and its CONTINUATION frames) a TLS server connection of
// ours may send.
constexpr size_t kMaxHeaderBlockBytes = 64 * 1024;

// The installed gRPC library buffers a header block that never ends without bound (and parses it
// again with every frame). Once the guard is installed, the decrypted bytes that a server-side TLS
// connection of the process reads are followed frame by frame, and a connection whose header
// block grows past kMaxHeaderBlockBytes fails its read, which drops it. Idempotent.
void installHeaderBlockGuard();

} // namespace vyx::services::ipc
