// The TLS client's record layer: framing, opening (plaintext and every cipher kind), alerts, change cipher
// spec and handshake reassembly, fed from a socket.
#include "netsdk/tls/QuenbyFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vyx::test::tls::fuzzRecords(data, size);
}
