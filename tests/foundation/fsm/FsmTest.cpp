/*
 * Exercises a state machine that queues events in pooled memory, and a periodic timer polled by
 * hand. A test registers event types, adds states, actions, guards and transitions, names an
 * initial state and calls start. postEvent then hands out raw memory for a payload, and
 * processEvents later picks a transition and runs its actions. Actions and guards receive the host
 * pointer, and the tests compare the journal written through it. A counter in the host rises when
 * a payload is built and falls in its destructor, which shows whether queued payloads were
 * destroyed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/fsm/Fsm.h"

namespace {

using vyx::foundation::Fsm;
using vyx::foundation::PeriodicTimer;

constexpr uint32_t kGo = 1469129859;
constexpr uint32_t kText = 7;
constexpr uint32_t kPing = 8;

struct TextEvent {
    std::string text;
};

// The host every action and guard receives: a journal plus switches for the guards.
struct Host {
    std::vector<std::string> journal;
    bool allow = false;
    // Lets an action without captures post to the machine that is running it.
    Fsm* machine = nullptr;
    int live = 0; // payloads constructed and not yet destroyed
};

// The machine hands the pointer back untyped, so setHost must have been given a Host* for this
// cast to hold.
Host& host(void* h) {
    return *static_cast<Host*>(h);
}

// Ends the payload's lifetime without freeing its memory, which belongs to the machine's pool. It
// is registered with the event type because the machine sees payloads only as raw bytes; a type
// with nothing to destroy registers null.
template <typename T>
void destroyPayload(void* p) {
    static_cast<T*>(p)->~T();
}

std::vector<std::string> gActionNames;

// The destructor writes through owner, so the host must outlive each payload. There is no
// constructor to do the counting, so whoever builds one must raise live as well.
struct LivePayload {
    Host* owner;
    std::string text;
    ~LivePayload() { owner->live--; }
};

// The host is declared before the machine and is therefore destroyed after it. Payloads still
// queued at teardown can then lower the live counter of a host that still exists.
class FsmTest : public ::testing::Test {
protected:
    FsmTest() {
        fsm.setHost(&h);
        fsm.setName("TestFSM");
        h.machine = &fsm;
        fsm.registerEvent(kGo, 1, 1, nullptr, "vyx::EventGo", "EventGo");
        fsm.registerEvent(kText, sizeof(LivePayload), alignof(LivePayload), &destroyPayload<LivePayload>,
                          "vyx::EventText", "EventText");
        idle = fsm.addState("Idle");
        busy = fsm.addState("Busy");
        fsm.setInitialState(idle);
    }

    // An event type of 0 leaves the action unbound, which entry, exit and update lists require.
    // Any other type binds it to that event, for use in transitions.
    Fsm::Handle action(const std::string& name, uint32_t eventType = 0) {
        // Actions are plain functions: each recording action finds its name by its own index.
        gActionNames.push_back(name);
        return fsm.addAction(name, eventType, actionFor(gActionNames.size() - 1));
    }

    static Fsm::ActionFn actionFor(size_t index);

    // The event is already queued when postEvent returns, so the payload must be built before
    // events are processed or cleared; otherwise its destructor would run on raw memory. A refused
    // post builds nothing and leaves live alone. For kGo the memory stays unwritten, which is fine
    // because that type has no destroy function.
    bool post(uint32_t type, const std::string& text = "") {
        void* memory = fsm.postEvent(type);
        if (memory == nullptr) {
            return false;
        }
        if (type == kText) {
            new (memory) LivePayload{&h, text};
            h.live++;
        }
        return true;
    }

    Host h;
    Fsm fsm;
    Fsm::Handle idle, busy;
};

// State actions get a null payload and record the bare name; event actions add the text, as in
// "t1(hello)". The cast takes a non-null payload to be a LivePayload, so bind this action only to
// kText.
template <size_t I>
void recordingAction(void* hostPointer, void* payload) {
    std::string entry = gActionNames[I];
    if (payload != nullptr) {
        entry += "(" + static_cast<LivePayload*>(payload)->text + ")";
    }
    host(hostPointer).journal.push_back(entry);
}

// Turns a run-time index into a template argument through a table with one function per I, so
// index 3 gives recordingAction<3>. The table has 32 entries, which limits a test to 32 names
// between clears.
template <size_t... I>
Fsm::ActionFn pick(size_t index, std::index_sequence<I...>) {
    static constexpr Fsm::ActionFn table[] = {&recordingAction<I>...};
    return table[index];
}

Fsm::ActionFn FsmTest::actionFor(size_t index) {
    return pick(index, std::make_index_sequence<32>());
}

TEST_F(FsmTest, StartEntersInitialStateAndTransitionOrderIsActionsExitEntry) {
    gActionNames.clear();
    fsm.setEntryActions(idle, {action("enterIdle")});
    fsm.setExitActions(idle, {action("exitIdle")});
    fsm.setEntryActions(busy, {action("enterBusy")});
    fsm.setUpdateActions(busy, {action("updateBusy")});
    fsm.addTransition(idle, kText, {}, {action("t1", kText), action("t2", kText)}, busy);

    fsm.update(); // no current state yet
    // An event posted before start is accepted, counted as processed and its payload destroyed,
    // but it triggers no transition and is not kept for later.
    EXPECT_TRUE(post(kText, "ignored"));
    EXPECT_EQ(fsm.processEvents(1), 1u);
    EXPECT_TRUE(h.journal.empty());
    EXPECT_FALSE(fsm.isRunning());

    fsm.start();
    EXPECT_EQ(fsm.currentStateName(), "Idle");
    post(kText, "hello");
    EXPECT_EQ(fsm.processEvents(fsm.pendingEvents()), 1u);
    fsm.update();
    // Both transition actions see the payload before idle is left. The exit and entry actions
    // follow without one, and the update action runs only because update is called afterwards.
    EXPECT_EQ(h.journal, (std::vector<std::string>{"enterIdle", "t1(hello)", "t2(hello)", "exitIdle",
                                                   "enterBusy", "updateBusy"}));
    EXPECT_EQ(fsm.currentState(), busy.index);
    EXPECT_EQ(h.live, 0);
}

// The unguarded second transition is the fallback, so "second" means the guard on the first one
// failed. With negate set and allow false, the guard's result flips to true and "first" is taken.
TEST_F(FsmTest, FirstPassingGuardWinsAndNegationFlipsIt) {
    gActionNames.clear();
    const auto allow = fsm.addGuard("allow", kGo, [](void* p, void*) { return host(p).allow; });
    int laterGuardCalls = 0;
    const auto counting = fsm.addGuard("counting", kGo, [&](void*, void*) {
        ++laterGuardCalls;
        return true;
    });
    struct Case {
        bool negate;
        bool allowValue;
        const char* expected;
    };
    for (const Case& c : {Case{false, false, "second"}, Case{false, true, "first"},
                          Case{true, false, "first"}, Case{true, true, "second"}}) {
        Fsm machine;
        Host local;
        machine.setHost(&local);
        local.allow = c.allowValue;
        machine.registerEvent(kGo, 1, 1, nullptr, "vyx::EventGo", "EventGo");
        const auto s = machine.addState("S");
        // Handles belong to the machine that made them, so the guard registered on the fixture's
        // machine can't serve here.
        const auto g = machine.addGuard("allow", kGo, [](void* p, void*) { return host(p).allow; });
        const auto first =
            machine.addAction("first", kGo, [](void* p, void*) { host(p).journal.push_back("first"); });
        const auto second =
            machine.addAction("second", kGo, [](void* p, void*) { host(p).journal.push_back("second"); });
        machine.addTransition(s, kGo, c.negate ? g.negated() : g, {first}, s);
        machine.addTransition(s, kGo, {}, {second}, s);
        machine.setInitialState(s);
        machine.start();
        ASSERT_NE(machine.postEvent(kGo), nullptr);
        machine.processEvents(1);
        EXPECT_EQ(local.journal, std::vector<std::string>{c.expected}) << c.negate << c.allowValue;
    }
    // Guards of later candidates are not called once one is taken.
    fsm.addTransition(idle, kGo, allow.negated(), {}, busy);
    fsm.addTransition(idle, kGo, counting, {}, busy);
    fsm.start();
    post(kGo);
    fsm.processEvents(1);
    EXPECT_EQ(laterGuardCalls, 0);
    EXPECT_EQ(fsm.currentStateName(), "Busy");
}

// Start accounts for the one "enterIdle". A transition from idle to idle runs its own actions but
// neither leaves nor enters the state.
TEST_F(FsmTest, TransitionToOwnStateRunsOnlyItsActions) {
    gActionNames.clear();
    fsm.setEntryActions(idle, {action("enterIdle")});
    fsm.setExitActions(idle, {action("exitIdle")});
    fsm.addTransition(idle, kText, {}, {action("self", kText)}, idle);
    fsm.start();
    post(kText, "a");
    post(kText, "b");
    fsm.processEvents(2);
    EXPECT_EQ(h.journal, (std::vector<std::string>{"enterIdle", "self(a)", "self(b)"}));
}

// The eight slots are shared by all event types, so kGo is refused as well once eight texts are
// queued. Processing three frees their slots, which lets "again" in, and clearEvents then destroys
// the six payloads left. On an empty queue processEvents returns 0 however many were asked for.
TEST_F(FsmTest, FullPoolRefusesTheNinthEvent) {
    fsm.start();
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(post(kText, std::to_string(i))) << i;
    }
    EXPECT_FALSE(post(kText, "ninth"));
    EXPECT_FALSE(post(kGo));
    EXPECT_EQ(h.live, 8);
    // Unhandled events are consumed silently; their payloads are still destroyed.
    EXPECT_EQ(fsm.processEvents(3), 3u);
    EXPECT_EQ(h.live, 5);
    EXPECT_TRUE(post(kText, "again"));
    fsm.clearEvents();
    EXPECT_EQ(h.live, 0);
    EXPECT_EQ(fsm.pendingEvents(), 0u);
    EXPECT_EQ(fsm.processEvents(10), 0u);
}

TEST_F(FsmTest, EventsPostedByActionsWaitForTheNextCall) {
    fsm.addTransition(idle, kGo, {},
                      {fsm.addAction("repost", kGo,
                                     [](void* p, void*) {
                                         Host& self = host(p);
                                         self.journal.push_back("go");
                                         // The entry is added before this check, so the first and
                                         // second runs post again and the third doesn't.
                                         if (self.journal.size() < 3) {
                                             self.machine->postEvent(kGo);
                                         }
                                     })},
                      idle);
    fsm.start();
    post(kGo);
    for (size_t expected = 1; expected <= 3; ++expected) {
        // The limit is read before the call and is 1 each time, so an event posted during the call
        // is left for the next round.
        EXPECT_EQ(fsm.processEvents(fsm.pendingEvents()), 1u);
        EXPECT_EQ(h.journal.size(), expected);
    }
    EXPECT_EQ(fsm.pendingEvents(), 0u);
}

TEST_F(FsmTest, EventBoundActionsAreLeftOutOfStateLists) {
    gActionNames.clear();
    const auto bound = action("bound", kText);
    const auto free = action("free");
    // Of these four handles only the unbound action may run. The event-bound one, the empty one
    // and the one with an index that was not registered are skipped without an error.
    fsm.setEntryActions(idle, {bound, free, Fsm::Handle{}, Fsm::Handle{&fsm, 99, Fsm::KindAction}});
    fsm.setUpdateActions(idle, {bound});
    fsm.start();
    fsm.update();
    EXPECT_EQ(h.journal, std::vector<std::string>{"free"});
}

TEST_F(FsmTest, NoInitialStateIgnoresEverything) {
    Fsm machine;
    Host local;
    machine.setHost(&local);
    machine.registerEvent(kGo, 1, 1, nullptr, "vyx::EventGo", "EventGo");
    const auto s = machine.addState("S");
    machine.setUpdateActions(
        s, {machine.addAction("u", 0, [](void* p, void*) { host(p).journal.push_back("u"); })});
    machine.addTransition(s, kGo, {}, {}, s);
    // With no initial state, start has no state to enter and the machine stays stopped. Events can
    // still be posted and are consumed, but the transition and update lists have no effect.
    machine.start();
    machine.update();
    ASSERT_NE(machine.postEvent(kGo), nullptr);
    EXPECT_EQ(machine.processEvents(1), 1u);
    EXPECT_FALSE(machine.isRunning());
    EXPECT_EQ(machine.currentStateName(), "");
    EXPECT_TRUE(local.journal.empty());
}

// Registering a larger type while events are queued must not disturb their blocks. The two texts
// keep two of the eight slots, so six big events fit and the seventh is refused.
TEST_F(FsmTest, LargerEventTypeRenewsThePoolWithoutFreeingQueuedPayloads) {
    fsm.start();
    ASSERT_TRUE(post(kText, "queued before"));
    ASSERT_TRUE(post(kText, "second"));
    struct alignas(64) Big {
        char bytes[256];
    };
    fsm.registerEvent(kPing, sizeof(Big), alignof(Big), nullptr, "vyx::EventPing", "EventPing");
    // The two queued payloads still live in their old blocks.
    for (int i = 0; i < 6; ++i) {
        void* memory = fsm.postEvent(kPing);
        ASSERT_NE(memory, nullptr) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 64, 0u);
        std::memset(memory, 0xAB, sizeof(Big)); // fills the whole new block size
    }
    EXPECT_EQ(fsm.postEvent(kPing), nullptr);
    // The two texts are destroyed through their own type's function even though a newer type has
    // changed the block size.
    EXPECT_EQ(fsm.processEvents(8), 8u);
    EXPECT_EQ(h.live, 0);
    // The old, smaller blocks were freed after their events; all eight slots now hold big blocks.
    for (int i = 0; i < 8; ++i) {
        void* memory = fsm.postEvent(kPing);
        ASSERT_NE(memory, nullptr);
        // Writing the full size would run past the end of a smaller block, had one been handed out
        // again.
        std::memset(memory, 0xCD, sizeof(Big));
    }
    EXPECT_EQ(fsm.postEvent(kPing), nullptr);
}

TEST_F(FsmTest, UnregisteredEventTypeIsRefused) {
    fsm.start();
    EXPECT_EQ(fsm.postEvent(4242), nullptr);
    EXPECT_EQ(fsm.pendingEvents(), 0u);
}

// The first event throws, yet its payload is destroyed and it leaves the queue, so live falls from
// 2 to 1. The second event is untouched. The state is still Idle because transition actions run
// before the state changes.
TEST_F(FsmTest, ThrowingActionStillReleasesItsEvent) {
    fsm.addTransition(
        idle, kText, {},
        {fsm.addAction("throws", kText, [](void*, void*) { throw std::runtime_error("action"); })}, busy);
    fsm.start();
    post(kText, "one");
    post(kText, "two");
    EXPECT_THROW(fsm.processEvents(2), std::runtime_error);
    EXPECT_EQ(h.live, 1);
    EXPECT_EQ(fsm.pendingEvents(), 1u);
    EXPECT_EQ(fsm.currentStateName(), "Idle");
}

TEST_F(FsmTest, DestructionDestroysQueuedPayloadsWithoutExitActions) {
    // Declared outside the inner scope because the payload destructors write to it while the
    // machine is being destroyed.
    Host local;
    {
        Fsm machine;
        machine.setHost(&local);
        machine.registerEvent(kText, sizeof(LivePayload), alignof(LivePayload), &destroyPayload<LivePayload>,
                              "vyx::EventText", "EventText");
        const auto s = machine.addState("S");
        machine.setExitActions(
            s, {machine.addAction("exit", 0, [](void* p, void*) { host(p).journal.push_back("exit"); })});
        machine.setInitialState(s);
        machine.start();
        for (int i = 0; i < 3; ++i) {
            // The result needs no null test here: three events fit in the eight slots.
            new (machine.postEvent(kText)) LivePayload{&local, "x"};
            local.live++;
        }
    }
    EXPECT_EQ(local.live, 0);
    EXPECT_TRUE(local.journal.empty());
}

TEST(PeriodicTimer, FiresOnDeadlineSwapsPendingCallbackAndNeverCatchesUp) {
    std::vector<std::string> fired;
    PeriodicTimer timer;
    timer.pollAt(0); // stopped: nothing
    timer.arm(10, [&] { fired.push_back("a"); });
    // Periods are given in milliseconds and deadlines in nanoseconds. arm reads the clock itself,
    // so the test recovers the start by taking 10 ms off the deadline and works from there.
    const int64_t start = timer.deadline - 10'000'000;
    // One nanosecond before the deadline must not fire; the deadline itself must.
    timer.pollAt(start + 9'999'999);
    EXPECT_TRUE(fired.empty());
    timer.pollAt(start + 10'000'000);
    EXPECT_EQ(fired, std::vector<std::string>{"a"});
    EXPECT_EQ(timer.deadline, start + 20'000'000);
    // Polled very late: fires once, next deadline measured from this poll.
    timer.pollAt(start + 95'000'000);
    EXPECT_EQ(fired.size(), 2u);
    // The poll at 95 ms plus the 10 ms period gives 105, not a multiple counted from the old
    // deadline of 20. The periods missed in between are dropped, so the poll at 96 does nothing.
    EXPECT_EQ(timer.deadline, start + 105'000'000);
    timer.pollAt(start + 96'000'000);
    EXPECT_EQ(fired.size(), 2u);
    // Re-arming installs the new callback at the next firing.
    timer.pendingCallback = [&] { fired.push_back("b"); };
    // The pending callback takes over before this firing, so "b" runs on this very poll and the
    // pending slot is left empty.
    timer.pollAt(start + 105'000'000);
    EXPECT_EQ(fired.back(), "b");
    EXPECT_FALSE(static_cast<bool>(timer.pendingCallback));
    timer.stop();
    timer.pollAt(start + 1'000'000'000);
    // Two firings of "a" and one of "b"; a stopped timer ignores even a poll far past its
    // deadline.
    EXPECT_EQ(fired.size(), 3u);
    PeriodicTimer empty;
    // A period of 0 counts as running, so the poll fires and calls an empty std::function, which
    // throws.
    empty.periodMs = 0;
    EXPECT_THROW(empty.pollAt(1), std::bad_function_call);
}

TEST(PeriodicTimer, PollUsesTheSteadyClock) {
    int fired = 0;
    PeriodicTimer timer;
    // A period of 0 puts the deadline at the time of arming. The steady clock doesn't run
    // backwards and a poll exactly at the deadline fires, so one poll is enough without sleeping.
    timer.arm(0, [&] { ++fired; });
    timer.poll();
    EXPECT_EQ(fired, 1);
}

} // namespace
