#pragma once

#include <cstdint>

namespace Vey::Allocator {

// The record handed to AllocWithParams; only its first member is read here.
struct AllocParams {
    const char* name = nullptr;
};

class ICoreAllocator {
public:
    virtual ~ICoreAllocator() = default;
    [[nodiscard]] virtual void* Alloc(uint64_t size, const char* name, uint32_t flags, uint32_t alignment,
                                      uint32_t alignmentOffset) = 0;
    [[nodiscard]] virtual void* Alloc(uint64_t size, const char* name, uint32_t flags) = 0;
    virtual void Free(void* block, uint64_t size) = 0;

    [[nodiscard]] virtual void* AllocWithParams(uint64_t size, const AllocParams* params, uint32_t flags,
                                                uint32_t alignment, uint32_t alignmentOffset) {
        return Alloc(size, params != nullptr ? params->name : nullptr, flags, alignment, alignmentOffset);
    }
    [[nodiscard]] virtual void* AllocWithParams(uint64_t size, const AllocParams* params, uint32_t flags) {
        return Alloc(size, params != nullptr ? params->name : nullptr, flags);
    }
};

// The process default allocator: null until the start-up object publishes its allocator
// and again once teardown clears it.
ICoreAllocator* GetDefaultAllocator();
void SetDefaultAllocator(ICoreAllocator* allocator);

} // namespace Vey::Allocator
