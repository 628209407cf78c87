// Fuzz target for the reader of a TLS client's first bytes on a server connection, which ties the
// connection's TLS reader to its socket by the hello's client random. Fed whole and fed in pieces
// (sizes from the first byte), the reader must give the same verdict and the same random: a read
// boundary never changes which connection a reader is tied to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "online/grpc/HeaderBlockGuard.h"

using vyx::services::ipc::ClientHelloReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const size_t piece = static_cast<size_t>(data[0] % 17) + 1;
    ++data;
    --size;
    ClientHelloReader whole;
    (void)whole.feed(data, size);
    ClientHelloReader pieces;
    for (size_t at = 0; at < size; at += piece) {
        const size_t take = size - at < piece ? size - at : piece;
        (void)pieces.feed(data + at, take);
    }
    if (whole.verdict() != pieces.verdict() ||
        (whole.verdict() == ClientHelloReader::Verdict::Found && whole.random() != pieces.random())) {
        abort();
    }
    return 0;
}
