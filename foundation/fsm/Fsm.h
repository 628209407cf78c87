#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vyx::foundation {

// Table-driven state machine, declared by its host at construction and driven from one thread:
// update() runs the current state's update actions, processEvents() handles queued events. At
// most kCapacity events wait at once; their payloads live in a small pool owned by the machine.
class Fsm {
public:
    enum Kind : int32_t { KindNone = 0, KindAction = 1, KindGuard = 2, KindState = 3 };

    // Returned by every add call. Index is 1-based; 0 names nothing. A guard handle with a negated
    // index stands for "that guard returns false".
    struct Handle {
        Fsm* machine = nullptr;
        int32_t index = 0;
        int32_t kind = KindNone;

        Handle negated() const { return Handle{machine, -index, kind}; }
        explicit operator bool() const { return index != 0; }
    };

    using ActionFn = void (*)(void* host, void* payload);
    using GuardFn = std::function<bool(void* host, void* payload)>;
    using DestroyFn = void (*)(void* payload);

    static constexpr size_t kCapacity = 8;

    Fsm();
    // Leaves the current state without exit actions; destroys queued payloads; frees the pool.
    ~Fsm();
    Fsm(const Fsm&) = delete;
    Fsm& operator=(const Fsm&) = delete;

    void setHost(void* host) { mHost = host; }
    void setName(std::string name) { mName = std::move(name); }

    // An event without data is registered with size 1 and alignment 1. Re-registering an id
    // replaces its record.
    void registerEvent(uint32_t typeId, size_t size, size_t alignment, DestroyFn destroy,
                       std::string fullName, std::string shortName);
    Handle addState(std::string name);
    Handle addAction(std::string name, uint32_t eventType, ActionFn function);
    Handle addGuard(std::string name, uint32_t eventType, GuardFn guard);
    void setInitialState(Handle state);
    // Keep only actions bound to no event type; others are dropped.
    void setEntryActions(Handle state, const std::vector<Handle>& actions);
    void setUpdateActions(Handle state, const std::vector<Handle>& actions);
    void setExitActions(Handle state, const std::vector<Handle>& actions);
    // `guard` may be empty (Handle{}), a guard, or a negated guard. A target equal to the source
    // stays in the state without leaving it.
    void addTransition(Handle fromState, uint32_t eventType, Handle guard, const std::vector<Handle>& actions,
                       Handle toState);

    // Enters the initial state, running its entry actions.
    void start();
    // Memory for the payload of a new queued event, for the caller to construct the payload in;
    // null when kCapacity events are pending or the type was never registered.
    void* postEvent(uint32_t typeId);
    void update();
    // Handles up to n of the events queued before the call, in posting order.
    size_t processEvents(size_t n);
    // Handles one event at once; the payload stays the caller's.
    void dispatchEvent(uint32_t typeId, void* payload);
    void clearEvents();

    const std::string& name() const { return mName; }
    bool isRunning() const { return mCurrentState != 0; }
    int32_t currentState() const { return mCurrentState; }
    // "" when there is no current state.
    const std::string& currentStateName() const;
    size_t pendingEvents() const { return mQueue.size(); }

private:
    struct EventType {
        uint32_t typeId = 0;
        size_t size = 0;
        size_t alignment = 0;
        DestroyFn destroy = nullptr;
        std::string fullName;
        std::string shortName;
    };
    struct Action {
        std::string name;
        ActionFn function = nullptr;
        uint32_t eventType = 0;
    };
    struct Guard {
        std::string name;
        GuardFn function;
        uint32_t eventType = 0;
    };
    struct Transition {
        std::vector<int32_t> actions;
        int32_t guard = 0;
        uint32_t eventType = 0;
        int32_t target = 0;
    };
    struct State {
        std::string name;
        std::unordered_map<uint32_t, std::vector<Transition>> transitions;
        std::vector<int32_t> entryActions;
        std::vector<int32_t> updateActions;
        std::vector<int32_t> exitActions;
    };
    struct Block {
        void* memory = nullptr;
        size_t size = 0;
        size_t alignment = 0;
        bool stale = false; // allocated for smaller payloads; freed when its event is done
    };
    struct Pending {
        uint32_t typeId;
        size_t slot;
    };

    State* stateAt(Handle handle);
    bool isAction(Handle handle) const;
    std::vector<int32_t> eventlessActions(const std::vector<Handle>& actions) const;
    void runActions(const std::vector<int32_t>& actions, void* payload);
    bool guardPasses(int32_t guard, void* payload);
    void changeState(int32_t state);
    void finishEvent(const Pending& event);
    void releaseFreeBlocks();
    void freeBlock(Block& block);

    void* mHost = nullptr;
    std::string mName;
    std::unordered_map<uint32_t, EventType> mEventTypes;
    size_t mMaxPayloadSize = 1;
    size_t mMaxPayloadAlignment = 1;
    std::vector<Action> mActions;
    std::vector<Guard> mGuards;
    std::vector<State> mStates;
    int32_t mInitialState = 0;
    std::vector<Pending> mQueue;
    Block mPool[kCapacity];
    std::vector<size_t> mFreeSlots;
    int32_t mCurrentState = 0;
};

// A timer polled from a host's update action, on the host's thread.
struct PeriodicTimer {
    int64_t deadline = 0;  // steady-clock nanoseconds of the next firing
    int64_t periodMs = -1; // negative: stopped
    std::function<void()> callback;
    std::function<void()> pendingCallback; // replaces callback at the next firing

    void arm(int64_t periodMilliseconds, std::function<void()> newCallback);
    void stop() { periodMs = -1; }
    void poll();
    // poll() with the steady-clock time given; late firings are not made up.
    void pollAt(int64_t nowNs);

    static int64_t steadyNowNs();
};

} // namespace vyx::foundation
