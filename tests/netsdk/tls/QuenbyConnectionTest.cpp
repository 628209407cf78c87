// The connection and record layer against a scripted peer on loopback: malformed and hostile records end
// the connection with the right code and alert; the ClientHello carries what the settings ask for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TlsTestSupport.h"
#include "base/thread/ThreadAnnotations.h"
#include "netsdk/tls/quenbypriv.h"

using namespace vyx::test::tls;

namespace {

using Bytes = std::vector<uint8_t>;

// Accepts one connection, records what the client sends and answers with a script once the first record
// (the ClientHello) has arrived.
class ScriptedPeer {
public:
    // Binds to port 0 so that the system picks a free port, then reads it back. Listening starts
    // before the constructor returns, so a client may connect at once, even if the thread has not
    // run yet. The thread is started in the body because run() uses members declared after
    // mThread, which are all initialised by then.
    explicit ScriptedPeer(Bytes answer) : mAnswer(std::move(answer)) {
        mListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mListen, (sockaddr*)&addr, sizeof(addr));
        socklen_t size = sizeof(addr);
        getsockname(mListen, (sockaddr*)&addr, &size);
        mPort = ntohs(addr.sin_port);
        listen(mListen, 1);
        mThread = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        mStop = true;
        // The listening socket may be closed only after the join, since run() may still be polling
        // it. The thread sees mStop after at most one poll timeout of 10 ms.
        mThread.join();
        close(mListen);
    }
    int port() const { return mPort; }
    Bytes received() VEY_EXCLUDES(mMutex) {
        Vey::Thread::LockGuard lock(mMutex);
        // Returns a copy, so callers can parse it without the lock while the thread goes on
        // appending.
        return mReceived;
    }
    // The body of the first handshake message the client sent (ClientHello without headers).
    Bytes clientHello() {
        Bytes data = received();
        if (data.size() < 9) {
            return {};
        }
        // Skips 5 bytes of record header and 4 of handshake header, and stops at the end of the
        // first record. With length bytes 0x02 0x00 the body is bytes 9 to 516, and later records
        // such as an alert are left out.
        return Bytes(data.begin() + 9,
                     data.begin() + std::min<size_t>(data.size(), 5 + ((data[3] << 8) | data[4])));
    }

private:
    void run() {
        int conn = -1;
        bool answered = false;
        // With a 10 ms poll, 6000 idle rounds end the thread after about a minute even if nobody
        // stops it.
        for (int rounds = 0; rounds < 6000 && !mStop; ++rounds) {
            // Waits on the listener until a client is there, and from then on only on that
            // connection.
            pollfd entry = {conn < 0 ? mListen : conn, POLLIN, 0};
            if (poll(&entry, 1, 10) <= 0) {
                continue;
            }
            if (conn < 0) {
                conn = accept(mListen, nullptr, nullptr);
                continue;
            }
            uint8_t buffer[65536];
            ssize_t n = recv(conn, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            {
                // The lock covers just the append, because received() below takes the same mutex.
                Vey::Thread::LockGuard lock(mMutex);
                mReceived.insert(mReceived.end(), buffer, buffer + n);
            }
            Bytes data = received();
            // TCP may deliver the hello in pieces, so the script waits for the 5 header bytes plus
            // the length they announce. A header announcing 0 is complete after 5 bytes, which the
            // plain TCP test relies on.
            if (!answered && data.size() >= 5 && data.size() >= 5u + ((data[3] << 8) | data[4])) {
                // The script goes out once, but the loop keeps recording so that an alert sent in
                // reply is seen.
                answered = true;
                (void)!send(conn, mAnswer.data(), mAnswer.size(), MSG_NOSIGNAL);
            }
        }
        if (conn >= 0) {
            close(conn);
        }
    }
    Bytes mAnswer;
    int mListen = -1;
    int mPort = 0;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    Vey::Thread::StdMutex mMutex;
    // Written by the peer thread and read by the test thread.
    Bytes mReceived VEY_GUARDED_BY(mMutex);
};

// Lets a connection be released on each way out of a test, including the return made by a failed
// ASSERT.
struct RefDeleter {
    void operator()(QuenbyRefT* ref) const { QuenbyDestroy(ref); }
};
using RefPtr = std::unique_ptr<QuenbyRefT, RefDeleter>;

Bytes record(uint8_t type, const Bytes& body, uint8_t major = 3, uint8_t minor = 3) {
    // The length is 16 bits, high byte first: a body of 300 bytes gives 0x01 0x2C.
    Bytes out = {type, major, minor, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes handshakeMessage(uint8_t type, const Bytes& body) {
    // Handshake messages carry a 24-bit length, so 300 bytes give 0x00 0x01 0x2C.
    Bytes out = {type, (uint8_t)(body.size() >> 16), (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes serverHello(uint16_t version, uint16_t suite, const Bytes& random = Bytes(32, 0x42),
                  const Bytes& ext = {}) {
    Bytes body = {(uint8_t)(version >> 8), (uint8_t)version};
    body.insert(body.end(), random.begin(), random.end());
    // A zero-length session id. The zero after the suite is the null compression method.
    body.push_back(0);
    body.push_back((uint8_t)(suite >> 8));
    body.push_back((uint8_t)suite);
    body.push_back(0);
    // Without extensions their length field is left out too, and the body is 2 + 32 + 1 + 2 + 1 =
    // 38 bytes.
    if (!ext.empty()) {
        body.push_back((uint8_t)(ext.size() >> 8));
        body.push_back((uint8_t)ext.size());
        body.insert(body.end(), ext.begin(), ext.end());
    }
    return handshakeMessage(2, body);
}

// Connects to the peer and drives until the connection fails or the peer has seen more than the hello.
int32_t runAgainst(ScriptedPeer& peer, int32_t highest = 0x0303,
                   const std::function<void(QuenbyRefT*)>& setup = {}) {
    RefPtr ref(QuenbyCreate());
    // Set before the setup callback runs, so that a test can override it there.
    QuenbyControl(ref.get(), 'vers', highest, 0, nullptr);
    if (setup) {
        setup(ref.get());
    }
    if (QuenbyConnect(ref.get(), 1, "localhost", 0x7f000001u, peer.port()) != 0) {
        // Marks a connection that could not even be started.
        return 1;
    }
    drive(
        ref.get(), [&] { return QuenbyStatus(ref.get(), 'fail', nullptr, 0) != 0; }, 20000);
    // Reads 0 if the time ran out without a failure. The connection is destroyed on return, but
    // the peer lives on and keeps what it received.
    return QuenbyStatus(ref.get(), 'fail', nullptr, 0);
}

// The alert record the client sent after its ClientHello, as (level, description); (-1, -1) for none.
std::pair<int, int> sentAlert(ScriptedPeer& peer, int milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Polls, because the peer thread may record the alert some time after the client has reported
    // its failure.
    while (std::chrono::steady_clock::now() < deadline) {
        Bytes data = peer.received();
        if (data.size() >= 5) {
            // Offset of the second record. An unencrypted alert is 5 header bytes and 2 body
            // bytes, so 7 more bytes must be there, with the level at offset 5 and the description
            // at 6.
            size_t first = 5u + ((data[3] << 8) | data[4]);
            if (data.size() >= first + 7 && data[first] == QUENBY_CONTENT_ALERT) {
                return {data[first + 5], data[first + 6]};
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {-1, -1};
}

TEST(QuenbyRecordLayer, HostileFirstAnswers) {
    struct Row {
        const char* name;
        Bytes answer;
        int32_t highest;
        int32_t code;
        int alert; // -1: none sent
    };
    Bytes downgrade(32, 0x11);
    // A server that supports TLS 1.3 but negotiates 1.2 marks the last 8 of its 32 random bytes
    // like this. A client that offered 1.3 must then refuse, so that row runs with 0x0304 as its
    // highest version.
    memcpy(downgrade.data() + 24, "DOWNGRD\x01", 8);
    // Some rows send only a header, to show that the client judges by the announced length and
    // does not wait for the body. The overflow row announces 0x9001 = 36865 bytes in the record
    // header, and the row with the message too long for the buffer announces 0x9000 = 36864 in the
    // handshake header.
    const Row rows[] = {
        {"ssl2 record", {0x80, 0x2e, 0x01, 0x03, 0x01, 0, 0}, 0x0303, QUENBY_ERR_SSL2, -1},
        {"version byte 2", {0x16, 0x02, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, 0x0303, QUENBY_ERR_NOT_TLS, -1},
        {"record overflow",
         {0x16, 0x03, 0x03, 0x90, 0x01},
         0x0303,
         QUENBY_ERR_HANDSHAKE,
         QUENBY_ALERT_RECORD_OVERFLOW},
        {"close notify in handshake", record(21, {1, 0}), 0x0303, QUENBY_ERR_HANDSHAKE, -1},
        {"fatal alert", record(21, {2, 40}), 0x0303, QUENBY_ERR_HANDSHAKE, -1},
        {"unknown content type", record(24, {1, 2}), 0x0303, QUENBY_ERR_HANDSHAKE,
         QUENBY_ALERT_UNEXPECTED_MESSAGE},
        {"application data while awaiting", record(23, {1, 2, 3}), 0x0303, QUENBY_ERR_HANDSHAKE,
         QUENBY_ALERT_DECODE_ERROR},
        {"message too long for the buffer", record(22, {2, 0x00, 0x90, 0x00}), 0x0303, QUENBY_ERR_HANDSHAKE,
         QUENBY_ALERT_DECODE_ERROR},
        {"truncated server hello", record(22, handshakeMessage(2, {3, 3, 0, 0})), 0x0303,
         QUENBY_ERR_HANDSHAKE, QUENBY_ALERT_DECODE_ERROR},
        {"suite not offered", record(22, serverHello(0x0303, 0x0005)), 0x0303, QUENBY_ERR_SUITE,
         QUENBY_ALERT_HANDSHAKE_FAILURE},
        {"version below lowest", record(22, serverHello(0x0300, 0x002F)), 0x0303, QUENBY_ERR_VERSION_LOW,
         QUENBY_ALERT_PROTOCOL_VERSION},
        {"downgrade sentinel", record(22, serverHello(0x0303, 0xC02F, downgrade)), 0x0304,
         QUENBY_ERR_HANDSHAKE, QUENBY_ALERT_ILLEGAL_PARAMETER},
        {"server only message", record(22, handshakeMessage(1, {0})), 0x0303, QUENBY_ERR_HANDSHAKE,
         QUENBY_ALERT_DECODE_ERROR},
        {"tls13 change cipher spec of two bytes", record(20, {1, 1}), 0x0304, QUENBY_ERR_HANDSHAKE,
         QUENBY_ALERT_DECODE_ERROR},
        {"tls12 change cipher spec too early", record(20, {1}), 0x0303, QUENBY_ERR_HANDSHAKE,
         QUENBY_ALERT_DECODE_ERROR},
    };
    for (const Row& row : rows) {
        // Each row needs its own peer, since a peer accepts one connection and answers once.
        ScriptedPeer peer(row.answer);
        EXPECT_EQ(runAgainst(peer, row.highest), row.code) << row.name;
        // the client has failed already: an alert it sent is on its way, none comes later
        std::pair<int, int> alert = sentAlert(peer, row.alert < 0 ? 200 : 5000);
        if (row.alert < 0) {
            EXPECT_EQ(alert.first, -1) << row.name;
        } else {
            // Level 2 is fatal, the level expected for each alert the client sends here.
            EXPECT_EQ(alert, std::make_pair(2, row.alert)) << row.name;
        }
    }
}

TEST(QuenbyRecordLayer, SecondHelloRetryIsUnexpected) {
    static const uint8_t retry[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                      0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                      0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    // TLS 1.3 has no message type of its own for a retry request: it is a ServerHello recognised
    // by a fixed random value.
    Bytes random(retry, retry + 32);
    // Extension 43 selects version 0x0304 and extension 51 asks for a share of group 0x001d. The
    // client's first share is for group 0x0017, so the first retry asks for a real change and only
    // the repetition is at fault.
    Bytes ext = {0, 43, 0, 2, 3, 4, 0, 51, 0, 2, 0, 0x1d};
    Bytes hrr = serverHello(0x0303, 0x1301, random, ext);
    Bytes answer = record(22, hrr);
    Bytes second = record(22, hrr);
    // Both retries go into one answer because the peer sends its script only once. The second is
    // already waiting when the client has dealt with the first.
    answer.insert(answer.end(), second.begin(), second.end());
    ScriptedPeer peer(answer);
    EXPECT_EQ(runAgainst(peer, 0x0304), QUENBY_ERR_HANDSHAKE);
}

TEST(QuenbyRecordLayer, OneByteTls13ChangeCipherSpecIsDropped) {
    ScriptedPeer peer(record(20, {1}));
    RefPtr ref(QuenbyCreate());
    QuenbyControl(ref.get(), 'vers', 0x0304, 0, nullptr);
    ASSERT_EQ(QuenbyConnect(ref.get(), 1, "localhost", 0x7f000001u, peer.port()), 0);
    // More than 100 received bytes show that the hello is on its way. The peer answers once the
    // record is complete.
    drive(
        ref.get(), [&] { return peer.received().size() > 100; }, 5000);
    // An ignored record leaves no sign to wait for, so the connection is simply updated for at
    // least 200 ms, time enough for the answer to arrive and be processed.
    for (int i = 0; i < 200; ++i) {
        QuenbyUpdate(ref.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(QuenbyStatus(ref.get(), 'fail', nullptr, 0), 0);
}

// Extensions of a ClientHello body, type -> content.
std::map<int, Bytes> extensions(const Bytes& hello, std::vector<uint16_t>* suites) {
    std::map<int, Bytes> out;
    // Walks the variable-length fields in order after version and random. With an empty session id
    // and 20 suites the suite length is at 35, the compression methods at 77, the extension length
    // at 79 and the first extension at 81. The checked at() throws when the hello is empty,
    // instead of reading past its end.
    size_t p = 2 + 32;
    p += 1 + hello.at(p);
    size_t suitesLength = (hello.at(p) << 8) | hello.at(p + 1);
    for (size_t i = 0; i < suitesLength; i += 2) {
        // Appends, so a caller that reuses the vector has to clear it first.
        suites->push_back((uint16_t)((hello.at(p + 2 + i) << 8) | hello.at(p + 3 + i)));
    }
    p += 2 + suitesLength;
    p += 1 + hello.at(p);
    size_t end = p + 2 + ((hello.at(p) << 8) | hello.at(p + 1));
    p += 2;
    while (p + 4 <= end) {
        int type = (hello[p] << 8) | hello[p + 1];
        size_t length = (hello[p + 2] << 8) | hello[p + 3];
        // The map sorts by type, so the order on the wire is lost, and a repeated type would keep
        // only its last content.
        out[type] = Bytes(hello.begin() + p + 4, hello.begin() + p + 4 + length);
        p += 4 + length;
    }
    return out;
}

Bytes helloOf(int32_t highest, const std::function<void(QuenbyRefT*)>& setup = {}) {
    // A fatal alert as the answer ends the connection as soon as the hello has been read, which
    // keeps these tests short.
    ScriptedPeer peer(record(21, {2, 40}));
    runAgainst(peer, highest, setup);
    return peer.clientHello();
}

// Without settings a connection offers TLS 1.3 and 1.2, nothing older.
TEST(QuenbyClientHello, DefaultOffersTls13AndTls12Only) {
    ScriptedPeer peer(record(21, {2, 40}));
    // Does not go through runAgainst, because that always sets 'vers' and the defaults would no
    // longer be tested.
    RefPtr ref(QuenbyCreate());
    ASSERT_EQ(QuenbyConnect(ref.get(), 1, "localhost", 0x7f000001u, peer.port()), 0);
    drive(
        ref.get(), [&] { return QuenbyStatus(ref.get(), 'fail', nullptr, 0) != 0; }, 20000);
    std::vector<uint16_t> suites;
    std::map<int, Bytes> ext = extensions(peer.clientHello(), &suites);
    // One byte of list length, 4, then versions 0x0304 and 0x0303.
    EXPECT_EQ(ext[43], (Bytes{4, 3, 4, 3, 3}));
    ASSERT_FALSE(suites.empty());
    EXPECT_EQ(suites[0], 0x1301);
    // 2 bytes of list length, 4 for group and key length, and 65 for an uncompressed point on the
    // P-256 curve.
    EXPECT_EQ(ext[51].size(), 2u + 4 + 65);
}

TEST(QuenbyClientHello, Tls12OffersItsSuitesInTableOrder) {
    Bytes hello = helloOf(0x0303);
    ASSERT_GT(hello.size(), 40u);
    EXPECT_EQ(hello[0], 3);
    EXPECT_EQ(hello[1], 3);
    std::vector<uint16_t> suites;
    std::map<int, Bytes> ext = extensions(hello, &suites);
    ASSERT_EQ(suites.size(), 20u);
    for (size_t i = 0; i < suites.size(); ++i) {
        // The first three table entries are the TLS 1.3 suites, which are not offered here. Offer
        // 0 is therefore entry 3 and offer 19 is entry 22.
        EXPECT_EQ(suites[i], QuenbySuiteTable[i + 3].ident);
    }
    std::vector<int> types;
    for (const auto& [type, body] : ext) {
        types.push_back(type);
    }
    // Ascending because it comes from the map. Types 43 (versions) and 51 (key share) must be
    // missing when TLS 1.2 is the highest version.
    EXPECT_EQ(types, (std::vector<int>{0, 10, 13, 45, 0xFF01}));
}

TEST(QuenbyClientHello, Tls13OffersKeyShareVersionsAndItsSuitesFirst) {
    Bytes hello = helloOf(0x0304, [](QuenbyRefT* ref) { QuenbyControl(ref, 'vmin', 0x0301, 0, nullptr); });
    std::vector<uint16_t> suites;
    std::map<int, Bytes> ext = extensions(hello, &suites);
    // The 3 suites of TLS 1.3 followed by the 20 older ones.
    ASSERT_EQ(suites.size(), 23u);
    EXPECT_EQ(suites[0], 0x1301);
    EXPECT_EQ(suites[2], 0x1303);
    // Lowering 'vmin' to 0x0301 makes four versions, newest first, in 8 bytes.
    EXPECT_EQ(ext[43], (Bytes{8, 3, 4, 3, 3, 3, 2, 3, 1}));
    ASSERT_EQ(ext[51].size(), 2u + 4 + 65);
    EXPECT_EQ(ext[51][2], 0x00);
    EXPECT_EQ(ext[51][3], 0x17);
    // Type 41 would be a pre-shared key, which a fresh connection does not offer.
    EXPECT_EQ(ext.count(41), 0u);
}

TEST(QuenbyClientHello, SettingsShapeTheOffer) {
    std::vector<uint16_t> suites;
    // only TLS_AES_128_GCM_SHA256 with 'ciph' 0x00100000 and TLS 1.3
    Bytes hello =
        helloOf(0x0304, [](QuenbyRefT* ref) { QuenbyControl(ref, 'ciph', 0x00100000, 0, nullptr); });
    extensions(hello, &suites);
    EXPECT_EQ(suites, (std::vector<uint16_t>{0x1301}));
    // the same mask below TLS 1.3 offers nothing: no ClientHello at all
    ScriptedPeer peer(record(21, {2, 40}));
    EXPECT_EQ(
        runAgainst(peer, 0x0303, [](QuenbyRefT* ref) { QuenbyControl(ref, 'ciph', 0x00100000, 0, nullptr); }),
        QUENBY_ERR_HANDSHAKE);
    // The client fails before it writes anything, so the scripted alert is never sent either.
    EXPECT_TRUE(peer.received().empty());
    // TLS 1.0 as highest: TLS_RSA_WITH_AES_128_CBC_SHA yes, the GCM suites no
    suites.clear();
    extensions(helloOf(0x0301,
                       [](QuenbyRefT* ref) {
                           // 'vmin' comes first and 'vers' is set again after it, so the outcome
                           // does not depend on how the earlier 'vers' was limited while the
                           // default lowest version still applied.
                           QuenbyControl(ref, 'vmin', 0x0301, 0, nullptr);
                           QuenbyControl(ref, 'vers', 0x0301, 0, nullptr);
                       }),
               &suites);
    EXPECT_NE(std::find(suites.begin(), suites.end(), 0x002F), suites.end());
    EXPECT_EQ(std::find(suites.begin(), suites.end(), 0xC02F), suites.end());
    // 'crvd' 7 is X448, -5 no key share; 'vmin' 0x0300 becomes 0x0301; ALPN when set
    suites.clear();
    std::map<int, Bytes> ext = extensions(helloOf(0x0304,
                                                  [](QuenbyRefT* ref) {
                                                      QuenbyControl(ref, 'crvd', 7, 0, nullptr);
                                                      QuenbyControl(ref, 'vmin', 0x0300, 0, nullptr);
                                                      QuenbyControl(ref, 'alpn', 0, 0, (void*)",h2,http/1.1");
                                                  }),
                                          &suites);
    EXPECT_EQ(ext[51][3], 0x1E);
    EXPECT_EQ(ext[43], (Bytes{8, 3, 4, 3, 3, 3, 2, 3, 1}));
    // The list length 12 is 1 + 2 for "h2" and 1 + 8 for "http/1.1". The leading comma of the
    // setting produces no empty name.
    EXPECT_EQ(ext[16], (Bytes{0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
    ext = extensions(helloOf(0x0304, [](QuenbyRefT* ref) { QuenbyControl(ref, 'crvd', -5, 0, nullptr); }),
                     &suites);
    // The extension is still sent, with a list of length 0, so a server can ask for the group it
    // wants with a retry.
    EXPECT_EQ(ext[51], (Bytes{0, 0}));
    // 'vers' above TLS 1.3 is TLS 1.3; below the lowest it is the lowest
    ext = extensions(helloOf(0x0305), &suites);
    // Byte 0 is the list length, so bytes 1 and 2 are the first version offered, 0x0304.
    EXPECT_EQ(ext[43][1], 3);
    EXPECT_EQ(ext[43][2], 4);
    Bytes low = helloOf(0x0303, [](QuenbyRefT* ref) {
        QuenbyControl(ref, 'vmin', 0x0303, 0, nullptr);
        QuenbyControl(ref, 'vers', 0x0301, 0, nullptr);
    });
    // Low byte of the hello's version field: 0x0303 and not the requested 0x0301.
    EXPECT_EQ(low[1], 3);
}

TEST(QuenbyConnection, SecureConnectNeedsTheFetchServiceName) {
    gFetchServiceName = false;
    RefPtr ref(QuenbyCreate());
    // No peer is needed, as the call is refused before a socket exists. The status query below
    // still succeeds and yields null.
    EXPECT_EQ(QuenbyConnect(ref.get(), 1, "localhost", 0x7f000001u, 443), QUENBY_CONNECT_NO_SERVICE);
    SocketRefT* sock = nullptr;
    EXPECT_EQ(QuenbyStatus(ref.get(), 'sock', &sock, (int32_t)sizeof(sock)), 0);
    EXPECT_EQ(sock, nullptr);
    // The flag is global and other tests connect securely, so it has to be restored. The checks
    // above are EXPECTs, which do not return early and skip this line.
    gFetchServiceName = true;
}

TEST(QuenbyConnection, PortInHostTextWins) {
    ScriptedPeer peer(record(21, {2, 40}));
    RefPtr ref(QuenbyCreate());
    std::string host = "127.0.0.1:" + std::to_string(peer.port());
    // The address argument is 0 and the port argument 1, so the peer can be reached only if both
    // are taken from the text.
    ASSERT_EQ(QuenbyConnect(ref.get(), 1, host.c_str(), 0, 1), 0);
    drive(
        ref.get(), [&] { return QuenbyStatus(ref.get(), 'fail', nullptr, 0) != 0; }, 20000);
    EXPECT_FALSE(peer.received().empty());
    EXPECT_EQ(QuenbyStatus(ref.get(), 'fail', nullptr, 0), QUENBY_ERR_HANDSHAKE);
}

TEST(QuenbyConnection, PlainTcpPassesThrough) {
    ScriptedPeer peer(Bytes{'p', 'o', 'n', 'g'});
    RefPtr ref(QuenbyCreate());
    ASSERT_EQ(QuenbyConnect(ref.get(), 0, "localhost", 0x7f000001u, peer.port()), 0);
    ASSERT_TRUE(drive(
        ref.get(), [&] { return QuenbyStatus(ref.get(), 'stat', nullptr, 0) > 0; }, 20000));
    // five bytes that the peer takes for a whole (empty) record
    const char ping[5] = {'p', 'i', 0, 0, 0};
    // A length of -1 sends the text up to its terminator, 2 bytes. The peer stays silent until the
    // 3 zero bytes complete the 5 it waits for.
    EXPECT_EQ(QuenbySend(ref.get(), "pi", -1), 2);
    EXPECT_EQ(QuenbySend(ref.get(), ping + 2, 3), 3);
    std::string got;
    char buffer[16];
    drive(
        ref.get(),
        [&] {
            // The reply may come in pieces or not yet be there, so positive reads are collected
            // until 4 bytes have arrived.
            int32_t n = QuenbyRecv(ref.get(), buffer, sizeof(buffer));
            if (n > 0) {
                got.append(buffer, n);
            }
            return got.size() >= 4;
        },
        10000);
    EXPECT_EQ(got, "pong");
}

} // namespace
