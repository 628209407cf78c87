// The crash path's symbol batch with the installed tools and with small scripts standing in for
// misbehaving ones, the snapshot of many threads at once, and the cache the batch fills.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crash/callstack/AddressRep.h"
#include "crash/callstack/SymbolBatch.h"
#include "crash/platform/ThreadSnapshot.h"
#include "support/TempDir.h"

namespace {

using namespace Vey::Callstack;
using vyx::test::TempDir;

// Feeds code addresses of this very program to a SymbolBatch and checks which of them a tool run
// names, then covers thread snapshots and the answer cache. A batch that resolves is used in a set
// order: SetTool, Add for each address, one Resolve with a budget in milliseconds, then Get and
// GetStats. script() writes a shell script that plays a tool with one particular behaviour; its
// stream closes at the end of the statement, before the file is marked executable. The cache test
// watches IsDiscoveryDone to tell whether symbol files were consulted.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
}

// Returns the address just after the call in the caller, not one in this function, so it must not
// be inlined. The empty asm hides the value from the optimiser. The first test subtracts 1 to land
// inside the call itself, since the return address may already belong to the next source line.
__attribute__((noinline)) uint64_t firstPlaceInHere() {
    uint64_t address = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    asm volatile("" : "+r"(address));
    return address;
}

// Four bytes past its own entry, so the address lies inside this function and has to resolve to
// its name.
__attribute__((noinline)) uint64_t secondPlaceInHere() {
    uint64_t address = reinterpret_cast<uint64_t>(&secondPlaceInHere) + 4;
    asm volatile("" : "+r"(address));
    return address;
}

// Each answer is copied into out on the way, so out holds the last one when nothing matches; only
// the null result tells a miss.
const SymbolBatch::Answer* answerFor(const SymbolBatch& batch, uint64_t address, SymbolBatch::Answer& out) {
    for (size_t i = 0; i < batch.GetCount(); ++i) {
        out = batch.Get(i);
        if (out.address == address) {
            return &out;
        }
    }
    return nullptr;
}

TEST(SymbolBatch, OneRunPerModuleNamesThisProgramAndTheCLibrary) {
    const uint64_t caller = firstPlaceInHere() - 1; // the call into it, in this test
    const uint64_t second = secondPlaceInHere();
    const uint64_t library = reinterpret_cast<uint64_t>(&getpid);
    // Heap memory is mapped but belongs to no module, so no tool can be asked about it.
    auto heap = std::make_unique<int>(1);
    const uint64_t nowhere = reinterpret_cast<uint64_t>(heap.get());
    int tools = 0;
    for (const char* tool : {"/usr/bin/llvm-symbolizer", "/usr/bin/addr2line"}) {
        if (access(tool, X_OK) != 0) {
            continue;
        }
        ++tools;
        SymbolBatch batch;
        batch.SetTool(tool);
        for (uint64_t address : {caller, second, library, nowhere, caller}) {
            ASSERT_TRUE(batch.Add(address));
        }
        EXPECT_EQ(batch.GetCount(), 4u) << "an address asked twice is kept once";
        batch.Resolve(60000);
        const SymbolBatch::Stats& stats = batch.GetStats();
        // caller and second lie in this program and getpid in the C library, so four addresses
        // need two runs; the heap address adds none.
        EXPECT_EQ(stats.modules, 2u) << tool;
        EXPECT_EQ(stats.toolRuns, 2u) << tool;
        EXPECT_EQ(stats.toolsStopped, 0u) << tool;
        SymbolBatch::Answer answer;
        ASSERT_NE(answerFor(batch, caller, answer), nullptr);
        EXPECT_EQ(answer.found, AddressRepFileLine | AddressRepFunction) << tool;
        // GoogleTest turns the test into a method of a generated class, so the test's name is only
        // part of the function name.
        EXPECT_NE(std::string(answer.function).find("OneRunPerModule"), std::string::npos) << answer.function;
        EXPECT_NE(std::string(answer.file).find("SymbolBatchTest.cpp"), std::string::npos) << answer.file;
        EXPECT_GT(answer.line, 0);
        ASSERT_NE(answerFor(batch, second, answer), nullptr);
        EXPECT_NE(std::string(answer.function).find("secondPlaceInHere"), std::string::npos)
            << answer.function;
        ASSERT_NE(answerFor(batch, library, answer), nullptr);
        EXPECT_NE(answer.found & AddressRepFunction, 0) << tool;
        EXPECT_NE(std::string(answer.function).find("getpid"), std::string::npos) << answer.function;
        ASSERT_NE(answerFor(batch, nowhere, answer), nullptr);
        EXPECT_EQ(answer.found, 0);
    }
    if (tools == 0) {
        GTEST_SKIP() << "no address-to-line tool is installed";
    }
}

TEST(SymbolBatch, ToolsThatMisbehaveLeaveAddressesUnnamed) {
    TempDir dir;
    // Both addresses are in this program, so one run serves both, with two output lines per
    // address in the order they were added.
    const uint64_t first = firstPlaceInHere();
    const uint64_t second = secondPlaceInHere();
    // A descriptor the crashed program holds must not reach the tool.
    const int held = open("/dev/null", O_RDONLY); // no close-on-exec on purpose
    // A tool normally has descriptors 0 to 2 as its standard streams, so only a higher number can
    // show whether this one was passed on.
    ASSERT_GE(held, 3);
    setenv("DEBUGINFOD_URLS", "http://127.0.0.1:9/", 1);
    // firstFound and secondFound are the masks expected for the two addresses; stopped counts runs
    // that the batch ended, not those that ended by themselves.
    struct Case {
        const char* name;
        std::string body;
        int budgetMs;
        int firstFound;
        int secondFound;
        const char* firstFunction;
        size_t stopped;
    };
    // half answers one address and leaves the other unnamed. cut ends without a newline after
    // ":4", and the whole pair is dropped, as 4 could be the start of 42. hang shows that a pair
    // finished within the 500 ms budget is kept although the tool is then stopped. crash and empty
    // end by themselves, so they count as runs but not as stopped.
    const Case cases[] = {
        {"questions", "printf '??\\n??:0\\n??\\n??:0\\n'\n", 30000, 0, 0, "", 0},
        {"half", "printf 'fn\\n/src/x.cpp:42 (discriminator 1)\\n'\n", 30000,
         AddressRepFileLine | AddressRepFunction, 0, "fn", 0},
        {"cut", "printf 'fn\\n/src/x.cpp:4'\n", 30000, 0, 0, "", 0},
        {"empty", "exit 0\n", 30000, 0, 0, "", 0},
        {"crash", "kill -SEGV $$\n", 30000, 0, 0, "", 0},
        {"flood", "head -c 5000000 /dev/zero\n", 30000, 0, 0, "", 1},
        {"hang", "printf 'early\\n??:0\\n'; sleep 300\n", 500, AddressRepFunction, 0, "early", 1},
        {"environment", "printf '%s\\n??:0\\n' \"urls:${DEBUGINFOD_URLS:-none}\"\n", 30000,
         AddressRepFunction, 0, "urls:none", 0},
        {"descriptors",
         "if [ -e /proc/$$/fd/" + std::to_string(held) +
             " ]; then echo held; else echo closed; fi; echo '??:0'\n",
         30000, AddressRepFunction, 0, "closed", 0},
    };
    for (const Case& c : cases) {
        const std::string tool = script(dir, c.name, c.body);
        SymbolBatch batch;
        batch.SetTool(tool.c_str());
        ASSERT_TRUE(batch.Add(first));
        ASSERT_TRUE(batch.Add(second));
        batch.Resolve(c.budgetMs);
        SymbolBatch::Answer answer;
        ASSERT_NE(answerFor(batch, first, answer), nullptr);
        EXPECT_EQ(answer.found, c.firstFound) << c.name;
        EXPECT_STREQ(answer.function, c.firstFunction) << c.name;
        if (c.firstFound & AddressRepFileLine) {
            EXPECT_STREQ(answer.file, "/src/x.cpp");
            EXPECT_EQ(answer.line, 42);
        }
        ASSERT_NE(answerFor(batch, second, answer), nullptr);
        EXPECT_EQ(answer.found, c.secondFound) << c.name;
        EXPECT_EQ(batch.GetStats().toolRuns, 1u) << c.name;
        EXPECT_EQ(batch.GetStats().toolsStopped, c.stopped) << c.name;
    }
    unsetenv("DEBUGINFOD_URLS");
    close(held);

    SymbolBatch missing;
    missing.SetTool(dir.file("absent").c_str());
    ASSERT_TRUE(missing.Add(first));
    missing.Resolve(1000);
    // A tool that cannot be started does not count as a run, unlike one that starts and fails.
    EXPECT_EQ(missing.GetStats().toolRuns, 0u);
    EXPECT_EQ(missing.Get(0).found, 0);
}

TEST(SymbolBatch, FullBatchRefusesMore) {
    SymbolBatch batch;
    for (uint64_t i = 0; i < SymbolBatch::kMaxAddresses; ++i) {
        ASSERT_TRUE(batch.Add(0x1000 + i));
    }
    // 0x100000 has to lie beyond the filled range, or it would count as a repeat. The repeat of
    // 0x1000 is accepted although the batch is full, so capacity limits new addresses only.
    EXPECT_FALSE(batch.Add(0x100000));
    EXPECT_TRUE(batch.Add(0x1000)) << "one already there is no new one";
    EXPECT_EQ(batch.GetCount(), SymbolBatch::kMaxAddresses);
}

TEST(SnapshotThreads, AllAtOnceAndTheSilentOnesAreLeftOut) {
    using namespace Vey::Debug::Platform;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    std::vector<std::atomic<uint32_t>> ids(6);
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            // The mask is set before started is raised, so these two threads are already silent
            // when they are asked.
            if (i >= 4) {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
            }
            // Stored before the count goes up: once started reads 6, every id is in place.
            ids[static_cast<size_t>(i)] = CurrentSysThreadId();
            ++started;
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return stop; });
        });
    }
    while (started.load() < 6) {
        std::this_thread::yield();
    }
    // Four that answer, two that block every signal, this thread, and one that does not exist.
    std::vector<uint32_t> asked;
    for (auto& id : ids) {
        asked.push_back(id.load());
    }
    asked.push_back(CurrentSysThreadId());
    asked.push_back(0x3FFFFFF0u);
    // The second round checks that threads which did not answer the first leave nothing behind
    // that alters the next result. Four waiting threads plus the caller, at index 6, make 5 of the
    // 8 asked.
    for (int round = 0; round < 2; ++round) {
        auto snapshots = std::make_unique<ThreadSnapshot[]>(asked.size());
        // Threads that answer are given all the time a loaded machine (or the thread checker) may
        // take to run their handlers; the call still ends as soon as every asked thread answered.
        EXPECT_EQ(SnapshotThreads(asked.data(), asked.size(), snapshots.get(), 10000, 10000), 5u) << round;
        for (size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(snapshots[i].sysThreadId, asked[i]);
            const bool answers = i < 4 || i == 6;
            EXPECT_EQ(snapshots[i].valid, answers) << i;
            if (answers) {
                EXPECT_GT(snapshots[i].callstackCount, 0u) << i;
            }
        }
    }
    {
        // Changing stop under the mutex keeps a thread from testing it, missing the notification
        // and then sleeping for ever, which would hang the joins.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

TEST(AddressRepCache, KeptAnswersAreNotAskedAgainAndLookupsCanBeTurnedOff) {
    AddressRepCache cache;
    AddressRepText kept[4];
    kept[1] = "kept";
    const int keptIntegers[4] = {0, 0, 0, 0};
    // Line and function were asked but only the function was found; with both masks stored, the
    // absent line is a remembered miss.
    cache.StoreAddressRep(0x1234, AddressRepFileLine | AddressRepFunction, kept, keptIntegers,
                          AddressRepFunction);
    AddressRepText texts[4];
    int integers[4] = {};
    EXPECT_EQ(cache.GetAddressRep(AddressRepFileLine | AddressRepFunction, 0x1234, texts, integers),
              AddressRepFunction);
    EXPECT_EQ(texts[1], "kept");
    EXPECT_FALSE(cache.GetLookupSet().IsDiscoveryDone()) << "a kept miss is not asked of the symbol files";

    // With lookups off, an address that is not in the cache gets no function or line, only its
    // formatted text in slot 3.
    cache.SetLookupsAllowed(false);
    AddressRepText other[4];
    EXPECT_EQ(cache.GetAddressRep(AddressRepFileLine | AddressRepFunction | AddressRepAddress,
                                  reinterpret_cast<uint64_t>(&firstPlaceInHere), other, integers),
              AddressRepAddress);
    EXPECT_EQ(other[3].rfind("0x", 0), 0u);
    EXPECT_FALSE(cache.GetLookupSet().IsDiscoveryDone());

    cache.SetLookupsAllowed(true);
    cache.GetLookupSet().EnableAutoDiscovery(false);
    EXPECT_EQ(cache.GetAddressRep(AddressRepAddress, 0x99, other, integers), AddressRepAddress);
    EXPECT_FALSE(cache.GetLookupSet().IsDiscoveryDone()) << "formatting an address reads no symbol file";
}

} // namespace
