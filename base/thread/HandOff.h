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
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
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

// For its lifetime, the memory accesses of this thread are not checked: for a call that our code
// only passes on for a library the checker cannot see into (an interposer), whose buffers that
// library orders itself.
class ForeignAccesses {
public:
    ForeignAccesses() {
#if defined(VEY_HAVE_TSAN)
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    }
    ~ForeignAccesses() {
#if defined(VEY_HAVE_TSAN)
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    }
    ForeignAccesses(const ForeignAccesses&) = delete;
    ForeignAccesses& operator=(const ForeignAccesses&) = delete;
};

} // namespace Vey::Thread
