/*
 * Runs a state machine from tables and keeps queued payloads in a small pool of reusable memory
 * blocks. The host fills the tables, links states with transitions and calls start(). postEvent()
 * then hands out a block and queues it, processEvents() passes the payloads in order to
 * dispatchEvent(), and finishEvent() destroys each payload and recycles its block. Table entries
 * are named by 1-based index, so 0 can stand for no guard, no target or no current state. The
 * timer at the end is independent of the machine and fires only when polled.
 */
#include "foundation/fsm/Fsm.h"

#include <chrono>
#include <limits>
#include <new>

namespace vyx::foundation {

namespace {

// Rounds up to a power of two, as aligned operator new requires, and stops at 4096: 24 gives 32,
// while 0 and 1 give 1.
size_t roundAlignment(size_t alignment) {
    size_t a = 1;
    while (a < alignment && a < 4096) {
        a <<= 1;
    }
    return a;
}

const std::string kNoState;

} // namespace

Fsm::Fsm() = default;

// With the state at 0, an event dispatched by a payload's destroy routine does nothing. Events go
// before the blocks because their payloads live in them.
Fsm::~Fsm() {
    mCurrentState = 0;
    clearEvents();
    for (Block& block : mPool) {
        freeBlock(block);
    }
}

void Fsm::registerEvent(uint32_t typeId, size_t size, size_t alignment, DestroyFn destroy,
                        std::string fullName, std::string shortName) {
    alignment = roundAlignment(alignment);
    mEventTypes[typeId] =
        EventType{typeId, size, alignment, destroy, std::move(fullName), std::move(shortName)};
    // The maxima never shrink, even when an id is registered again with a smaller size, so one
    // block size serves all registered types.
    mMaxPayloadSize = std::max(mMaxPayloadSize, size);
    mMaxPayloadAlignment = std::max(mMaxPayloadAlignment, alignment);
    releaseFreeBlocks();
}

Fsm::Handle Fsm::addState(std::string name) {
    State state;
    state.name = std::move(name);
    mStates.push_back(std::move(state));
    return Handle{this, static_cast<int32_t>(mStates.size()), KindState};
}

Fsm::Handle Fsm::addAction(std::string name, uint32_t eventType, ActionFn function) {
    mActions.push_back(Action{std::move(name), function, eventType});
    return Handle{this, static_cast<int32_t>(mActions.size()), KindAction};
}

Fsm::Handle Fsm::addGuard(std::string name, uint32_t eventType, GuardFn guard) {
    mGuards.push_back(Guard{std::move(name), std::move(guard), eventType});
    return Handle{this, static_cast<int32_t>(mGuards.size()), KindGuard};
}

// The pointer is valid only until addState() grows mStates, so callers use it at once and do not
// keep it.
Fsm::State* Fsm::stateAt(Handle handle) {
    if (handle.machine != this || handle.kind != KindState || handle.index < 1 ||
        static_cast<size_t>(handle.index) > mStates.size()) {
        return nullptr;
    }
    return &mStates[static_cast<size_t>(handle.index - 1)];
}

bool Fsm::isAction(Handle handle) const {
    return handle.machine == this && handle.kind == KindAction && handle.index >= 1 &&
           static_cast<size_t>(handle.index) <= mActions.size();
}

void Fsm::setInitialState(Handle state) {
    mInitialState = stateAt(state) != nullptr ? state.index : 0;
}

// State actions run with a null payload, so an action bound to an event type must not get into
// their lists.
std::vector<int32_t> Fsm::eventlessActions(const std::vector<Handle>& actions) const {
    std::vector<int32_t> kept;
    for (const Handle& h : actions) {
        if (isAction(h) && mActions[static_cast<size_t>(h.index - 1)].eventType == 0) {
            kept.push_back(h.index);
        }
    }
    return kept;
}

void Fsm::setEntryActions(Handle state, const std::vector<Handle>& actions) {
    if (State* s = stateAt(state)) {
        s->entryActions = eventlessActions(actions);
    }
}

void Fsm::setUpdateActions(Handle state, const std::vector<Handle>& actions) {
    if (State* s = stateAt(state)) {
        s->updateActions = eventlessActions(actions);
    }
}

void Fsm::setExitActions(Handle state, const std::vector<Handle>& actions) {
    if (State* s = stateAt(state)) {
        s->exitActions = eventlessActions(actions);
    }
}

void Fsm::addTransition(Handle fromState, uint32_t eventType, Handle guard,
                        const std::vector<Handle>& actions, Handle toState) {
    State* from = stateAt(fromState);
    if (from == nullptr) {
        return;
    }
    Transition t;
    for (const Handle& h : actions) {
        if (isAction(h)) {
            t.actions.push_back(h.index);
        }
    }
    // A handle that is not a guard of this machine makes a transition that is never taken.
    const bool isGuard = guard.index == 0 || (guard.kind == KindGuard && guard.machine == this);
    // The largest index lies beyond the guard table, so guardPasses() rejects it. A negated guard
    // keeps its minus sign here.
    t.guard = isGuard ? guard.index : std::numeric_limits<int32_t>::max();
    t.eventType = eventType;
    // Target 0 makes dispatchEvent() run the actions and skip changeState(), so no exit or entry
    // actions run. An empty target handle has index 0 and does the same.
    t.target = toState.index == fromState.index ? 0 : toState.index;
    from->transitions[eventType].push_back(std::move(t));
}

void Fsm::start() {
    mQueue.reserve(kCapacity);
    mFreeSlots.reserve(kCapacity);
    changeState(mInitialState);
}

// The event is queued before its payload exists, so the caller must construct the payload before
// events are next processed or cleared: finishEvent() will run the destroy routine on this memory.
void* Fsm::postEvent(uint32_t typeId) {
    if (mEventTypes.find(typeId) == mEventTypes.end()) {
        return nullptr; // no destroy routine would exist for it
    }
    // Blocks are allocated one at a time, only when no idle one is left. If all slots already have
    // memory and none is idle, the list stays empty and the post fails.
    if (mFreeSlots.empty()) {
        for (size_t slot = 0; slot < kCapacity; ++slot) {
            Block& block = mPool[slot];
            if (block.memory == nullptr) {
                block.memory = ::operator new(mMaxPayloadSize, std::align_val_t(mMaxPayloadAlignment));
                block.size = mMaxPayloadSize;
                block.alignment = mMaxPayloadAlignment;
                block.stale = false;
                mFreeSlots.push_back(slot);
                break;
            }
        }
    }
    if (mFreeSlots.empty()) {
        return nullptr;
    }
    const size_t slot = mFreeSlots.back();
    mFreeSlots.pop_back();
    mQueue.push_back(Pending{typeId, slot});
    return mPool[slot].memory;
}

void Fsm::update() {
    if (mCurrentState == 0) {
        return;
    }
    // Copied: an action may change state while the list runs.
    const std::vector<int32_t> actions = mStates[static_cast<size_t>(mCurrentState - 1)].updateActions;
    runActions(actions, nullptr);
}

size_t Fsm::processEvents(size_t n) {
    // Fixed before the loop, so events posted by a handler wait for the next call and a handler
    // that keeps posting cannot hold the loop forever.
    const size_t k = std::min(n, mQueue.size());
    size_t done = 0;
    try {
        for (; done < k; ++done) {
            // Copied because a handler may post an event, and the growing queue may then move its
            // storage.
            const Pending event = mQueue[done];
            try {
                dispatchEvent(event.typeId, mPool[event.slot].memory);
            } catch (...) {
                finishEvent(event);
                throw;
            }
            finishEvent(event);
        }
    } catch (...) {
        // Actions and guards may throw; the events handled so far, the failing one included,
        // still leave the queue with their payloads destroyed.
        mQueue.erase(mQueue.begin(), mQueue.begin() + static_cast<std::ptrdiff_t>(done + 1));
        // done is still the index of the failing event, hence the done + 1 above: a throw in the
        // second of five events removes two and leaves three.
        throw;
    }
    mQueue.erase(mQueue.begin(), mQueue.begin() + static_cast<std::ptrdiff_t>(k));
    return k;
}

void Fsm::finishEvent(const Pending& event) {
    const auto type = mEventTypes.find(event.typeId);
    Block& block = mPool[event.slot];
    if (type != mEventTypes.end() && type->second.destroy != nullptr) {
        type->second.destroy(block.memory);
    }
    // A stale block is too small for some registered type. Freeing it empties the slot, and
    // postEvent() can later fill it at the current size.
    if (block.stale) {
        freeBlock(block);
    } else {
        mFreeSlots.push_back(event.slot);
    }
}

bool Fsm::guardPasses(int32_t guard, void* payload) {
    if (guard == 0) {
        return true;
    }
    // Widened to 64 bits before negating, since the lowest 32-bit value has no positive
    // counterpart. Guard -2 calls the second guard and inverts its answer.
    const size_t index = static_cast<size_t>(guard > 0 ? int64_t{guard} : -int64_t{guard});
    if (index > mGuards.size() || !mGuards[index - 1].function) {
        return false; // names no usable guard: never taken
    }
    const bool result = mGuards[index - 1].function(mHost, payload);
    return guard > 0 ? result : !result;
}

void Fsm::dispatchEvent(uint32_t typeId, void* payload) {
    if (mCurrentState == 0) {
        return;
    }
    State& state = mStates[static_cast<size_t>(mCurrentState - 1)];
    const auto it = state.transitions.find(typeId);
    if (it == state.transitions.end()) {
        return;
    }
    // Transitions are tried in the order they were added, and the first whose guard passes ends
    // the search, so an unguarded one hides those after it.
    for (const Transition& t : it->second) {
        if (!guardPasses(t.guard, payload)) {
            continue;
        }
        // Copied because an action that adds states or transitions through the host could move the
        // storage behind t.
        const std::vector<int32_t> actions = t.actions;
        const int32_t target = t.target;
        runActions(actions, payload);
        if (target != 0) {
            changeState(target);
        }
        return;
    }
}

// Indexes need no range check: the lists hold only those that isAction() accepted, and mActions
// never shrinks.
void Fsm::runActions(const std::vector<int32_t>& actions, void* payload) {
    for (const int32_t index : actions) {
        const Action& action = mActions[static_cast<size_t>(index - 1)];
        if (action.function != nullptr) {
            action.function(mHost, payload);
        }
    }
}

// Exit actions run while the old state is still current, entry actions once the new one is. An
// index that names no state stops the machine after the exit actions.
void Fsm::changeState(int32_t state) {
    if (state == mCurrentState) {
        return;
    }
    if (mCurrentState != 0) {
        const std::vector<int32_t> exits = mStates[static_cast<size_t>(mCurrentState - 1)].exitActions;
        runActions(exits, nullptr);
    }
    mCurrentState = state;
    if (state < 1 || static_cast<size_t>(state) > mStates.size()) {
        mCurrentState = 0;
        return;
    }
    const std::vector<int32_t> entries = mStates[static_cast<size_t>(state - 1)].entryActions;
    runActions(entries, nullptr);
}

void Fsm::clearEvents() {
    // The queue is emptied before any payload is destroyed, so a destroy routine that posts an
    // event cannot disturb this loop.
    const std::vector<Pending> queued = mQueue;
    mQueue.clear();
    for (const Pending& event : queued) {
        finishEvent(event);
    }
}

void Fsm::releaseFreeBlocks() {
    // Blocks holding queued payloads cannot go now: they are freed when their event is done.
    for (const size_t slot : mFreeSlots) {
        freeBlock(mPool[slot]);
    }
    // With no idle slots listed, the next postEvent() has to allocate, and does so with the new
    // maxima.
    mFreeSlots.clear();
    for (Block& block : mPool) {
        if (block.memory != nullptr &&
            (block.size < mMaxPayloadSize || block.alignment < mMaxPayloadAlignment)) {
            block.stale = true;
        }
    }
}

void Fsm::freeBlock(Block& block) {
    if (block.memory != nullptr) {
        ::operator delete(block.memory, std::align_val_t(block.alignment));
    }
    // Resetting the record makes memory null, which marks the slot as open for postEvent(). The
    // delete above needs the alignment used for the allocation.
    block = Block{};
}

const std::string& Fsm::currentStateName() const {
    return mCurrentState != 0 ? mStates[static_cast<size_t>(mCurrentState - 1)].name : kNoState;
}

int64_t PeriodicTimer::steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The new callback waits in pendingCallback, so a running callback can re-arm its own timer
// without destroying itself. An empty one leaves the old callback in place and changes only the
// timing.
void PeriodicTimer::arm(int64_t periodMilliseconds, std::function<void()> newCallback) {
    pendingCallback = std::move(newCallback);
    periodMs = periodMilliseconds;
    deadline = steadyNowNs() + periodMs * 1'000'000;
}

void PeriodicTimer::poll() {
    if (periodMs < 0) {
        return;
    }
    pollAt(steadyNowNs());
}

void PeriodicTimer::pollAt(int64_t nowNs) {
    if (periodMs < 0 || nowNs < deadline) {
        return;
    }
    if (pendingCallback) {
        callback = std::move(pendingCallback);
        // A moved-from std::function has an unspecified value, so it is cleared explicitly.
        pendingCallback = nullptr;
    }
    if (!callback) {
        throw std::bad_function_call();
    }
    callback();
    // Counted from the time of this poll: with a 100 ms period, a firing due at 1000 ms but polled
    // at 1250 ms is next due at 1350 ms. If the callback throws, the deadline stays and the next
    // poll fires again.
    deadline = nowNs + periodMs * 1'000'000;
}

} // namespace vyx::foundation
