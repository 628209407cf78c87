#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "online/grpc/CallLimiter.h"
#include "online/grpc/PeerAddress.h"

namespace {

using vyx::services::ipc::CallLimiter;
using vyx::services::ipc::CallOwner;
using vyx::services::ipc::PeerAddress;

TEST(PeerAddress, OnlyLoopbackPeersAreLocal) {
    struct Case {
        std::string peer;
        std::string scheme;
        std::string host;
        bool local;
    };
    const std::vector<Case> cases = {
        {"ipv4:127.0.0.1:53690", "ipv4", "127.0.0.1", true},
        {"ipv6:%5B::1%5D:52724", "ipv6", "[::1]", true},
        {"ipv6:[::1]:52724", "ipv6", "[::1]", true},
        {"ipv4:192.168.1.7:4000", "ipv4", "192.168.1.7", false},
        {"ipv6:%5B::ffff:127.0.0.1%5D:1", "ipv6", "[::ffff:127.0.0.1]", false},
        {"ipv4:127.0.0.2:1", "ipv4", "127.0.0.2", false},
        {"IPV4:127.0.0.1:1", "IPV4", "127.0.0.1", false},
        {"unix:/tmp/socket", "unix", "/tmp/socket", false},
        {"no-colon", "", "", false},
        {"", "", "", false},
        {"ipv4:%5", "ipv4", "%5", false},
    };
    for (const Case& c : cases) {
        const PeerAddress address = PeerAddress::parse(c.peer);
        EXPECT_EQ(address.scheme, c.scheme) << c.peer;
        EXPECT_EQ(address.host, c.host) << c.peer;
        EXPECT_EQ(address.isLoopback(), c.local) << c.peer;
    }
}

CallOwner own(const std::string& bucket) {
    return CallOwner{static_cast<uint32_t>(geteuid()), bucket};
}

TEST(CallLimiter, BoundsPerClientAndInTotalAndReportsIdle) {
    auto limiter = CallLimiter::create(2, 3);
    int idle = 0;
    limiter->setIdleHook([&idle] { ++idle; });
    auto a1 = limiter->acquire(own("a"));
    auto a2 = limiter->acquire(own("a"));
    EXPECT_TRUE(a1 && a2);
    EXPECT_EQ(limiter->acquire(own("a")), nullptr);
    auto b1 = limiter->acquire(own("b"));
    EXPECT_NE(b1, nullptr);
    EXPECT_EQ(limiter->acquire(own("c")), nullptr);
    EXPECT_EQ(limiter->active(), 3u);
    a1.reset();
    EXPECT_EQ(limiter->activeFor(own("a")), 1u);
    EXPECT_NE(limiter->acquire(own("c")), nullptr); // released at once again
    a2.reset();
    EXPECT_EQ(idle, 0);
    b1.reset();
    EXPECT_EQ(idle, 1);
    EXPECT_EQ(limiter->active(), 0u);
}

// The last quarter of the total is kept for clients holding few calls: the greedy one is refused
// first, the light ones are served up to the total.
TEST(CallLimiter, GreedyClientsAreRefusedBeforeLightOnes) {
    struct Case {
        const char* client;
        bool admitted;
    };
    auto limiter = CallLimiter::create(8, 8);
    const std::vector<Case> cases = {
        {"greedy", true}, {"greedy", true}, {"greedy", true},  {"greedy", true},
        {"greedy", true}, {"greedy", true}, {"greedy", false}, // six of eight taken: the rest is kept
        {"light", true},  {"light", true},  {"light", false},  // the total is reached
    };
    std::vector<std::unique_ptr<CallLimiter::Slot>> slots;
    for (size_t i = 0; i < cases.size(); ++i) {
        auto slot = limiter->acquire(own(cases[i].client));
        EXPECT_EQ(slot != nullptr, cases[i].admitted) << "call " << i << " of " << cases[i].client;
        if (slot != nullptr) {
            slots.push_back(std::move(slot));
        }
    }
    EXPECT_EQ(limiter->activeFor(own("greedy")), 6u);
    EXPECT_EQ(limiter->activeFor(own("light")), 2u);
    EXPECT_EQ(limiter->activeFor(own("refused")), 0u);
}

// Shares nest, user first: other users hold at most an eighth each and half together, whatever
// their number of processes; the desktop user's partners are served in the rest.
TEST(CallLimiter, OtherUsersNeverTakeTheDesktopUsersShare) {
    struct Case {
        uint32_t uid;
        const char* bucket;
        size_t calls;
        size_t admitted;
    };
    constexpr uint32_t kDesktop = 1000;
    auto limiter = CallLimiter::create(16, 64);
    limiter->setDesktopUser(kDesktop);
    const std::vector<Case> cases = {
        {2001, "process 1#1", 12, 8}, // one other user: an eighth
        {2001, "process 2#2", 4, 0},  // however many processes it has
        {2001, "user 2001", 4, 0},    // or connections whose process is not known
        {2002, "process 3#3", 8, 8},
        {2003, "user 2003", 8, 8},
        {2004, "process 4#4", 10, 8}, // other users together: half
        {2005, "process 5#5", 1, 0},
        {kDesktop, "process 6#6", 20, 16}, // the desktop user's partner: its bucket's share
        {kDesktop, "process 7#7", 8, 4},   // three quarters taken: only light buckets grow
        {kDesktop, "user 1000", 3, 3},
        {kDesktop, "process 8#8", 2, 2},
        {2006, "process 9#9", 1, 0},
    };
    std::vector<std::unique_ptr<CallLimiter::Slot>> slots;
    for (const Case& c : cases) {
        size_t admitted = 0;
        for (size_t i = 0; i < c.calls; ++i) {
            if (auto slot = limiter->acquire(CallOwner{c.uid, c.bucket})) {
                slots.push_back(std::move(slot));
                ++admitted;
            }
        }
        EXPECT_EQ(admitted, c.admitted) << "user " << c.uid << ", " << c.bucket;
    }
    EXPECT_EQ(limiter->active(), 32u + 16 + 4 + 3 + 2);
    // Once the other users leave, their share is free again, and the desktop user's slots count on.
    slots.erase(slots.begin(), slots.begin() + 32);
    EXPECT_NE(limiter->acquire(CallOwner{2005, "process 5#5"}), nullptr);
    EXPECT_EQ(limiter->activeFor(CallOwner{kDesktop, "process 6#6"}), 16u);
}

// The guards' replacements of accept4, recvmsg and SSL_read are linked into the server programs
// only: a program that links the online library alone calls the system's.
int insideThisProgram() {
    return 0;
}

TEST(GuardInterposers, StayOutOfProgramsThatDoNotLinkThem) {
    Dl_info self{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&insideThisProgram), &self), 0);
    for (const char* name : {"accept4", "recvmsg", "SSL_read"}) {
        void* symbol = dlsym(RTLD_DEFAULT, name);
        if (symbol == nullptr) {
            continue; // not loaded at all
        }
        Dl_info info{};
        ASSERT_NE(dladdr(symbol, &info), 0) << name;
        EXPECT_NE(info.dli_fbase, self.dli_fbase) << name << " comes from " << info.dli_fname;
    }
}

} // namespace
