#pragma once

#include <cstddef>
#include <cstdint>

namespace vyx::services::ipc {

// Largest HTTP/2 header block (HEADERS and its CONTINUATION frames) a TLS server connection of
// ours may send.
constexpr size_t kMaxHeaderBlockBytes = 64 * 1024;

// Follows the decrypted byte stream of one server connection frame by frame. A stream that does
// not start with the HTTP/2 preface is not followed.
class HeaderBlockFollower {
public:
    // False once a header block is over kMaxHeaderBlockBytes: the connection is to be dropped.
    [[nodiscard]] bool feed(const uint8_t* bytes, size_t length);

private:
    size_t prefaceSeen = 0;
    bool followed = true;
    uint8_t header[9] = {};
    size_t headerSeen = 0;
    uint32_t payloadLeft = 0;
    bool inBlock = false;
    size_t blockBytes = 0;
};

// The installed gRPC library buffers a header block that never ends without bound (and parses it
// again with every frame). Once the guard is installed, the decrypted bytes that a server-side TLS
// connection of the process reads are followed frame by frame, and a connection whose header
// block grows past kMaxHeaderBlockBytes fails its read, which drops it. Idempotent.
void installHeaderBlockGuard();

} // namespace vyx::services::ipc
