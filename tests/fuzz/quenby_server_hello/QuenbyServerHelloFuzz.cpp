// The TLS client's handling of one server handshake message type (2), in every state and version.
#include "netsdk/tls/QuenbyFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vyx::test::tls::fuzzHandshakeMessage(data, size, 2);
}
