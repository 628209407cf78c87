#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <pthread.h>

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

std::atomic<int> gQuickSeen{0};

void quickStep(void* argument) {
    gQuickSeen.store(static_cast<StepArguments*>(argument)->value + 1);
}

// Runs the gated step from a frame of its own that ends before the step may go on.
[[gnu::noinline]] bool runFromAFrameThatEnds() {
    bool done = true;
    {
        StepArguments arguments{42};
        done = P::RunBounded(gatedStep, &arguments, sizeof(arguments), 50);
    }
    // The arguments' storage is gone (ASan marks it); the step, let go on, reads the runner's copy.
    const char open = 1;
    EXPECT_EQ(write(gGate[1], &open, 1), 1);
    return done;
}

// A step that overran its time never reads its arguments where they lay: in a frame that has ended.
// Under ASan a step that read them there would be reported as a use after their scope.
TEST(BoundedRunner, AStepThatOverranNeverReadsItsCallersEndedFrame) {
    NoProcessing processor;
    ASSERT_TRUE(P::InstallCrashHandlers(&processor));
    ASSERT_EQ(pipe2(gGate, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(gResult, O_CLOEXEC), 0);

    EXPECT_FALSE(P::BoundedRunnerStuck());
    EXPECT_NE(P::BoundedStepArea(), nullptr);
    StepArguments first{1};
    ASSERT_TRUE(P::RunBounded(quickStep, &first, sizeof(first), 60000));
    EXPECT_EQ(gQuickSeen.load(), 2);
    char tooLarge[P::kBoundedArgumentBytes + 1] = {};
    EXPECT_FALSE(P::RunBounded(quickStep, tooLarge, sizeof(tooLarge), 60000));

    EXPECT_FALSE(runFromAFrameThatEnds());
    EXPECT_EQ(gStarted.load(), 1);
    // The step is parked where it can take the signal; should it still go on, it reads the
    // runner's copy, never the ended frame (ASan would report that read).
    pollfd result{gResult[0], POLLIN, 0};
    if (poll(&result, 1, 1000) == 1) {
        int value = 0;
        ASSERT_EQ(read(gResult[0], &value, sizeof(value)), static_cast<ssize_t>(sizeof(value)));
        EXPECT_EQ(value, 42);
    }
    // The helper is taken as stuck: later steps are not run at all, and its memory is no one else's.
    EXPECT_TRUE(P::BoundedRunnerStuck());
    EXPECT_EQ(P::BoundedStepArea(), nullptr);
    StepArguments later{7};
    EXPECT_FALSE(P::RunBounded(quickStep, &later, sizeof(later), 60000));
    EXPECT_EQ(gQuickSeen.load(), 2);

    P::UninstallCrashHandlers(&processor);
}

std::atomic<bool> gLateStepEnded{false};
std::atomic<bool> gSlowStepEnded{false};

// Overruns with every signal blocked, so that it is not parked, and ends late on its own.
void lateStep(void*) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    usleep(600 * 1000);
    gLateStepEnded.store(true);
}

void slowStep(void*) {
    usleep(1200 * 1000);
    gSlowStepEnded.store(true);
}

// A step that overran and ends late reaches nothing of a later installation: its end is never
// taken for the end of a later step (its pipe was never closed and handed on), and it never
// takes a later step's wake-up.
TEST(BoundedRunner, AStepThatEndsLateNeverAnswersForALaterInstallation) {
    NoProcessing processor;
    ASSERT_TRUE(P::InstallCrashHandlers(&processor));
    char unused = 0;
    EXPECT_FALSE(P::RunBounded(lateStep, &unused, sizeof(unused), 50));
    P::UninstallCrashHandlers(&processor);

    ASSERT_TRUE(P::InstallCrashHandlers(&processor));
    EXPECT_TRUE(P::RunBounded(slowStep, &unused, sizeof(unused), 10000));
    EXPECT_TRUE(gLateStepEnded.load()) << "the late step ended while the later one ran";
    EXPECT_TRUE(gSlowStepEnded.load()) << "the runner took another step's end for its own";
    gQuickSeen.store(0);
    StepArguments next{10};
    EXPECT_TRUE(P::RunBounded(quickStep, &next, sizeof(next), 10000));
    EXPECT_EQ(gQuickSeen.load(), 11);
    P::UninstallCrashHandlers(&processor);
}

} // namespace
