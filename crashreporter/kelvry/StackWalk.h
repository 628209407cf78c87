#pragma once

// Call stacks for reports: the crash stack walked from the fault's machine context, the caller's
// own stack for asserts, and addresses made relative to the module that holds them.

#include <cstdint>

namespace Vey::Kelvry {

struct KelvryConfig;

// Address minus the base of the module image that holds it; unchanged when no module does.
void* RelativeAddress(void* address);

// Walks from the machine context (a ucontext_t on Linux) for up to `maximum` frames into `stack`;
// the absolute addresses are copied to `absoluteStack` when given, and `stack` is made
// module-relative when the configuration asks for it. False without a context or arrays.
[[nodiscard]] bool WalkCrashStack(const void* machineContext, void** stack, void** absoluteStack,
                                  int32_t maximum, int32_t* count, int32_t* absoluteCount,
                                  const KelvryConfig& config);

// The calling thread's own return addresses.
int32_t CaptureOwnStack(void** stack, int32_t maximum);

} // namespace Vey::Kelvry
