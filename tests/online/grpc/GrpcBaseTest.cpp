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
using vyx::services::ipc::ClientHelloReader;
using vyx::services::ipc::HeaderBlockFollower;
using vyx::services::ipc::kUnknownUser;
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

constexpr uint32_t kOtherUser = 2001;

TEST(CallLimiter, BoundsInTotalAndReportsIdleOnceTheLastSlotGoes) {
    CallerShares shares;
    auto limiter = CallLimiter::create(3, shares);
    int idle = 0;
    limiter->setIdleHook([&idle] { ++idle; });
    const uint32_t self = geteuid();
    auto a1 = limiter->acquire(self);
    auto a2 = limiter->acquire(self);
    auto a3 = limiter->acquire(self);
    EXPECT_TRUE(a1 && a2 && a3);
    EXPECT_EQ(limiter->acquire(self), nullptr);
    EXPECT_EQ(limiter->active(), 3u);
    // An answered call's slot is free at once, while its object may live on.
    a1->giveBack();
    a1->giveBack();
    EXPECT_EQ(limiter->active(), 2u);
    auto a4 = limiter->acquire(self);
    EXPECT_NE(a4, nullptr);
    a1.reset();
    a2.reset();
    a3.reset();
    EXPECT_EQ(idle, 0);
    a4.reset();
    EXPECT_EQ(idle, 1);
    EXPECT_EQ(limiter->active(), 0u);
}

// Shares are by user: other users hold at most an eighth each and half together, however many
// processes and connections they have; the reserved side is served in the rest, whoever else asks.
TEST(CallLimiter, OtherUsersNeverTakeTheReservedSidesShare) {
    struct Case {
        uint32_t uid;
        size_t calls;
        size_t admitted;
    };
    constexpr uint32_t kDesktop = 1000;
    CallerShares shares;
    shares.setDesktopUser(kDesktop);
    auto limiter = CallLimiter::create(64, shares);
    const uint32_t self = geteuid();
    const std::vector<Case> cases = {
        {kOtherUser, 12, 8},  // one other user: an eighth
        {2002, 8, 8},         // another
        {kUnknownUser, 9, 8}, // peers that cannot be told: one other user together
        {2004, 10, 8},        // other users together: half
        {2005, 1, 0},         //
        {kDesktop, 20, 20},   // the desktop user: the rest
        {self, 13, 12},       // the program's own user shares it, up to the total
        {kDesktop, 1, 0},     //
    };
    std::vector<std::unique_ptr<CallLimiter::Slot>> slots;
    for (const Case& c : cases) {
        size_t admitted = 0;
        for (size_t i = 0; i < c.calls; ++i) {
            if (auto slot = limiter->acquire(c.uid)) {
                slots.push_back(std::move(slot));
                ++admitted;
            }
        }
        EXPECT_EQ(admitted, c.admitted) << "user " << c.uid;
    }
    EXPECT_EQ(limiter->active(), 64u);
    EXPECT_EQ(limiter->activeFor(kDesktop), 20u);
    // Once the other users leave, their share is free again, for them and for the reserved side.
    slots.erase(slots.begin(), slots.begin() + 32);
    EXPECT_NE(limiter->acquire(2005), nullptr);
    EXPECT_NE(limiter->acquire(kDesktop), nullptr);
}

// The desktop user is reserved only while it is the desktop user: when it leaves (or none can be
// told), what it holds counts among the other users' and it takes nothing more until it is within
// their share; the next desktop user's holdings move to the reserved side.
TEST(CallerShares, TheDesktopUserIsReservedOnlyWhileItIsTheDesktopUser) {
    constexpr uint32_t kDesktop = 1000;
    constexpr uint32_t kNext = 1001;
    CallerShares shares;
    shares.setRule(Resource::Calls, vyx::services::ipc::callRule(64));
    EXPECT_FALSE(shares.reserved(kDesktop));
    shares.setDesktopUser(kDesktop);
    EXPECT_TRUE(shares.reserved(kDesktop));
    EXPECT_TRUE(shares.reserved(geteuid()));
    EXPECT_FALSE(shares.reserved(kUnknownUser));
    ASSERT_EQ(shares.take(Resource::Calls, kDesktop, 20), ShareRefusal::None);
    ASSERT_EQ(shares.take(Resource::Calls, kNext, 8), ShareRefusal::None);
    EXPECT_EQ(shares.heldByOtherUsers(Resource::Calls), 8u);

    shares.setDesktopUser(kUnknownUser);
    EXPECT_FALSE(shares.reserved(kDesktop));
    EXPECT_EQ(shares.heldByOtherUsers(Resource::Calls), 28u);
    EXPECT_EQ(shares.take(Resource::Calls, kDesktop, 1), ShareRefusal::User);
    EXPECT_EQ(shares.take(Resource::Calls, 2002, 5), ShareRefusal::OtherUsers);
    EXPECT_EQ(shares.take(Resource::Calls, 2002, 4), ShareRefusal::None);
    EXPECT_EQ(shares.give(Resource::Calls, kDesktop, 13), 19u);
    EXPECT_EQ(shares.heldByOtherUsers(Resource::Calls), 19u);
    EXPECT_EQ(shares.take(Resource::Calls, kDesktop, 1), ShareRefusal::None);

    shares.setDesktopUser(kNext);
    EXPECT_EQ(shares.heldByOtherUsers(Resource::Calls), 12u);
    EXPECT_EQ(shares.take(Resource::Calls, kNext, 40), ShareRefusal::None);
    EXPECT_EQ(shares.give(Resource::Calls, kNext, 48), 12u);
    EXPECT_EQ(shares.heldByOtherUsers(Resource::Calls), 12u);
}

// A held call keeps its complete request in memory: its bytes count with the unfinished requests'
// bytes, and a call whose request would pass its user's byte share is refused, taking no slot.
TEST(CallLimiter, CountsTheBytesOfHeldRequests) {
    CallerShares shares;
    shares.setRule(Resource::RequestBytes, requestBytesRule());
    auto limiter = CallLimiter::create(64, shares);
    const ShareRule bytes = requestBytesRule();
    // Another user's unfinished requests already hold all but 100 KiB of its share.
    ASSERT_EQ(shares.take(Resource::RequestBytes, kOtherUser, bytes.perOtherUser - 100 * 1024),
              ShareRefusal::None);
    auto fits = limiter->acquire(kOtherUser, 60 * 1024);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(limiter->acquire(kOtherUser, 60 * 1024), nullptr);
    EXPECT_EQ(limiter->activeFor(kOtherUser), 1u);
    EXPECT_EQ(shares.heldByUser(Resource::RequestBytes, kOtherUser), bytes.perOtherUser - 40 * 1024);
    // The program's own user is not held to another user's share.
    auto own = limiter->acquire(geteuid(), 60 * 1024);
    EXPECT_NE(own, nullptr);
    fits.reset();
    own.reset();
    EXPECT_EQ(shares.heldByUser(Resource::RequestBytes, kOtherUser), bytes.perOtherUser - 100 * 1024);
    EXPECT_EQ(shares.held(Resource::Calls), 0u);
}

// Amounts larger than one (request bytes): a take that would pass a bound takes nothing, a give
// never gives back more than its user holds, and each resource keeps its own counts.
TEST(CallerShares, TakesWholeAmountsOrNothing) {
    CallerShares shares;
    ShareRule rule;
    rule.total = 1000;
    rule.otherUsers = 500;
    rule.perOtherUser = 300;
    shares.setRule(Resource::RequestBytes, rule);
    const uint32_t self = geteuid();
    struct Case {
        uint32_t uid;
        size_t amount;
        ShareRefusal result;
    };
    const std::vector<Case> cases = {
        {kOtherUser, 250, ShareRefusal::None}, {kOtherUser, 51, ShareRefusal::User}, // 301 for that user
        {kOtherUser, 50, ShareRefusal::None},  {2002, 201, ShareRefusal::OtherUsers},
        {self, 701, ShareRefusal::Total},      {self, 400, ShareRefusal::None},
        {self, 301, ShareRefusal::Total},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shares.take(Resource::RequestBytes, c.uid, c.amount), c.result) << c.uid << " " << c.amount;
    }
    EXPECT_EQ(shares.held(Resource::RequestBytes), 700u);
    EXPECT_EQ(shares.held(Resource::Calls), 0u);
    EXPECT_EQ(shares.give(Resource::RequestBytes, kOtherUser, 10000), 400u);
    EXPECT_EQ(shares.heldByUser(Resource::RequestBytes, kOtherUser), 0u);
    EXPECT_EQ(shares.give(Resource::RequestBytes, 2003, 5), 400u);
    // What the other user gave back is free for another one.
    EXPECT_EQ(shares.take(Resource::RequestBytes, 2002, 300), ShareRefusal::None);
}

// The connections other users may hold together stay within half of the descriptors the program
// has free for them (its limit less the 48 it keeps and those it holds for anything else), so that
// the descriptors left free are never fewer than the other users hold, at any limit and whatever
// the program holds itself.
TEST(CallerShares, OtherUsersConnectionsFollowTheFreeDescriptors) {
    using vyx::services::ipc::connectionRule;
    struct Case {
        int limit;
        size_t own;
        size_t otherUsers;
        size_t perOtherUser;
    };
    for (const Case& c : {Case{1024, 0, 384, 16}, Case{1 << 20, 500, 384, 16}, Case{256, 0, 104, 16},
                          Case{1024, 85, 384, 16}, Case{200, 85, 33, 16}, Case{200, 140, 6, 6},
                          Case{200, 152, 0, 0}, Case{200, 500, 0, 0}, Case{60, 0, 6, 6}, Case{10, 0, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.limit) + " less " + std::to_string(c.own));
        const auto rule = connectionRule(c.limit, c.own);
        EXPECT_EQ(rule.otherUsers, c.otherUsers);
        EXPECT_EQ(rule.perOtherUser, c.perOtherUser);
        EXPECT_EQ(rule.total, 512u);
        // What is left free once other users hold their part.
        const size_t free = c.limit - std::min<size_t>(c.limit, 48 + c.own + rule.otherUsers);
        EXPECT_GE(free, rule.otherUsers);
    }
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

// A TLS record as a client sends it.
std::string record(uint8_t type, const std::string& payload) {
    std::string out;
    out += static_cast<char>(type);
    out += '\x03';
    out += '\x01';
    out += static_cast<char>((payload.size() >> 8) & 0xFF);
    out += static_cast<char>(payload.size() & 0xFF);
    return out + payload;
}

// The client random is read from the hello however it is cut, into reads and into records; what is
// no hello is told so at once.
TEST(ClientHelloReader, ReadsTheClientRandomOfTheHello) {
    std::string random;
    for (int i = 0; i < 32; ++i) {
        random += static_cast<char>(0xA0 + i);
    }
    // Type, a three-byte length, the version, the random, then the rest of the hello.
    const std::string hello = std::string("\x01\x00\x01\x00\x03\x03", 6) + random + std::string(200, 'h');
    std::string empties;
    for (int i = 0; i < 17; ++i) {
        empties += record(0x16, "");
    }
    struct Case {
        const char* what;
        std::string stream;
        ClientHelloReader::Verdict verdict;
    };
    const std::vector<Case> cases = {
        {"one record", record(0x16, hello), ClientHelloReader::Verdict::Found},
        {"cut into records",
         record(0x16, hello.substr(0, 3)) + record(0x16, "") + record(0x16, hello.substr(3, 20)) +
             record(0x16, hello.substr(23)),
         ClientHelloReader::Verdict::Found},
        {"an alert first", record(0x15, "\x02\x28") + record(0x16, hello),
         ClientHelloReader::Verdict::NotAHello},
        {"not a hello", record(0x16, "\x02" + hello.substr(1)), ClientHelloReader::Verdict::NotAHello},
        {"plain HTTP/2", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ClientHelloReader::Verdict::NotAHello},
        {"too many records", empties + record(0x16, hello), ClientHelloReader::Verdict::NotAHello},
        {"cut short", record(0x16, hello).substr(0, 30), ClientHelloReader::Verdict::Reading},
    };
    for (const Case& c : cases) {
        for (const size_t piece : {c.stream.size(), size_t{1}, size_t{7}}) {
            ClientHelloReader reader;
            for (size_t at = 0; at < c.stream.size(); at += piece) {
                (void)reader.feed(reinterpret_cast<const uint8_t*>(c.stream.data()) + at,
                                  std::min(piece, c.stream.size() - at));
            }
            EXPECT_EQ(reader.verdict(), c.verdict) << c.what << ", pieces of " << piece;
            if (reader.verdict() == ClientHelloReader::Verdict::Found) {
                EXPECT_EQ(std::string(reader.random().begin(), reader.random().end()), random) << c.what;
            }
        }
    }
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
