#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <sys/types.h>

struct msghdr;
struct ssl_st;

namespace vyx::services::ipc {

// Largest HTTP/2 header block (HEADERS and its CONTINUATION frames) a server connection of ours
// may send, in bytes and in frames: empty CONTINUATION frames add no bytes but cost a parse each.
constexpr size_t kMaxHeaderBlockBytes = 64 * 1024;
constexpr size_t kMaxHeaderBlockFrames = 64;

// Requests one connection may leave unfinished at once (streams opened and neither ended nor
// reset by the client), far above what the servers let a connection open: beyond it the client
// does not speak HTTP/2 as the servers do, and the connection is to be dropped.
constexpr size_t kMaxUnfinishedRequests = 64;

// Follows the byte stream a client sends on one server connection frame by frame. A stream that
// does not start with the HTTP/2 preface is not followed.
class HeaderBlockFollower {
public:
    // False once a header block is over kMaxHeaderBlockBytes or kMaxHeaderBlockFrames, or more than
    // kMaxUnfinishedRequests requests are unfinished: the connection is to be dropped.
    [[nodiscard]] bool feed(const uint8_t* bytes, size_t length);
    // False once the stream turned out not to be HTTP/2 in the clear.
    bool following() const { return followed; }
    // Request bytes (DATA payloads) received on streams the client has neither ended nor reset:
    // what the library holds for requests that are not complete yet.
    size_t unfinishedBytes() const { return unfinished; }

private:
    void endFrame();
    void endStream(uint32_t stream);

    size_t prefaceSeen = 0;
    bool followed = true;
    uint8_t header[9] = {};
    size_t headerSeen = 0;
    uint32_t payloadLeft = 0;
    uint8_t frameType = 0;
    uint8_t frameFlags = 0;
    uint32_t frameStream = 0;
    bool inBlock = false;
    size_t blockBytes = 0;
    size_t blockFrames = 0;
    // Bytes received so far on each unfinished request's stream.
    std::unordered_map<uint32_t, size_t> requests;
    size_t unfinished = 0;
};

// Reads the client random of a TLS ClientHello from the first bytes a client sends on a
// connection, whatever the read boundaries and however the hello is cut into records: what ties
// the connection's TLS reader to its socket.
class ClientHelloReader {
public:
    enum class Verdict { Reading, Found, NotAHello };
    static constexpr size_t kRandomBytes = 32;

    Verdict feed(const uint8_t* bytes, size_t length);
    Verdict verdict() const { return state; }
    // Valid once Found.
    const std::array<uint8_t, kRandomBytes>& random() const { return clientRandom; }

private:
    // The hello's first bytes that matter: its type, length and version, then the random.
    static constexpr size_t kHelloStart = 4 + 2;

    Verdict state = Verdict::Reading;
    uint8_t header[5] = {};
    size_t headerSeen = 0;
    size_t recordLeft = 0;
    size_t records = 0;
    uint8_t start[kHelloStart] = {};
    size_t helloSeen = 0;
    std::array<uint8_t, kRandomBytes> clientRandom{};
};

// The installed gRPC library buffers a header block that never ends without bound (and parses it
// again with every frame). Once the guard is installed, the bytes a server connection of the
// process reads are followed frame by frame (decrypted for TLS, as received for plain text), and a
// connection whose header block passes the bound fails its read, which drops it. The bytes of its
// unfinished requests are counted in its caller's share (holdRequestBytes): a read that takes them
// past it fails the same way. A TLS connection's reader is tied to its socket once, by the client
// random of the hello received on that socket; a reader that cannot be tied (no socket, or more
// than one, received that hello) fails its reads. Idempotent.
//
// The guard acts only in programs that link the interposers (online/grpc/interpose), which route
// the library's SSL_read, recvmsg and accept4 through the functions below.
void installHeaderBlockGuard();

// SSL_read, following server-side connections once the guard is installed.
[[nodiscard]] int guardedSslRead(ssl_st* ssl, void* buffer, int length);

// A connection was just accepted on `fd`: its plain-text reads are followed from now on.
void followAcceptedSocket(int fd);

// recvmsg, following the sockets given to followAcceptedSocket once the guard is installed.
[[nodiscard]] ssize_t guardedRecvmsg(int fd, msghdr* message, int flags);

} // namespace vyx::services::ipc
