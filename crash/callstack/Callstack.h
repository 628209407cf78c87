#pragma once

// Return addresses of a thread and the modules loaded in the process. Nothing here allocates, so
// it can run on the crash path.

#include <cstddef>
#include <cstdint>

namespace Vey::Allocator {
class ICoreAllocator;
}

namespace VeyCallstack {
// The call-stack library's allocator: the process default, taken the first time it is asked for.
Vey::Allocator::ICoreAllocator* GetAllocator();
void SetAllocator(Vey::Allocator::ICoreAllocator* allocator);
} // namespace VeyCallstack

namespace Vey::Callstack {

struct StackContext {
    uint64_t instructionPointer = 0;
    uint64_t stackPointer = 0;
    uint64_t framePointer = 0;
};

inline constexpr size_t kMaxModules = 256;
inline constexpr size_t kModulePathCapacity = 512;

struct ModuleRecord {
    uint64_t handle = 0; // the load address on this platform
    char path[kModulePathCapacity] = {};
    char name[kModulePathCapacity] = {}; // file name without folder and extension
    uint64_t base = 0;
    uint64_t size = 0;
};

// Walks from the context, or from the caller of GetCallstack when context is null.
size_t GetCallstack(void* addresses[], size_t capacity, const StackContext* context);

// Walks from a full machine context captured by the system (a ucontext_t on Linux); the first
// address is the context's own instruction pointer.
size_t GetCallstackFromMachineContext(void* addresses[], size_t capacity, const void* machineContext);

// Copies instruction, stack and frame pointer of a machine context (a ucontext_t on Linux).
void MakeStackContext(StackContext& out, const void* machineContext);

// True when an instruction pointer was obtained. Another thread is asked through a signal and
// answers only while it can run signal handlers.
[[nodiscard]] bool CaptureThreadContext(StackContext& out, uint64_t sysThreadId);
// A handle of 0 or 0x7FFFFFFF means the calling thread; otherwise the handle is a system thread id.
[[nodiscard]] bool CaptureThreadContextByHandle(StackContext& out, uint64_t threadHandle);

// Path of the module whose image holds the address; 0 and an empty buffer when there is none.
size_t GetModuleFromAddress(const void* address, char* buffer, size_t capacity);

// With a null array the number of modules (at most 256); otherwise fills up to capacity records.
size_t EnumerateModules(ModuleRecord* records, size_t capacity);

// Null: the program's own image; otherwise the first module with the same file name without
// folder and extension (case-insensitive), or 0.
[[nodiscard]] uint64_t GetModuleBaseAddress(const char* fileNameOrPath);

// File names equal after dropping the folder and the extension, ignoring ASCII case.
bool SameModuleName(const char* a, const char* b);

} // namespace Vey::Callstack
