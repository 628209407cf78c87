#pragma once

#include <cstdint>

#include <grpcpp/completion_queue.h>

#include "base/thread/HandOff.h"

namespace vyx::services::ipc {

namespace detail {
// A tag's low bit may mark a second tag of the same object (pointer-aligned, so the bit is free).
inline void* taggedObject(void* tag) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(tag) & ~uintptr_t{1});
}
} // namespace detail

// The tag for an operation about to start: everything written to its object before is handed over
// to the thread that takes the tag from the queue with nextEvent (gRPC orders it, out of the thread
// checker's sight).
inline void* handOverTag(void* tag) {
    Vey::Thread::HandOver(detail::taggedObject(tag));
    return tag;
}

// Waits for the queue's next event and takes over the object of its tag. Before it returns, gRPC
// finishes the operation on this thread in its own code compiled into ours, over call state that
// its threads filled under locks the checker cannot see: those accesses are gRPC's and are not
// checked.
[[nodiscard]] inline bool nextEvent(grpc::CompletionQueue& queue, void** tag, bool* ok) {
    bool got = false;
    {
        const Vey::Thread::ForeignAccesses foreign;
        got = queue.Next(tag, ok);
    }
    if (got) {
        Vey::Thread::TakeOver(detail::taggedObject(*tag));
    }
    return got;
}

} // namespace vyx::services::ipc
