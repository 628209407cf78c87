#pragma once

// A minidump of this process in the standard file format: header, system information, threads
// with their registers and stacks, modules, memory ranges and the exception.

#include "crash/platform/CrashPlatform.h"

namespace Vey::Debug::Platform {

// False when the file cannot be created or written; no other notice.
[[nodiscard]] bool WriteMiniDump(const char* path, const CrashRecord& record, bool withException);

} // namespace Vey::Debug::Platform
