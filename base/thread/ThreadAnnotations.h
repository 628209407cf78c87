#pragma once

// Clang thread-safety annotations and the lock types that carry them. Every class that owns a lock
// declares which members the lock guards; a Clang build with -Wthread-safety checks the rules.
// Other compilers see empty macros.

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VEY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEY_THREAD_ANNOTATION(x)
#endif

#define VEY_CAPABILITY(x) VEY_THREAD_ANNOTATION(capability(x))
#define VEY_SCOPED_CAPABILITY VEY_THREAD_ANNOTATION(scoped_lockable)
#define VEY_GUARDED_BY(x) VEY_THREAD_ANNOTATION(guarded_by(x))
#define VEY_PT_GUARDED_BY(x) VEY_THREAD_ANNOTATION(pt_guarded_by(x))
#define VEY_ACQUIRED_BEFORE(...) VEY_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VEY_ACQUIRED_AFTER(...) VEY_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VEY_REQUIRES(...) VEY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VEY_REQUIRES_SHARED(...) VEY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VEY_ACQUIRE(...) VEY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VEY_ACQUIRE_SHARED(...) VEY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VEY_RELEASE(...) VEY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VEY_RELEASE_SHARED(...) VEY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VEY_TRY_ACQUIRE(...) VEY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VEY_EXCLUDES(...) VEY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VEY_ASSERT_CAPABILITY(x) VEY_THREAD_ANNOTATION(assert_capability(x))
#define VEY_RETURN_CAPABILITY(x) VEY_THREAD_ANNOTATION(lock_returned(x))
#define VEY_NO_THREAD_SAFETY_ANALYSIS VEY_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Vey::Thread {

// A plain (non-recursive) mutex the analysis knows about. Use it instead of std::mutex in any class
// that owns a lock.
class VEY_CAPABILITY("mutex") StdMutex {
public:
    StdMutex() = default;
    StdMutex(const StdMutex&) = delete;
    StdMutex& operator=(const StdMutex&) = delete;

    void lock() VEY_ACQUIRE() { mMutex.lock(); }
    void unlock() VEY_RELEASE() { mMutex.unlock(); }
    bool try_lock() VEY_TRY_ACQUIRE(true) { return mMutex.try_lock(); }

    // For the condition-variable waits of UniqueLock only.
    std::mutex& native() { return mMutex; }

private:
    std::mutex mMutex;
};

// A readers-writer lock the analysis knows about.
class VEY_CAPABILITY("shared mutex") StdSharedMutex {
public:
    StdSharedMutex() = default;
    StdSharedMutex(const StdSharedMutex&) = delete;
    StdSharedMutex& operator=(const StdSharedMutex&) = delete;

    void lock() VEY_ACQUIRE() { mMutex.lock(); }
    void unlock() VEY_RELEASE() { mMutex.unlock(); }
    void lock_shared() VEY_ACQUIRE_SHARED() { mMutex.lock_shared(); }
    void unlock_shared() VEY_RELEASE_SHARED() { mMutex.unlock_shared(); }

private:
    std::shared_mutex mMutex;
};

// Holds a StdSharedMutex exclusively for the lifetime of the scope.
class VEY_SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(StdSharedMutex& mutex) VEY_ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
    ~WriterLock() VEY_RELEASE() { mMutex.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    StdSharedMutex& mMutex;
};

// Holds a StdSharedMutex shared for the lifetime of the scope.
class VEY_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(StdSharedMutex& mutex) VEY_ACQUIRE_SHARED(mutex) : mMutex(mutex) {
        mMutex.lock_shared();
    }
    ~ReaderLock() VEY_RELEASE() { mMutex.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    StdSharedMutex& mMutex;
};

// Holds a StdMutex for the lifetime of the scope.
class VEY_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(StdMutex& mutex) VEY_ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
    ~LockGuard() VEY_RELEASE() { mMutex.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    StdMutex& mMutex;
};

// A scoped lock that can be released early and waited on with a std::condition_variable.
class VEY_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(StdMutex& mutex) VEY_ACQUIRE(mutex) : mLock(mutex.native()) {}
    ~UniqueLock() VEY_RELEASE() = default;
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() VEY_ACQUIRE() { mLock.lock(); }
    void unlock() VEY_RELEASE() { mLock.unlock(); }

    // The lock is held again when these return.
    void wait(std::condition_variable& cv) { cv.wait(mLock); }
    template <class Predicate>
    void wait(std::condition_variable& cv, Predicate pred) {
        cv.wait(mLock, pred);
    }
    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& cv,
                             const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv.wait_until(mLock, deadline);
    }
    template <class Clock, class Duration, class Predicate>
    bool waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                   Predicate pred) {
        return cv.wait_until(mLock, deadline, pred);
    }
    template <class Rep, class Period, class Predicate>
    bool waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
                 Predicate pred) {
        return cv.wait_for(mLock, timeout, pred);
    }

private:
    std::unique_lock<std::mutex> mLock;
};

} // namespace Vey::Thread
