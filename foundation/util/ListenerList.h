#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/thread/ThreadAnnotations.h"

namespace vyx::foundation {

namespace detail {
// Listener ids are unique across every list of the process; the first one is 1.
int32_t nextListenerId();
} // namespace detail

// Listeners are called outside the list's mutex, on a copy of the entries, so a listener
// may add or remove listeners (itself included) while it runs.
template <typename Signature>
class ListenerList {
public:
    using Listener = std::function<Signature>;

    int32_t addListener(Listener listener) {
        const int32_t id = detail::nextListenerId();
        Vey::Thread::LockGuard lock(mMutex);
        mEntries.push_back(Entry{std::move(listener), id});
        return id;
    }

    // False when no listener has this id.
    bool removeListener(int32_t id) {
        Vey::Thread::LockGuard lock(mMutex);
        for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
            if (it->id == id) {
                mEntries.erase(it);
                return true;
            }
        }
        return false;
    }

    template <typename... Args>
    void notifyListeners(Args&&... args) const {
        std::vector<Entry> copy;
        {
            Vey::Thread::LockGuard lock(mMutex);
            copy = mEntries;
        }
        for (const Entry& entry : copy) {
            if (entry.listener) {
                entry.listener(args...);
            }
        }
    }

    size_t size() const {
        Vey::Thread::LockGuard lock(mMutex);
        return mEntries.size();
    }

private:
    struct Entry {
        Listener listener;
        int32_t id;
    };
    mutable Vey::Thread::StdMutex mMutex;
    std::vector<Entry> mEntries VEY_GUARDED_BY(mMutex);
};

} // namespace vyx::foundation
