// The session cache: keys, replacement, expiry and tickets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "netsdk/platform/netlib.h"
#include "netsdk/tls/quenbypriv.h"

namespace {

// Exercises the session cache against a clock that the tests move by hand. The fixture routes the
// library's tick through gTick and zeroes the shared session table, so each test starts with no
// entries at tick 1000. A FakeConnection supplies the secure state that QuenbySessionStore and
// QuenbySessionStoreTicket read; a lookup by host and port then fills the caller's entry or
// reports a miss. The table and the trust settings are global to the process, so these tests must
// not run side by side within it.
std::atomic<uint32_t> gTick{1000};
uint32_t testTick() {
    return gTick;
}

// A connection record with a secure state filled as after a handshake, without any socket.
class FakeConnection {
public:
    explicit FakeConnection(const char* host, int32_t port)
        : mRef(QuenbyCreate()), mSecure(new QuenbySecureT()) {
        NetLibStrnzcpy(mRef->host, host, (int32_t)sizeof(mRef->host));
        mRef->port = port;
        // Lent, not handed over: mSecure stays the owner, and the destructor takes the pointer
        // back.
        mRef->secure = mSecure.get();
        mSecure->suite = QuenbySuiteFind(0xC02F, 0xffffffffu);
        mSecure->version = QUENBY_VERSION_TLS12;
        // The low byte of the port marks the session ID, so a test can tell which connection an
        // entry came from: 443 is 0x1BB and gives 0xBB, 8443 is 0x20FB and gives 0xFB.
        memset(mSecure->sessionId, port & 0xff, QUENBY_SESSION_ID_SIZE);
        memset(mSecure->keys.masterSecret, 0x33, QUENBY_MASTER_SIZE);
        memset(mSecure->keys.resumptionSecret, 0x44, QUENBY_SECRET_MAX);
        // the server was judged under the trust settings now in force
        mSecure->trustGeneration = QuenbyTrustGeneration();
    }
    ~FakeConnection() {
        // Must come before QuenbyDestroy: the unique_ptr frees the secure state after this body,
        // so the record must no longer point to it.
        mRef->secure = nullptr;
        QuenbyDestroy(mRef);
    }
    QuenbyRefT* ref() { return mRef; }
    QuenbySecureT* secure() { return mSecure.get(); }

private:
    QuenbyRefT* mRef;
    std::unique_ptr<QuenbySecureT> mSecure;
};

// Builds a TLS 1.3 NewSessionTicket body without its handshake header: lifetime in seconds, age
// add 0x01020304, a two-byte nonce behind its length, the ticket behind a two-byte length, and an
// empty extension list. The size is ticketLength + 15, so a 100-byte ticket gives 115 bytes.
// ticketLength must stay below 65536 to fit its length field.
std::vector<uint8_t> newSessionTicket(uint32_t lifetime, size_t ticketLength) {
    std::vector<uint8_t> body = {(uint8_t)(lifetime >> 24),
                                 (uint8_t)(lifetime >> 16),
                                 (uint8_t)(lifetime >> 8),
                                 (uint8_t)lifetime,
                                 1,
                                 2,
                                 3,
                                 4,
                                 2,
                                 0xaa,
                                 0xbb};
    body.push_back((uint8_t)(ticketLength >> 8));
    body.push_back((uint8_t)ticketLength);
    body.insert(body.end(), ticketLength, 0x5c);
    body.push_back(0);
    body.push_back(0);
    return body;
}

class QuenbySessionCache : public ::testing::Test {
protected:
    void SetUp() override {
        NetLibTickSet(testTick);
        gTick = 1000;
        // a fresh cache: drop whatever the other tests left
        QuenbyStateT* state = Quenby_pState;
        // The library state must exist before the fixture runs; if it does not, this ends SetUp
        // before the memset reaches through a null pointer.
        ASSERT_NE(state, nullptr);
        memset(state->sessions, 0, sizeof(state->sessions));
    }
    // Takes testTick out again, so that later tests in the program do not run on a clock that
    // stands still.
    void TearDown() override { NetLibTickSet(nullptr); }
};

TEST_F(QuenbySessionCache, StoredSessionLivesTwoHoursLessTheMargin) {
    FakeConnection conn("example.test", 443);
    QuenbySessionStore(conn.ref());
    QuenbySessionT entry;
    // Two hours are 7200000 ms. The last hit is at 7199750 and the miss one tick later, so an
    // entry with less than 250 ms left already counts as expired.
    gTick = 1000 + 7199750;
    ASSERT_TRUE(QuenbySessionLookup("example.test", 443, &entry));
    EXPECT_EQ(entry.isTicket, 0);
    EXPECT_EQ(entry.suite, 0xC02F);
    EXPECT_EQ(entry.sessionId[0], 443 & 0xff);
    gTick = 1000 + 7199751;
    EXPECT_FALSE(QuenbySessionLookup("example.test", 443, &entry));
}

TEST_F(QuenbySessionCache, HostAndPortAreTheKey) {
    FakeConnection a("example.test", 443);
    FakeConnection b("example.test", 8443);
    QuenbySessionStore(a.ref());
    QuenbySessionStore(b.ref());
    QuenbySessionT entry;
    ASSERT_TRUE(QuenbySessionLookup("example.test", 8443, &entry));
    EXPECT_EQ(entry.sessionId[0], 8443 & 0xff);
    // The host is compared with its case, so a capital letter makes it another key.
    EXPECT_FALSE(QuenbySessionLookup("Example.test", 443, &entry));
    QuenbySessionRemove("example.test", 443);
    EXPECT_FALSE(QuenbySessionLookup("example.test", 443, &entry));
    EXPECT_TRUE(QuenbySessionLookup("example.test", 8443, &entry));
}

// A session or ticket is resumed only under the trust settings its server was judged with.
TEST_F(QuenbySessionCache, TrustChangeEndsResumption) {
    FakeConnection session("session.test", 443);
    FakeConnection tickets("tickets.test", 443);
    tickets.secure()->suite = QuenbySuiteFind(0x1302, 0xffffffffu);
    QuenbySessionStore(session.ref());
    std::vector<uint8_t> ticket = newSessionTicket(3600, 100);
    QuenbySessionStoreTicket(tickets.ref(), ticket.data(), (int32_t)ticket.size());
    QuenbySessionT entry;
    ASSERT_TRUE(QuenbySessionLookup("session.test", 443, &entry));
    ASSERT_TRUE(QuenbySessionTicketLookup("tickets.test", 443, &entry));
    // This moves the trust generation on while both entries keep the one they were stored under.
    // gTick has not moved, so the misses below cannot come from expiry.
    QuenbyCertSetMakersConfig(nullptr, "ca.session.test");
    EXPECT_FALSE(QuenbySessionLookup("session.test", 443, &entry));
    EXPECT_FALSE(QuenbySessionTicketLookup("tickets.test", 443, &entry));
    // judged again under the new settings: resumed again
    session.secure()->trustGeneration = QuenbyTrustGeneration();
    QuenbySessionStore(session.ref());
    EXPECT_TRUE(QuenbySessionLookup("session.test", 443, &entry));
    QuenbyCertSetMakersConfig(nullptr, "");
}

TEST_F(QuenbySessionCache, ThirtyThirdServerReplacesTheLeastRecentlyUsed) {
    // Fills every slot with use times 1000, 1001 and so on, which leaves host0 the oldest until it
    // is looked up.
    for (int i = 0; i < QUENBY_SESSION_COUNT; ++i) {
        gTick = 1000 + i;
        FakeConnection conn(("host" + std::to_string(i)).c_str(), 443);
        QuenbySessionStore(conn.ref());
    }
    QuenbySessionT entry;
    gTick = 2000;
    ASSERT_TRUE(QuenbySessionLookup("host0", 443, &entry)); // host1 is now the least recently used
    FakeConnection extra("host32", 443);
    // No slot is free, so one entry has to go. The lookup at 2000 raised host0 from 1000, which
    // leaves host1 with 1001 as the lowest; ordering by store time alone would have dropped host0.
    QuenbySessionStore(extra.ref());
    EXPECT_TRUE(QuenbySessionLookup("host0", 443, &entry));
    EXPECT_FALSE(QuenbySessionLookup("host1", 443, &entry));
    EXPECT_TRUE(QuenbySessionLookup("host32", 443, &entry));
}

TEST_F(QuenbySessionCache, TicketsAreBoundedAndTheirLifetimeDoesNotOverflow) {
    FakeConnection conn("tickets.test", 443);
    // 0x1302 is AES-256-GCM with SHA-384, and the hash expected in the stored ticket follows from
    // it.
    conn.secure()->suite = QuenbySuiteFind(0x1302, 0xffffffffu);
    QuenbySessionT entry;
    // A ticket over the limit is dropped whole rather than cut short, and leaves no entry behind.
    std::vector<uint8_t> tooLong = newSessionTicket(3600, 2000);
    QuenbySessionStoreTicket(conn.ref(), tooLong.data(), (int32_t)tooLong.size());
    EXPECT_FALSE(QuenbySessionTicketLookup("tickets.test", 443, &entry));
    std::vector<uint8_t> longest = newSessionTicket(3600, QUENBY_TICKET_MAX);
    QuenbySessionStoreTicket(conn.ref(), longest.data(), (int32_t)longest.size());
    ASSERT_TRUE(QuenbySessionTicketLookup("tickets.test", 443, &entry));
    EXPECT_EQ(entry.ticket.ticketLength, QUENBY_TICKET_MAX);
    EXPECT_EQ(entry.ticket.hash, CRYPTO_HASH_SHA384);
    EXPECT_EQ(entry.ticket.nonceLength, 2);
    EXPECT_EQ(entry.ticket.ageAdd, 0x01020304u);
    // a lifetime of 2^32-1 seconds must not wrap into an already expired (or nearly endless) entry
    std::vector<uint8_t> huge = newSessionTicket(0xffffffffu, 100);
    QuenbySessionStoreTicket(conn.ref(), huge.data(), (int32_t)huge.size());
    gTick = 1000 + 3600 * 1000;
    EXPECT_TRUE(QuenbySessionTicketLookup("tickets.test", 443, &entry));
    // Eight days are 691200000 ms, which still fits the 32-bit tick. The miss shows that the entry
    // lives for less than the announced lifetime.
    gTick = 1000 + 8u * 24 * 3600 * 1000;
    EXPECT_FALSE(QuenbySessionTicketLookup("tickets.test", 443, &entry));
    // truncated messages are ignored
    for (size_t cut = 0; cut < longest.size(); cut += 97) {
        // A host name of its own keeps the entry stored for tickets.test from answering the
        // lookup.
        FakeConnection other("cut.test", 443);
        QuenbySessionStoreTicket(other.ref(), longest.data(), (int32_t)cut);
        EXPECT_FALSE(QuenbySessionTicketLookup("cut.test", 443, &entry)) << cut;
    }
}

} // namespace
