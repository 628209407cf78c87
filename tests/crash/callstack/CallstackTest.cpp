/*
 * Exercises the stack walker, thread context capture and module queries against the running test
 * process itself, so the expected values come from its own code, stack and executable path. The
 * walker tests pass either no context, to walk the current thread, or a hand-filled StackContext.
 * The module tests cross-check one another: the first enumerated record must match the path from
 * /proc/self/exe and the base returned for a null name. Failing queries must also leave their
 * outputs cleared, not just return zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "crash/callstack/Callstack.h"

namespace {

using namespace Vey::Callstack;

std::string selfPath() {
    char buffer[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t got = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// Must stay out of line: the tests need a real call frame whose return address lies inside this
// function.
__attribute__((noinline)) size_t walkOne(void** out) {
    const size_t count = GetCallstack(out, 1, nullptr);
    asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
    return count;
}

TEST(GetCallstack, CapacityZeroWritesNothing) {
    void* addresses[4] = {};
    StackContext context;
    // A usable code address is supplied so that the zero result comes from the capacity, not from
    // an empty context.
    context.instructionPointer = reinterpret_cast<uint64_t>(&walkOne);
    EXPECT_EQ(GetCallstack(addresses, 0, nullptr), 0u);
    EXPECT_EQ(GetCallstack(addresses, 0, &context), 0u);
    EXPECT_EQ(addresses[0], nullptr);
}

TEST(GetCallstack, CapacityOneYieldsTheReturnAddressIntoTheCaller) {
    void* address = nullptr;
    ASSERT_EQ(walkOne(&address), 1u);
    const auto value = reinterpret_cast<uintptr_t>(address);
    const auto start = reinterpret_cast<uintptr_t>(&walkOne);
    EXPECT_GT(value, start);
    // Assumes walkOne compiles to fewer than 256 bytes; growing it may break this bound.
    EXPECT_LT(value, start + 256);
}

TEST(GetCallstack, ContextAtACallStartsWithTheReturnAddressOnTheStack) {
    uint64_t fakeStack[2] = {reinterpret_cast<uint64_t>(&walkOne) + 8, 0};
    StackContext context;
    context.stackPointer = reinterpret_cast<uint64_t>(fakeStack);
    void* addresses[1] = {};
    ASSERT_EQ(GetCallstack(addresses, 1, &context), 1u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(addresses[0]), fakeStack[0]);

    StackContext empty;
    EXPECT_EQ(GetCallstack(addresses, 1, &empty), 0u);
}

TEST(GetCallstack, WalksTheCurrentThreadThroughSeveralFrames) {
    void* addresses[32] = {};
    const size_t count = GetCallstack(addresses, 32, nullptr);
    EXPECT_GE(count, 4u);
    char path[512];
    EXPECT_GT(GetModuleFromAddress(addresses[0], path, sizeof(path)), 0u);
    EXPECT_EQ(std::string(path), selfPath());
}

TEST(CaptureThreadContext, OtherThreadIsAskedAndAMissingOneGivesZeros) {
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        tid = static_cast<uint32_t>(syscall(SYS_gettid));
        while (!stop) {
            usleep(1000);
        }
    });
    // The worker must publish its kernel thread id before it can be captured.
    while (tid == 0) {
        usleep(100);
    }
    StackContext context;
    // EXPECT rather than ASSERT, because leaving early would destroy a joinable std::thread and
    // terminate the process.
    EXPECT_TRUE(CaptureThreadContext(context, tid));
    EXPECT_NE(context.instructionPointer, 0u);
    EXPECT_NE(context.stackPointer, 0u);
    stop = true;
    worker.join();

    EXPECT_FALSE(CaptureThreadContext(context, 0x7FFFFFF0));
    // The context still held the worker's nonzero registers, so zeros here prove that a failed
    // capture clears it.
    EXPECT_EQ(context.instructionPointer, 0u);
    EXPECT_EQ(context.stackPointer, 0u);
    EXPECT_TRUE(CaptureThreadContextByHandle(context, 0));
}

TEST(Modules, HeapAddressIsInNoModule) {
    auto block = std::make_unique<int[]>(16);
    // Starts non-empty so that the check below shows the failed lookup wrote an empty string.
    char path[512] = "x";
    EXPECT_EQ(GetModuleFromAddress(block.get(), path, sizeof(path)), 0u);
    EXPECT_EQ(path[0], '\0');
}

TEST(Modules, EnumerationCountsAndFillsRecords) {
    const size_t count = EnumerateModules(nullptr, 0);
    ASSERT_GE(count, 3u);
    auto records = std::make_unique<ModuleRecord[]>(count);
    ASSERT_EQ(EnumerateModules(records.get(), count), count);
    EXPECT_EQ(std::string(records[0].path), selfPath());
    EXPECT_EQ(std::string(records[0].name), "crash_callstack_tests");
    EXPECT_EQ(records[0].base, GetModuleBaseAddress(nullptr));
    EXPECT_GT(records[0].size, 0u);
    // A short buffer yields the number of records filled, whereas the null, zero-capacity call
    // above yields the total.
    EXPECT_EQ(EnumerateModules(records.get(), 1), 1u);
}

TEST(Modules, BaseByNameComparesFileNamesWithoutExtension) {
    const uint64_t own = GetModuleBaseAddress(nullptr);
    ASSERT_NE(own, 0u);
    // Directory, letter case and extension are all ignored, but the extra "2" in the next name
    // must prevent a match.
    EXPECT_EQ(GetModuleBaseAddress("/somewhere/CRASH_CALLSTACK_TESTS.pdb"), own);
    EXPECT_EQ(GetModuleBaseAddress("crash_callstack_tests2.pdb"), 0u);
    EXPECT_EQ(GetModuleBaseAddress(std::string(600, 'a').c_str()), 0u);
}

TEST(Modules, SameModuleNameTable) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"C:\\bin\\Foo.DLL", "foo.pdb", true}, {"/usr/lib/foo.so", "/x/FOO.map", true},
        {"foo2.dll", "foo.pdb", false},        {"foo", "foo.pdb", true},
        {"bar/foo.dll", "foo", true},          {"foo.dll", "fo.pdb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SameModuleName(c.a, c.b), c.same) << c.a << " " << c.b;
    }
}

} // namespace
