#pragma once

// A bump allocator over a chain of core blocks: allocation moves a pointer forward, nothing is
// freed one by one; memory goes back by rolling back to an earlier position or releasing all.
// One allocator per user and thread.

#include <cstddef>
#include <cstdint>

namespace Vey::Allocator {

class StackAllocator {
public:
    // Returns a block of at least `requested` bytes and its size in `actual`, or null.
    using CoreAllocFunction = void* (*)(uint64_t requested, uint64_t* actual, void* userData);
    using CoreFreeFunction = void (*)(void* block, void* userData);
    using ErrorFunction = void (*)(const char* text);

    static constexpr uint64_t kDefaultFirstBlockSize = 8192;
    static constexpr uint64_t kNoFirstBlock = ~uint64_t(0); // `Init` without a first block
    static constexpr uint64_t kMinimumBlockSize = 24;
    static constexpr uint64_t kBlockHeader = 16;
    static constexpr uint64_t kReserve = 48;
    static constexpr uint64_t kGrowMinimum = 8192;
    static constexpr uint64_t kGrowExtra = 4104;

    StackAllocator() = default;
    ~StackAllocator();
    StackAllocator(const StackAllocator&) = delete;
    StackAllocator& operator=(const StackAllocator&) = delete;

    // Sets the defaults (core functions over malloc/free) and, unless `firstBlockSize` is
    // kNoFirstBlock, adds the first block. Returns what AddCoreBlock returned (0: failure).
    [[nodiscard]] uintptr_t Init(void* firstBlock = nullptr, uint64_t firstBlockSize = 0,
                                 CoreAllocFunction coreAlloc = nullptr, CoreFreeFunction coreFree = nullptr,
                                 void* userData = nullptr, ErrorFunction error = nullptr,
                                 uint64_t option = 0);

    // Gives an empty allocator its first block (taken from the core function when `block` is null;
    // a block given here stays the caller's and is never handed to the core free function).
    // Size 0 means the default size, below 24 means 24. Returns the allocation top, 0 when the core
    // function refused; an allocator that already has a block is left alone and `size` returned.
    [[nodiscard]] uintptr_t AddCoreBlock(void* block, uint64_t size, CoreAllocFunction coreAlloc,
                                         CoreFreeFunction coreFree, void* userData,
                                         ErrorFunction error = nullptr, uint64_t option = 0);

    // Returns the top and moves it by `size` rounded up to 8. With `checkRoom`, a new block is added
    // when fewer than size + 48 bytes remain (null when that fails); without, the caller guarantees
    // the room.
    [[nodiscard]] void* Malloc(uint64_t size, bool checkRoom = true);

    // Rolls back to a position returned by an earlier Malloc; null releases everything.
    void FreeTo(void* position);
    void Reset() { FreeTo(nullptr); }

    bool Empty() const { return mNewest == nullptr; }

private:
    struct BlockHeader {
        BlockHeader* previous;
        unsigned char* end;
    };

    static unsigned char* UsableStart(BlockHeader* block);
    bool AddBlock(uint64_t size);

    uint64_t mFirstBlockSize = 0;
    BlockHeader* mNewest = nullptr;
    unsigned char* mEnd = nullptr;
    unsigned char* mObjectStart = nullptr;
    unsigned char* mObjectEnd = nullptr;
    CoreAllocFunction mCoreAlloc = nullptr;
    CoreFreeFunction mCoreFree = nullptr;
    void* mUserData = nullptr;
    ErrorFunction mError = nullptr;
    uint64_t mOption = 0;
    // The block a caller gave: not ours to hand to the core free function.
    BlockHeader* mForeignBlock = nullptr;
};

} // namespace Vey::Allocator
