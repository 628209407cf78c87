#pragma once

#include <atomic>
#include <cstdint>

namespace Vey::StdC {

// A record shared by every module of the process. The registering library's payload follows
// these fields in the storage its factory hands out; the registry never frees a record.
struct OSGlobalNode {
    OSGlobalNode* next = nullptr;
    OSGlobalNode* prev = nullptr;
    uint32_t id = 0;
    std::atomic<int32_t> refCount{0};
};

// Called under the registry lock with the registry root; returns the storage of the new record.
// Must not call back into the registry.
using OSGlobalFactory = OSGlobalNode* (*)(void* root);

[[nodiscard]] bool InitOSGlobalRegistry();
[[nodiscard]] OSGlobalNode* GetOSGlobalObject(uint32_t id, OSGlobalFactory factory);
[[nodiscard]] bool ReleaseOSGlobalObject(OSGlobalNode* record);
void ShutdownOSGlobalRegistry();

namespace detail {

// What one module keeps of the registry. The functions above use this module's own state;
// tests pass a second state to play a second module of the same process.
struct OSGlobalModule {
    std::atomic<void*> root{nullptr};
    std::atomic<int32_t> usage{0};
};

[[nodiscard]] bool initOSGlobalRegistry(OSGlobalModule& module);
[[nodiscard]] OSGlobalNode* getOSGlobalObject(OSGlobalModule& module, uint32_t id, OSGlobalFactory factory);
[[nodiscard]] bool releaseOSGlobalObject(OSGlobalModule& module, OSGlobalNode* record);
void shutdownOSGlobalRegistry(OSGlobalModule& module);

// "SingleMgrMutex%08x" of the process id: the environment variable and the lock's name.
void registryName(uint32_t processId, char (&out)[32]);
int32_t rootAttachCount(void* root);
// Records in list order after the root (for diagnostics and tests).
int listedRecordCount(void* root);

} // namespace detail

} // namespace Vey::StdC
