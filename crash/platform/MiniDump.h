#pragma once

// A minidump of this process in the standard file format: header, system information, threads
// with their registers and stacks, modules, memory ranges and the exception.

#include "crash/platform/CrashPlatform.h"

namespace Vey::Debug::Platform {

// False when the file cannot be created or written; no other notice. With snapshots the threads
// are those, taken already; without, each thread is asked while the dump is made.
[[nodiscard]] bool WriteMiniDump(const char* path, const CrashRecord& record, bool withException,
                                 const ThreadSnapshot* snapshots = nullptr, size_t snapshotCount = 0);

} // namespace Vey::Debug::Platform
