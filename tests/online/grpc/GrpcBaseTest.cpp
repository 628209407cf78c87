#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "online/grpc/CallLimiter.h"
#include "online/grpc/CallerShares.h"
#include "online/grpc/HeaderBlockGuard.h"
#include "online/grpc/PeerAddress.h"

namespace {

using vyx::services::ipc::CallerShares;
using vyx::services::ipc::CallLimiter;
using vyx::services::ipc::CallOwner;
using vyx::services::ipc::HeaderBlockFollower;
using vyx::services::ipc::PeerAddress;
using vyx::services::ipc::requestBytesRule;
using vyx::services::ipc::Resource;
using vyx::services::ipc::ShareRefusal;
using vyx::services::ipc::ShareRule;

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
    CallerShares shares;
    auto limiter = CallLimiter::create(2, 3, shares);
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
    CallerShares shares;
    auto limiter = CallLimiter::create(8, 8, shares);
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
    CallerShares shares;
    shares.setDesktopUser(kDesktop);
    auto limiter = CallLimiter::create(16, 64, shares);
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

// A held call keeps its complete request in memory: its bytes count with the unfinished requests'
// bytes, and a call whose request would pass its user's byte share is refused, taking no slot.
TEST(CallLimiter, CountsTheBytesOfHeldRequests) {
    CallerShares shares;
    shares.setRule(Resource::RequestBytes, requestBytesRule());
    auto limiter = CallLimiter::create(16, 64, shares);
    const ShareRule bytes = requestBytesRule();
    const CallOwner other{2001, "process 1#1"};
    // Another user's unfinished requests already hold all but 100 KiB of its share.
    ASSERT_EQ(shares.take(Resource::RequestBytes, other, false, bytes.perOtherUser - 100 * 1024),
              ShareRefusal::None);
    auto fits = limiter->acquire(other, 60 * 1024);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(limiter->acquire(other, 60 * 1024), nullptr);
    EXPECT_EQ(limiter->activeFor(other), 1u);
    EXPECT_EQ(shares.heldByUser(Resource::RequestBytes, 2001), bytes.perOtherUser - 40 * 1024);
    // The program's own user is not held to another user's share.
    const CallOwner self{static_cast<uint32_t>(geteuid()), "process 2#2"};
    auto own = limiter->acquire(self, 60 * 1024);
    EXPECT_NE(own, nullptr);
    fits.reset();
    own.reset();
    EXPECT_EQ(shares.heldByUser(Resource::RequestBytes, 2001), bytes.perOtherUser - 100 * 1024);
    EXPECT_EQ(shares.held(Resource::Calls), 0u);
}

// Amounts larger than one (request bytes): a take that would pass a bound takes nothing, a give
// never gives back more than its bucket holds, and each resource keeps its own counts.
TEST(CallerShares, TakesWholeAmountsOrNothing) {
    CallerShares shares;
    ShareRule rule;
    rule.total = 1000;
    rule.otherUsers = 500;
    rule.perOtherUser = 300;
    rule.perBucket = 600;
    shares.setRule(Resource::RequestBytes, rule);
    const CallOwner desktopA{1000, "process 1#1"};
    const CallOwner desktopB{1000, "process 2#2"};
    const CallOwner otherA{2001, "process 3#3"};
    const CallOwner otherB{2001, "user 2001"};
    struct Case {
        CallOwner owner;
        bool desktop;
        size_t amount;
        ShareRefusal result;
    };
    const std::vector<Case> cases = {
        {otherA, false, 250, ShareRefusal::None},
        {otherB, false, 51, ShareRefusal::User}, // 301 for that user
        {otherB, false, 50, ShareRefusal::None},
        {CallOwner{2002, "user 2002"}, false, 201, ShareRefusal::OtherUsers},
        {desktopA, true, 601, ShareRefusal::Bucket},
        {desktopA, true, 400, ShareRefusal::None},
        {desktopB, true, 301, ShareRefusal::Total},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shares.take(Resource::RequestBytes, c.owner, c.desktop, c.amount), c.result)
            << c.owner.uid << " " << c.owner.bucket << " " << c.amount;
    }
    EXPECT_EQ(shares.held(Resource::RequestBytes), 700u);
    EXPECT_EQ(shares.held(Resource::Calls), 0u);
    EXPECT_EQ(shares.give(Resource::RequestBytes, otherA, false, 10000), 450u);
    EXPECT_EQ(shares.heldByUser(Resource::RequestBytes, 2001), 50u);
    EXPECT_EQ(shares.give(Resource::RequestBytes, CallOwner{2003, "user 2003"}, false, 5), 450u);
    // What the other user gave back is free for another one.
    EXPECT_EQ(shares.take(Resource::RequestBytes, CallOwner{2002, "user 2002"}, false, 300),
              ShareRefusal::None);
}

// HTTP/2 frames as a client sends them: the follower counts the request bytes of streams the client
// has neither ended nor reset, whatever the read boundaries.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, size_t length) {
    std::string out;
    out += static_cast<char>((length >> 16) & 0xFF);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((stream >> shift) & 0xFF);
    }
    return out + std::string(length, 'x');
}

TEST(HeaderBlockFollower, CountsTheBytesOfUnfinishedRequests) {
    constexpr uint8_t kData = 0, kHeaders = 1, kReset = 3, kSettings = 4;
    constexpr uint8_t kEndStream = 1, kEndHeaders = 4;
    const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, 6);
    struct Case {
        const char* what;
        std::string frames;
        size_t unfinished;
        bool kept;
    };
    std::string manyOpen;
    for (uint32_t stream = 1; stream < 2 * 65; stream += 2) {
        manyOpen += frame(kHeaders, kEndHeaders, stream, 10);
    }
    const std::vector<Case> cases = {
        {"open requests",
         frame(kHeaders, kEndHeaders, 1, 20) + frame(kData, 0, 1, 1000) +
             frame(kHeaders, kEndHeaders, 3, 20) + frame(kData, 0, 3, 500),
         1500, true},
        {"ended by its data",
         frame(kHeaders, kEndHeaders, 1, 20) + frame(kData, 0, 1, 1000) + frame(kData, kEndStream, 1, 10), 0,
         true},
        {"reset by the client",
         frame(kHeaders, kEndHeaders, 1, 20) + frame(kData, 0, 1, 1000) + frame(kReset, 0, 1, 4), 0, true},
        {"no body", frame(kHeaders, kEndHeaders | kEndStream, 1, 20) + frame(kData, 0, 1, 100), 0, true},
        {"data without headers", frame(kData, 0, 5, 100), 0, true},
        {"one over the open requests", manyOpen, 0, false},
        {"ended then sent again",
         frame(kHeaders, kEndHeaders, 1, 20) + frame(kData, kEndStream, 1, 10) + frame(kData, 0, 1, 700) +
             frame(kData, 0, 7, 5),
         0, true},
    };
    for (const Case& c : cases) {
        const std::string stream = preface + c.frames;
        for (const size_t piece : {stream.size(), size_t{1}, size_t{7}}) {
            HeaderBlockFollower follower;
            bool kept = true;
            for (size_t at = 0; at < stream.size() && kept; at += piece) {
                kept = follower.feed(reinterpret_cast<const uint8_t*>(stream.data()) + at,
                                     std::min(piece, stream.size() - at));
            }
            EXPECT_EQ(kept, c.kept) << c.what << ", pieces of " << piece;
            if (kept) {
                EXPECT_EQ(follower.unfinishedBytes(), c.unfinished) << c.what << ", pieces of " << piece;
            }
        }
    }
    // Counted as the bytes arrive, not as a frame announces them.
    HeaderBlockFollower follower;
    const std::string start = preface + frame(kHeaders, kEndHeaders, 1, 20) + frame(kData, 0, 1, 16000);
    ASSERT_TRUE(follower.feed(reinterpret_cast<const uint8_t*>(start.data()), start.size() - 15000));
    EXPECT_EQ(follower.unfinishedBytes(), 1000u);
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
