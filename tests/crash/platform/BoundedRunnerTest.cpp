#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "crash/platform/CrashPlatform.h"

namespace {

namespace P = Vey::Debug::Platform;

class NoProcessing : public P::ICrashProcessor {
public:
    void ProcessCrash(const P::CrashRecord&) override {}
};

int gGate[2] = {-1, -1};
int gResult[2] = {-1, -1};
std::atomic<int> gStarted{0};

struct StepArguments {
    int value;
};

// Waits until the test opens the gate, then reads its arguments.
void gatedStep(void* argument) {
    gStarted.fetch_add(1);
    char byte = 0;
    while (read(gGate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const int value = static_cast<StepArguments*>(argument)->value;
    (void)!write(gResult[1], &value, sizeof(value));
}

void quickStep(void* argument) {
    static_cast<StepArguments*>(argument)->value += 1;
}

// Runs the gated step from a frame of its own that ends before the step may go on.
[[gnu::noinline]] bool runFromAFrameThatEnds() {
    bool done = true;
    {
        StepArguments arguments{42};
        done = P::RunBounded(gatedStep, &arguments, 50);
    }
    // The arguments' storage is gone (ASan marks it); letting the step go on must not read it.
    const char open = 1;
    EXPECT_EQ(write(gGate[1], &open, 1), 1);
    return done;
}

// A step that overran its time never runs on: its arguments lay in a frame that has ended. Under
// ASan a step that read them would be reported as a use after their scope.
TEST(BoundedRunner, AStepThatOverranNeverReadsItsCallersEndedFrame) {
    NoProcessing processor;
    ASSERT_TRUE(P::InstallCrashHandlers(&processor));
    ASSERT_EQ(pipe2(gGate, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(gResult, O_CLOEXEC), 0);

    StepArguments first{1};
    ASSERT_TRUE(P::RunBounded(quickStep, &first, 60000));
    EXPECT_EQ(first.value, 2);

    EXPECT_FALSE(runFromAFrameThatEnds());
    EXPECT_EQ(gStarted.load(), 1);
    // A step that went on would have written its value at once; a second is a generous bound.
    pollfd result{gResult[0], POLLIN, 0};
    EXPECT_EQ(poll(&result, 1, 1000), 0) << "the step ran on after its time";
    // The helper is taken as stuck: later steps are not run at all.
    StepArguments later{7};
    EXPECT_FALSE(P::RunBounded(quickStep, &later, 60000));
    EXPECT_EQ(later.value, 7);

    P::UninstallCrashHandlers(&processor);
}

} // namespace
