/*
 * Draws ids from one atomic counter; relaxed order suffices because only uniqueness matters.
 */
#include "foundation/util/ListenerList.h"

namespace vyx::foundation::detail {

int32_t nextListenerId() {
    static std::atomic<int32_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace vyx::foundation::detail
