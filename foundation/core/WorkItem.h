#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace vyx::foundation {

// One queued unit of work: a callable taking nothing and returning nothing. Move-only, so the
// callable may hold move-only captures; small callables are stored inline.
class WorkItem {
public:
    WorkItem() noexcept = default;

    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, WorkItem> && std::is_invocable_v<D&>>>
    WorkItem(F&& callable) { // NOLINT: implicit so that post([] { ... }) reads naturally
        if constexpr (kFitsInline<D>) {
            ::new (static_cast<void*>(mStorage)) D(std::forward<F>(callable));
            mOps = &kInlineOps<D>;
        } else {
            D* heap = new D(std::forward<F>(callable));
            std::memcpy(mStorage, &heap, sizeof(heap));
            mOps = &kHeapOps<D>;
        }
    }

    WorkItem(WorkItem&& other) noexcept { moveFrom(other); }
    WorkItem& operator=(WorkItem&& other) noexcept {
        if (this != &other) {
            reset();
            moveFrom(other);
        }
        return *this;
    }
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;
    ~WorkItem() { reset(); }

    // True while the item holds a callable.
    explicit operator bool() const noexcept { return mOps != nullptr; }

    // Runs the callable, then destroys it. Any exception is caught and logged; an item without a
    // callable is logged the same way.
    void execute() noexcept;

    void reset() noexcept {
        if (mOps != nullptr) {
            if (mOps->destroy != nullptr) {
                mOps->destroy(mStorage);
            }
            mOps = nullptr;
        }
    }

private:
    struct Ops {
        void (*invoke)(void* storage);
        void (*relocate)(void* to, void* from) noexcept; // null: a plain byte copy will do
        void (*destroy)(void* storage) noexcept;         // null: nothing to destroy
    };

    static constexpr size_t kInlineSize = 24;

    template <typename D>
    static constexpr bool
        kFitsInline = sizeof(D) <= kInlineSize &&
                      alignof(D) <= alignof(void*) && std::is_nothrow_move_constructible_v<D>;

    template <typename D>
    static constexpr Ops kInlineOps = {
        [](void* s) { (*std::launder(static_cast<D*>(s)))(); },
        std::is_trivially_copyable_v<D> ? nullptr
                                        : +[](void* to, void* from) noexcept {
                                              D* src = std::launder(static_cast<D*>(from));
                                              ::new (to) D(std::move(*src));
                                              src->~D();
                                          },
        std::is_trivially_destructible_v<D> ? nullptr : +[](void* s) noexcept { std::launder(static_cast<D*>(s))->~D(); },
    };

    template <typename D>
    static D* heapObject(void* s) noexcept {
        D* p;
        std::memcpy(&p, s, sizeof(p));
        return p;
    }

    template <typename D>
    static constexpr Ops kHeapOps = {
        [](void* s) { (*heapObject<D>(s))(); },
        nullptr,
        [](void* s) noexcept { delete heapObject<D>(s); },
    };

    void moveFrom(WorkItem& other) noexcept {
        mOps = other.mOps;
        if (mOps != nullptr) {
            if (mOps->relocate != nullptr) {
                mOps->relocate(mStorage, other.mStorage);
            } else {
                std::memcpy(mStorage, other.mStorage, kInlineSize);
            }
            other.mOps = nullptr;
        }
    }

    alignas(void*) unsigned char mStorage[kInlineSize];
    const Ops* mOps = nullptr;
};

} // namespace vyx::foundation
