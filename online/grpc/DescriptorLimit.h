#pragma once

#include <cstddef>

#include <sys/resource.h>

namespace vyx::services::ipc {

// The process's soft limit of descriptors now.
[[nodiscard]] int softDescriptorLimit();

// Raises the process's soft limit of descriptors to its hard limit, once, as servers do: the
// connection guard does it as it is installed.
void raiseDescriptorLimit();

// The process's limit of descriptors as it was before raiseDescriptorLimit: what the programs it
// starts get. False when it was never raised.
[[nodiscard]] bool startingDescriptorLimit(rlimit& limit);

// Descriptors the process has open now (0 when they cannot be listed).
[[nodiscard]] size_t descriptorsInUse();

} // namespace vyx::services::ipc
