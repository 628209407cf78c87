#include "online/grpc/CryptoAtExit.h"

#include <openssl/crypto.h>

namespace vyx::services::ipc {

void leaveCryptoStateToTheExit() {
    // Only the first initialisation decides whether an exit handler is registered; later calls keep it.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace vyx::services::ipc
