#include "foundation/core/WorkItem.h"

#include "foundation/logging/Log.h"

namespace vyx::foundation {

// Half a cache line: queues move items around under their locks.
static_assert(sizeof(WorkItem) == 32);

void WorkItem::execute() noexcept {
    try {
        if (mOps == nullptr) {
            throw std::bad_function_call();
        }
        mOps->invoke(mStorage);
    } catch (...) {
        try {
            VYX_LOG_ERROR("Uncaught exception while executing work item");
        } catch (...) {
            // Logging itself failed (out of memory); the consumer still goes on.
        }
    }
    reset();
}

} // namespace vyx::foundation
