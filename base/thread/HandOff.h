#pragma once

// Hand-offs through libraries that ThreadSanitizer cannot see into (Debian's Qt and gRPC are not
// instrumented): the sender marks the object it hands over, the receiver marks taking it, so the
// order those libraries guarantee becomes visible to the checker. Empty in every other build.

#if defined(__SANITIZE_THREAD__)
#define VEY_HAVE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEY_HAVE_TSAN 1
#endif
#endif

#if defined(VEY_HAVE_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace Vey::Thread {

// Everything written before this call is visible to the thread that calls TakeOver(object).
inline void HandOver([[maybe_unused]] const void* object) {
#if defined(VEY_HAVE_TSAN)
    __tsan_release(const_cast<void*>(object));
#endif
}

inline void TakeOver([[maybe_unused]] const void* object) {
#if defined(VEY_HAVE_TSAN)
    __tsan_acquire(const_cast<void*>(object));
#endif
}

} // namespace Vey::Thread
