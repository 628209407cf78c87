// Fuzz target for the header-block follower of the gRPC servers' reads: the input is a client byte
// stream (decrypted TLS, or plain text). Fed whole and fed in pieces (sizes from the first byte),
// the follower must give the same verdict, agree on whether the stream is followed at all and on
// the bytes of unfinished requests: a read boundary never changes what a peer may send or hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "online/grpc/HeaderBlockGuard.h"

using vyx::services::ipc::HeaderBlockFollower;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const size_t piece = static_cast<size_t>(data[0] % 17) + 1;
    ++data;
    --size;
    HeaderBlockFollower whole;
    const bool wholeKept = whole.feed(data, size);
    HeaderBlockFollower pieces;
    bool piecesKept = true;
    for (size_t at = 0; at < size && piecesKept; at += piece) {
        const size_t take = size - at < piece ? size - at : piece;
        piecesKept = pieces.feed(data + at, take);
    }
    if (wholeKept != piecesKept || (wholeKept && whole.following() != pieces.following()) ||
        (wholeKept && whole.unfinishedBytes() != pieces.unfinishedBytes()) ||
        whole.unfinishedBytes() > size) {
        abort();
    }
    return 0;
}
