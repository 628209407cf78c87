#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/stdc/EnvironmentLock.h"
#include "foundation/environment/Environment.h"

extern char** environ;

namespace {

using vyx::foundation::EnvironmentMap;
using vyx::foundation::parseEnvironmentImpl;

TEST(Environment, ParsesBlocks) {
    struct Case {
        std::string block;
        bool ok;
        EnvironmentMap expected;
    };
    const Case cases[] = {
        {std::string("A=1\0B=x=y\0\0", 12), true, {{"A", "1"}, {"B", "x=y"}}},
        {std::string("=C:=C:\\work\0\0", 13), true, {{"=C:", "C:\\work"}}},
        {std::string("\0", 1), true, {}},
        {std::string("A=1\0NOEQUALS\0\0", 15), false, {{"A", "1"}}},
        {std::string("A=1\0A=2\0B=3\0\0", 13), false, {{"A", "1"}}},
        {std::string("a=1\0A=2\0\0", 9), true, {{"A", "2"}, {"a", "1"}}},
        {std::string("E=\0\0", 4), true, {{"E", ""}}},
    };
    for (const Case& c : cases) {
        EnvironmentMap out{{"stale", "x"}};
        EXPECT_EQ(parseEnvironmentImpl(c.block.c_str(), out), c.ok);
        EXPECT_EQ(out, c.expected);
    }
    EnvironmentMap out;
    EXPECT_FALSE(parseEnvironmentImpl(nullptr, out));
}

TEST(Environment, ReadsProcessEnvironment) {
    ASSERT_EQ(setenv("VYX_ENV_TEST", "a=b", 1), 0);
    EnvironmentMap out;
    ASSERT_TRUE(vyx::foundation::getEnvironment(out));
    EXPECT_EQ(out["VYX_ENV_TEST"], "a=b");
    unsetenv("VYX_ENV_TEST");
}

// environ is not a Windows block: execve takes any strings, so a name may come twice or an entry
// may have no '='. Such an entry is left out and the rest is read; a name keeps its first value.
TEST(Environment, ToleratesWhatExecveAllows) {
    char first[] = "A=1";
    char noEquals[] = "NOEQUALS";
    char second[] = "A=2";
    char withEquals[] = "B=x=y";
    char empty[] = "";
    char drive[] = "=C:=C:\\work";
    char bareEquals[] = "=only";
    char* crafted[] = {first, noEquals, second, withEquals, empty, drive, bareEquals, nullptr};
    EnvironmentMap out;
    char** saved = nullptr;
    {
        Vey::Thread::LockGuard lock(Vey::StdC::EnvironmentMutex());
        saved = environ;
        environ = crafted;
    }
    const bool ok = vyx::foundation::getEnvironment(out);
    {
        Vey::Thread::LockGuard lock(Vey::StdC::EnvironmentMutex());
        environ = saved;
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, (EnvironmentMap{{"=C:", "C:\\work"}, {"A", "1"}, {"B", "x=y"}}));
}

// Writers of ours take the environment lock, so a reader never walks an array being moved.
TEST(Environment, ReadsWhileAnotherThreadSetsVariables) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            const std::string name = "VYX_ENV_RACE_" + std::to_string(i % 200);
            Vey::Thread::LockGuard lock(Vey::StdC::EnvironmentMutex());
            if (i < 200) {
                setenv(name.c_str(), "value", 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        done = true;
    });
    int reads = 0;
    while (!done.load() && reads < 100000) {
        EnvironmentMap out;
        EXPECT_TRUE(vyx::foundation::getEnvironment(out));
        ++reads;
    }
    writer.join();
}

} // namespace
