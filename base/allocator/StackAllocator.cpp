/*
 * Hands out memory by moving mObjectEnd forward through the newest of a chain of blocks, and takes
 * it back by moving it to an earlier position. Each block begins with a header that links to the
 * block before it and records its end. Malloc calls AddBlock when the newest block runs short;
 * FreeTo walks the chain from the newest block back, releasing blocks until it reaches the one
 * that holds the position. The core functions and user data are shared by the whole chain, so they
 * must suit each block still in it.
 */
#include "base/allocator/StackAllocator.h"

#include <cstdlib>
#include <cstring>

namespace Vey::Allocator {

namespace {

void* defaultCoreAlloc(uint64_t requested, uint64_t* actual, void*) {
    void* block = std::malloc(requested);
    if (block != nullptr && actual != nullptr) {
        *actual = requested;
    }
    return block;
}

void defaultCoreFree(void* block, void*) {
    std::free(block);
}

// Sizes beyond this are refused rather than wrapped by the rounding and the reserve.
constexpr uint64_t kLargestRequest = uint64_t(1) << 48;

inline uint64_t roundUp8(uint64_t size) {
    return (size + 7) & ~uint64_t(7);
}

} // namespace

StackAllocator::~StackAllocator() {
    Reset();
}

unsigned char* StackAllocator::UsableStart(BlockHeader* block) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(block) + kBlockHeader;
    return reinterpret_cast<unsigned char*>((start + 7) & ~uintptr_t(7));
}

uintptr_t StackAllocator::Init(void* firstBlock, uint64_t firstBlockSize, CoreAllocFunction coreAlloc,
                               CoreFreeFunction coreFree, void* userData, ErrorFunction error,
                               uint64_t option) {
    // Call this before the allocator has a block: the functions set here are also the ones that
    // will later free what is already in the chain.
    mFirstBlockSize = kDefaultFirstBlockSize;
    mCoreAlloc = defaultCoreAlloc;
    mCoreFree = defaultCoreFree;
    if (firstBlockSize == kNoFirstBlock) {
        // Later blocks still come from the caller's functions.
        if (coreAlloc != nullptr) {
            mCoreAlloc = coreAlloc;
        }
        if (coreFree != nullptr) {
            mCoreFree = coreFree;
        }
        mUserData = userData;
        mError = error;
        mOption = option;
        return 0;
    }
    return AddCoreBlock(firstBlock, firstBlockSize, coreAlloc, coreFree, userData, error, option);
}

uintptr_t StackAllocator::AddCoreBlock(void* block, uint64_t size, CoreAllocFunction coreAlloc,
                                       CoreFreeFunction coreFree, void* userData, ErrorFunction error,
                                       uint64_t option) {
    if (mNewest != nullptr) {
        return static_cast<uintptr_t>(size);
    }
    if (coreAlloc != nullptr) {
        mCoreAlloc = coreAlloc;
    }
    if (coreFree != nullptr) {
        mCoreFree = coreFree;
    }
    // Replaces both functions even if just one is missing, so a block never goes from one
    // allocator's alloc to another's free.
    if (mCoreAlloc == nullptr || mCoreFree == nullptr) {
        mCoreAlloc = defaultCoreAlloc;
        mCoreFree = defaultCoreFree;
    }
    if (mFirstBlockSize == 0) {
        mFirstBlockSize = kDefaultFirstBlockSize;
    }
    if (error != nullptr) {
        mError = error;
    }
    if (option != 0) {
        mOption = option;
    }
    mUserData = userData;
    if (size == 0) {
        size = mFirstBlockSize;
    } else if (size < kMinimumBlockSize) {
        // The raised size counts for a caller's block too, so such a block must really hold 24
        // bytes: 16 for the header and 8 to hand out.
        size = kMinimumBlockSize;
    }
    // Starts as the requested size, so the end is still right if the core function leaves `actual`
    // unwritten.
    uint64_t actual = size;
    if (block == nullptr) {
        if (size > kLargestRequest) {
            return 0;
        }
        block = mCoreAlloc(size, &actual, mUserData);
        if (block == nullptr) {
            return 0;
        }
        mForeignBlock = nullptr;
    } else {
        mForeignBlock = static_cast<BlockHeader*>(block);
    }
    auto* header = static_cast<BlockHeader*>(block);
    header->previous = nullptr;
    header->end = static_cast<unsigned char*>(block) + actual;
    mNewest = header;
    mEnd = header->end;
    mObjectStart = mObjectEnd = UsableStart(header);
    return reinterpret_cast<uintptr_t>(mObjectEnd);
}

bool StackAllocator::AddBlock(uint64_t size) {
    const uint64_t inProgress = static_cast<uint64_t>(mObjectEnd - mObjectStart);
    // The extra 4104 bytes cover the block header and the reserve, so Malloc need not check the
    // room again after a successful call. A size of 104 gives 4208 and is raised to 8192; a size
    // of 8000 gives 12104.
    uint64_t request = size + inProgress + inProgress / 4 + kGrowExtra;
    if (request < kGrowMinimum) {
        request = kGrowMinimum;
    }
    if (mCoreAlloc == nullptr || mCoreFree == nullptr) {
        mCoreAlloc = defaultCoreAlloc;
        mCoreFree = defaultCoreFree;
    }
    uint64_t actual = request;
    void* block = mCoreAlloc(request, &actual, mUserData);
    // The chain and the top are still untouched here, so a failed call leaves earlier allocations
    // usable.
    if (block == nullptr) {
        return false;
    }
    auto* header = static_cast<BlockHeader*>(block);
    header->previous = mNewest;
    header->end = static_cast<unsigned char*>(block) + actual;
    unsigned char* start = UsableStart(header);
    if (inProgress != 0) {
        std::memcpy(start, mObjectStart, inProgress);
    }
    mNewest = header;
    mEnd = header->end;
    mObjectStart = start;
    mObjectEnd = start + inProgress;
    return true;
}

void* StackAllocator::Malloc(uint64_t size, bool checkRoom) {
    if (size > kLargestRequest) {
        return nullptr;
    }
    size = roundUp8(size);
    if (checkRoom && (mNewest == nullptr || static_cast<uint64_t>(mEnd - mObjectEnd) < size + kReserve)) {
        if (!AddBlock(size)) {
            return nullptr;
        }
    }
    unsigned char* top = mObjectEnd;
    // A size of 0 leaves the top where it is, so the next allocation from the same block returns
    // the same address.
    mObjectEnd += size;
    mObjectStart = mObjectEnd;
    return top;
}

void StackAllocator::FreeTo(void* position) {
    auto* target = static_cast<unsigned char*>(position);
    while (mNewest != nullptr) {
        BlockHeader* block = mNewest;
        // The end itself counts as inside, since the top stands there when a block is exactly
        // full. A position found in no block, like null, lets the loop release the whole chain.
        if (target != nullptr && target >= UsableStart(block) && target <= block->end) {
            mEnd = block->end;
            mObjectStart = mObjectEnd = target;
            return;
        }
        // Read the link before the block is freed, because the header lies inside the block.
        mNewest = block->previous;
        if (block == mForeignBlock) {
            mForeignBlock = nullptr;
        } else {
            mCoreFree(block, mUserData);
        }
    }
    mEnd = nullptr;
    mObjectStart = mObjectEnd = nullptr;
}

} // namespace Vey::Allocator
