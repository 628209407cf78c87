#pragma once

#include "base/allocator/ICoreAllocator.h"

namespace VeyIO {

// The I/O library's allocator: the process default, cached on first use and never refreshed.
// Null while no default has been published; callers treat that as an allocation failure.
Vey::Allocator::ICoreAllocator* GetAllocator();

namespace detail {
// Forgets the cached pointer so that tests can observe the library before a default exists.
void ResetAllocatorCacheForTest();
} // namespace detail

} // namespace VeyIO
