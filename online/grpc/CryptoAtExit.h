#pragma once

namespace vyx::services::ipc {

// Called first thing in a program, before anything uses OpenSSL: the library then frees nothing at
// the process's exit. Its exit handler would free every thread's state while the gRPC library's
// threads may still be ending and freeing their own, which frees the same memory twice.
void leaveCryptoStateToTheExit();

} // namespace vyx::services::ipc
