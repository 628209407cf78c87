#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/io/FileSystem.h"
#include "base/stdc/EnvironmentLock.h"
#include "foundation/environment/Environment.h"
#include "foundation/paths/KnownFolders.h"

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

// Whether the thread sleeps in the kernel (as one waiting for a lock does).
bool threadSleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// The folders read from the environment are read under the environment lock: while a writer holds
// it (here with the whole array exchanged for one in between two states), a reader waits and then
// sees the finished state, never the one in between.
TEST(Environment, FolderReadersWaitForTheEnvironmentLock) {
    const struct {
        const char* name;
        std::function<std::string()> read;
    } cases[] = {
        {"data home",
         [] {
             std::string out;
             return vyx::foundation::knownFolderFor(23, out) ? out : std::string("-");
         }},
        {"home",
         [] {
             std::string out;
             return vyx::foundation::knownFolderFor(22, out) ? out : std::string("-");
         }},
        {"temporary",
         [] {
             char16_t buffer[512] = {};
             const size_t n = Vey::IO::FileSystem::GetTempPath(buffer, 512);
             std::string out;
             for (size_t i = 0; i < n && i < 512 && buffer[i] != 0; ++i) {
                 out.push_back(static_cast<char>(buffer[i]));
             }
             return out;
         }},
    };
    char between0[] = "XDG_DATA_HOME=/in-between";
    char between1[] = "HOME=/in-between";
    char between2[] = "TMPDIR=/in-between";
    char* inBetween[] = {between0, between1, between2, nullptr};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::string result;
        std::thread reader;
        {
            Vey::Thread::LockGuard lock(Vey::StdC::EnvironmentMutex());
            char** saved = environ;
            environ = inBetween;
            reader = std::thread([&] {
                tid = static_cast<pid_t>(syscall(SYS_gettid));
                result = c.read();
                done = true;
            });
            // Until the reader has either read (wrongly) or gone to sleep waiting for the lock.
            for (int i = 0; i < 5000 && !done.load(); ++i) {
                if (tid.load() != 0 && threadSleeps(tid.load())) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            environ = saved;
        }
        reader.join();
        EXPECT_EQ(result.find("/in-between"), std::string::npos) << result;
    }
}

} // namespace
