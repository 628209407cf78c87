#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connect/e2e/PortavoInstance.h"
#include "support/BareConnections.h"
#include "support/OtherUser.h"

namespace {

using namespace vyx::test::e2e;

class PortavoProcess : public ::testing::Test, public Instance {
protected:
    void SetUp() override { prepare(); }
};

TEST_F(PortavoProcess, EchoOverMutualTlsOnlyForTheTrustedCa) {
    const uint16_t port = startServing();
    EXPECT_EQ(client(port, Cert::Partner, "echo", "hello partner"), "OK 0 hello partner");
    EXPECT_EQ(client(port, Cert::None, "echo", "x"), "UNAVAILABLE");
    EXPECT_EQ(client(port, Cert::Rogue, "echo", "x"), "UNAVAILABLE");
    EXPECT_EQ(client(port, Cert::Partner, "resume"), "UNIMPLEMENTED");
    EXPECT_EQ(client(port, Cert::Partner, "accountlink", ""), "OK -1007 token is empty");
    EXPECT_TRUE(logShows("gRPC Server listening on localhost:" + std::to_string(port)));
    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
    const std::string text = log();
    // Shutdown in order: the server stops after the loop ends.
    const size_t shutting = text.find("Ipc Server shutting down");
    const size_t stopping = text.find("Ipc Server stopping");
    EXPECT_NE(shutting, std::string::npos);
    EXPECT_NE(stopping, std::string::npos);
    EXPECT_LT(shutting, stopping);
}

TEST_F(PortavoProcess, ServesManyCallersAndSurvivesGarbageAndDroppedConnections) {
    const uint16_t port = startServing();
    EXPECT_EQ(client(port, Cert::Partner, "parallel", "64"), "SERVED 64");
    EXPECT_EQ(client(port, Cert::Partner, "garbage", "20"), "OK 0 after garbage");
    EXPECT_EQ(client(port, Cert::Partner, "churn", "200"), "OK 0 after churn");
    EXPECT_EQ(client(port, Cert::Partner, "echo", "still here"), "OK 0 still here");
}

// One partner process asking for more streams than it may hold, over few connections or many: it
// holds the calls of one partner, and another partner process is answered.
TEST_F(PortavoProcess, AGreedyPartnerIsRefusedBeforeAFairOne) {
    struct Case {
        const char* connections;
        const char* streamsEach;
    };
    const uint16_t port = startServing();
    for (const Case& c : {Case{"2", "100"}, Case{"70", "3"}}) {
        const std::string result = client(port, Cert::Partner, "greedy", c.connections, c.streamsEach);
        EXPECT_EQ(result, "HELD 100 FAIR OK 0 fair") << c.connections << " x " << c.streamsEach;
    }
    EXPECT_EQ(client(port, Cert::Partner, "echo", "after"), "OK 0 after");
}

// Another user's process without a certificate holds 520 plain connections that send nothing,
// each opened again as soon as the server closes it: it gets its share and no more, and a partner
// is answered throughout, each time on a new connection.
TEST_F(PortavoProcess, AnotherUsersBareConnectionsNeverShutPartnersOut) {
    const std::optional<vyx::test::UserIds> user = vyx::test::otherUser();
    if (!user) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    const uint16_t port = startServing();
    vyx::test::BareConnections flood;
    ASSERT_TRUE(flood.start(*user, port, 520));
    EXPECT_TRUE(logShows("Connections refused: too many from user " + std::to_string(user->uid)));
    EXPECT_EQ(client(port, Cert::Partner, "echoes", "10"), "ANSWERED 10/10");
    flood.stop();
    EXPECT_EQ(client(port, Cert::Partner, "echo", "after"), "OK 0 after");
}

// A connection that never starts its handshake is closed by the server within its handshake time,
// not the library's two minutes.
TEST_F(PortavoProcess, AConnectionWithoutHandshakeIsClosed) {
    const uint16_t port = startServing();
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    pollfd closed{s, POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(poll(&closed, 1, 60 * 1000), 1);
    char byte = 0;
    EXPECT_LE(recv(s, &byte, 1, MSG_DONTWAIT), 0);
    close(s);
    EXPECT_EQ(client(port, Cert::Partner, "echo", "after"), "OK 0 after");
}

// A header block that never ends, from a partner with a valid certificate: the connection is
// dropped once the block passes the bound, and the bridge serves on.
TEST_F(PortavoProcess, AnEndlessHeaderBlockDropsTheConnection) {
    const uint16_t port = startServing();
    for (const char* mode : {"many", "value"}) {
        const std::string result =
            commandOutput("/usr/bin/python3 " + quoted(HEADER_FLOOD_SCRIPT) + " " + std::to_string(port) +
                          " " + quoted(std::string(DEVCERT_DIR) + "/portavo-server.pem") + " " +
                          quoted(std::string(DEVCERT_DIR) + "/partner-client.crt") + " " +
                          quoted(std::string(DEVCERT_DIR) + "/partner-client.key") + " " + mode + " 8 2>&1");
        EXPECT_EQ(result.rfind("DROPPED ", 0), 0u) << mode << ": " << result;
        EXPECT_EQ(client(port, Cert::Partner, "echo", mode), std::string("OK 0 ") + mode);
    }
    EXPECT_TRUE(logShows("Header block over"));
}

TEST_F(PortavoProcess, HangUpEndsTheProgramWithZero) {
    const uint16_t port = freeLoopbackPort();
    install("");
    start({"portavo.microsoft://launch?port=" + std::to_string(port) + "&version=1.2"});
    ASSERT_TRUE(logShows("Portavo Server started"));
    ASSERT_EQ(client(port, Cert::Partner, "ready"), "OK 0 ready") << log();
    EXPECT_EQ(client(port, Cert::Partner, "hangup"), "OK 0 Shutdown request received");
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_NE(log().find("microsoft Requested HangUp"), std::string::npos);
}

TEST_F(PortavoProcess, PortZeroEndsWithMinusOne) {
    install("");
    start({"portavo.microsoft://launch?port=0"});
    EXPECT_EQ(waitForExit(), -1);
    EXPECT_NE(log().find("Got invalid argument on launch: port->'0'"), std::string::npos);
}

TEST_F(PortavoProcess, PortInUseEndsWithMinusTwo) {
    const uint16_t port = freeLoopbackPort();
    // Held on every address of both families, as another program serving the port would.
    const int holder = socket(AF_INET6, SOCK_STREAM, 0);
    const int off = 0;
    setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    install("grpcPort = " + std::to_string(port));
    start();
    EXPECT_EQ(waitForExit(), -2);
    close(holder);
    EXPECT_NE(log().find("Connect Component failed to initialize"), std::string::npos);
}

TEST_F(PortavoProcess, SecondCopyOnTheSamePortFailsToBind) {
    const uint16_t port = startServing();
    Instance second;
    second.prepare();
    second.install("grpcPort = " + std::to_string(port));
    second.start();
    EXPECT_EQ(second.waitForExit(), -2);
    EXPECT_NE(second.log().find("Failed to initialize gRPC server"), std::string::npos);
    EXPECT_EQ(client(port, Cert::Partner, "echo", "first"), "OK 0 first");
}

} // namespace
