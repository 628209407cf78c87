#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>

#include "online/grpc/CallLimiter.h"
#include "online/grpc/PeerAddress.h"

namespace {

using vyx::services::ipc::CallLimiter;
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

TEST(CallLimiter, BoundsPerClientAndInTotalAndReportsIdle) {
    auto limiter = CallLimiter::create(2, 3);
    int idle = 0;
    limiter->setIdleHook([&idle] { ++idle; });
    auto a1 = limiter->acquire("a");
    auto a2 = limiter->acquire("a");
    EXPECT_TRUE(a1 && a2);
    EXPECT_EQ(limiter->acquire("a"), nullptr);
    auto b1 = limiter->acquire("b");
    EXPECT_NE(b1, nullptr);
    EXPECT_EQ(limiter->acquire("c"), nullptr);
    EXPECT_EQ(limiter->active(), 3u);
    a1.reset();
    EXPECT_EQ(limiter->activeFor("a"), 1u);
    EXPECT_NE(limiter->acquire("c"), nullptr); // released at once again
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
        auto slot = limiter->acquire(cases[i].client);
        EXPECT_EQ(slot != nullptr, cases[i].admitted) << "call " << i << " of " << cases[i].client;
        if (slot != nullptr) {
            slots.push_back(std::move(slot));
        }
    }
    EXPECT_EQ(limiter->activeFor("greedy"), 6u);
    EXPECT_EQ(limiter->activeFor("light"), 2u);
    EXPECT_EQ(limiter->activeFor("refused"), 0u);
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
