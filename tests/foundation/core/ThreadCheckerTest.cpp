/*
 * Checks that a thread checker takes the first thread that asks as its owner, that binding moves
 * ownership to the calling thread, and that unbinding lets the next caller claim it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/core/ThreadChecker.h"

using vyx::foundation::core::ThreadChecker;

TEST(ThreadChecker, FirstCallerOwnsUntilUnbound) {
    ThreadChecker checker;
    bool otherBefore = true;
    // Joining at once orders the calls: the helper thread has surely asked before this one does.
    std::thread([&] { otherBefore = checker.calledOnOwningThread(); }).join();
    EXPECT_TRUE(otherBefore); // the first caller became the owner
    EXPECT_FALSE(checker.calledOnOwningThread());

    checker.bindToCurrentThread();
    EXPECT_TRUE(checker.calledOnOwningThread());
    bool otherAfter = true;
    std::thread([&] { otherAfter = checker.calledOnOwningThread(); }).join();
    EXPECT_FALSE(otherAfter);

    checker.unbind();
    std::thread([&] { otherAfter = checker.calledOnOwningThread(); }).join();
    EXPECT_TRUE(otherAfter);
}
