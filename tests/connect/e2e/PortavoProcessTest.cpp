#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "connect/e2e/PortavoInstance.h"
#include "online/grpc/RequestLog.h"
#include "support/BareConnections.h"
#include "support/ConnectionBurst.h"
#include "support/HeldRequests.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace {

using namespace vyx::test::e2e;

// Whether a connection to the port on loopback (either family) is accepted.
bool somethingListens(uint16_t port) {
    const int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = htons(port);
    const bool on4 = connect(v4, reinterpret_cast<sockaddr*>(&a4), sizeof(a4)) == 0;
    close(v4);
    const int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(port);
    const bool on6 = connect(v6, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)) == 0;
    close(v6);
    return on4 || on6;
}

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

// Calls are shared by user, not by process: one partner process of the program's own user asking
// for streams over few connections or many holds as many as it asks, up to the total; past it, its
// calls and those of the user's other partners are refused at once, and answered again once it
// lets go.
TEST_F(PortavoProcess, APartnerHoldsUpToTheTotal) {
    struct Case {
        const char* connections;
        const char* streamsEach;
        const char* result;
    };
    const uint16_t port = startServing();
    for (const Case& c : {Case{"8", "16", "HELD 128 OTHER OK 0 other"},
                          Case{"70", "3", "HELD 200 OTHER RESOURCE_EXHAUSTED"}}) {
        EXPECT_EQ(client(port, Cert::Partner, "greedy", c.connections, c.streamsEach), c.result)
            << c.connections << " x " << c.streamsEach;
    }
    EXPECT_EQ(client(port, Cert::Partner, "echo", "after"), "OK 0 after");
}

// One partner process of the program's own user keeps as many calls under way as its part (all
// but a few of the calls the program holds, while no other user holds any), over 12 connections,
// each sent again as soon as it is answered: every call is answered, none refused. Answered calls
// free their place at once, not when the program's loop next deletes them.
TEST_F(PortavoProcess, APartnersCallsWithinItsPartAreAllAnswered) {
    const uint16_t port = startServing();
    const std::string result = client(port, Cert::Partner, "inflight", "12", "16");
    std::printf("%s\n", result.c_str());
    int answered = -1;
    int total = -1;
    ASSERT_EQ(std::sscanf(result.c_str(), "ANSWERED %d/%d", &answered, &total), 2) << result;
    EXPECT_GT(total, 100) << result;
    EXPECT_EQ(answered, total) << result << "\n" << warnings();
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
    EXPECT_EQ(client(port, Cert::Partner, "echoes", "10"), "ANSWERED 10/10") << warnings();
    flood.stop();
    EXPECT_EQ(client(port, Cert::Partner, "echo", "after"), "OK 0 after");
}

// Descriptors the process has open now; -1 when they cannot be read.
int openDescriptors(pid_t pid) {
    const std::string listed = commandOutput("ls /proc/" + std::to_string(pid) + "/fd 2>/dev/null | wc -l");
    return listed.empty() ? -1 : std::atoi(listed.c_str());
}

// Processes of another user that each open one plain connection to a port, hold it for a moment,
// close it and live on until stopped (or until the test ends).
class ConnectingProcesses {
public:
    bool start(const vyx::test::UserIds& user, uint16_t port, int count) {
        if (pipe2(mLive, O_CLOEXEC) != 0) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            const int live = mLive[0];
            const int keep = mLive[1];
            const pid_t child = vyx::test::forkAsUser(user, [live, keep, port] {
                close(keep);
                const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(port);
                (void)::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                const timespec moment{1, 0};
                nanosleep(&moment, nullptr);
                close(s);
                char byte = 0;
                (void)read(live, &byte, 1); // until the test closes its end
            });
            if (child <= 0) {
                return false;
            }
            mChildren.push_back(child);
        }
        return true;
    }
    void stop() {
        for (int& fd : mLive) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
        for (const pid_t child : mChildren) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        mChildren.clear();
    }
    ~ConnectingProcesses() { stop(); }

private:
    int mLive[2] = {-1, -1};
    std::vector<pid_t> mChildren;
};

// The program at the descriptor limit a desktop session gives (1,024). A thousand processes of
// another user each open one plain connection for a moment and live on, then that user holds 16
// connections (its share): the desktop user's partner is answered throughout, the program holds no
// more than the connections it was given meanwhile, and once every process of that user has ended
// its descriptors are back to what they were at rest: nothing is kept about a peer's process.
TEST_F(PortavoProcess, AThousandProcessesOfAnotherUserLeaveNothingBehind) {
    const std::optional<vyx::test::UserIds> user = vyx::test::otherUser();
    if (!user) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    launcher = {"/usr/bin/prlimit", "--nofile=1024:4096", "--"};
    const uint16_t port = startServing();
    ASSERT_EQ(client(port, partner(), "echo", "rest"), "OK 0 rest");
    const int rest = openDescriptors(pid);
    ASSERT_GT(rest, 0);

    ConnectingProcesses processes;
    ASSERT_TRUE(processes.start(*user, port, 1000));
    // Every one of them has connected, held its connection and closed it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    vyx::test::BareConnections held;
    ASSERT_TRUE(held.start(*user, port, 16));
    EXPECT_EQ(client(port, partner(), "echoes", "5"), "ANSWERED 5/5") << warnings();
    const int attacked = openDescriptors(pid);
    // Its 16 connections, and a few the program opened meanwhile for itself.
    EXPECT_LE(attacked, rest + 16 + 16) << "at rest " << rest;

    held.stop();
    processes.stop();
    int now = openDescriptors(pid);
    for (int i = 0; i < 300 && now > rest + 4; ++i) { // at most 30 s
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = openDescriptors(pid);
    }
    // The program's own files may come and go meanwhile: a few, never one a process.
    EXPECT_LE(now, rest + 4) << "at rest " << rest << ", under attack " << attacked;
    EXPECT_EQ(client(port, partner(), "echo", "after"), "OK 0 after");
    std::printf("descriptors: at rest %d, under attack %d, after %d\n", rest, attacked, now);
}

// Three processes of another user each open 900 plain connections at once and hold them, far more
// than its share and queued faster than they are refused, while the desktop user's partner calls
// on new connections. The program refuses them a few at a time between its other work: the partner
// is answered throughout, and the listener's queue is empty soon after with no other client to
// wake it.
TEST_F(PortavoProcess, AnotherUsersBurstOfConnectionsNeverStallsTheListener) {
    const std::optional<vyx::test::UserIds> user = vyx::test::otherUser();
    if (!user) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    const uint16_t port = startServing();
    vyx::test::ConnectionBurst burst;
    std::string during;
    std::thread partnerCalls([&] { during = client(port, partner(), "echoes", "4"); });
    const bool started = burst.start(*user, port, 3, 900);
    const bool connected = started && burst.waitUntilConnected();
    partnerCalls.join();
    ASSERT_TRUE(connected);
    EXPECT_EQ(during, "ANSWERED 4/4") << warnings();
    // The partner's calls are over: nothing new arrives now.
    EXPECT_EQ(vyx::test::waitForEmptyListenQueue(port, 30), 0) << warnings();
    EXPECT_EQ(client(port, partner(), "echoes", "2"), "ANSWERED 2/2") << warnings();
    EXPECT_TRUE(logShows("Connections refused: too many from user " + std::to_string(user->uid)));
    burst.stop();
    EXPECT_EQ(client(port, partner(), "echo", "after"), "OK 0 after");
}

// Another user connects and closes at once, as fast as it can: the program, running as root,
// accepts connections whose peer is gone, which the kernel reports as root's. They are an unknown
// user's, never the program's own: they are held to one other user's share (so the connections
// of all never run out), the partner is answered meanwhile, and no refusal is blamed on root.
TEST_F(PortavoProcess, AnotherUsersConnectAndCloseFloodIsNeverTheProgramsOwn) {
    const std::optional<vyx::test::UserIds> user = vyx::test::otherUser();
    if (!user) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    ASSERT_EQ(geteuid(), 0u);
    const uint16_t port = startServing();
    vyx::test::ConnectAndCloseFlood flood;
    ASSERT_TRUE(flood.start(*user, port));
    EXPECT_TRUE(logShows("Connections refused: too many from peers of unknown users")) << warnings();
    // Its connection may wait for room in the listener's queue, which the flood keeps filling.
    EXPECT_EQ(client(port, partner(), "ready"), "OK 0 ready") << warnings();
    flood.stop();
    EXPECT_EQ(vyx::test::waitForEmptyListenQueue(port, 30), 0) << warnings();
    EXPECT_EQ(client(port, partner(), "echoes", "2"), "ANSWERED 2/2") << warnings();
    const std::string text = log();
    EXPECT_EQ(text.find("too many from user 0 "), std::string::npos) << warnings();
    EXPECT_EQ(text.find("Connections refused: too many connections"), std::string::npos) << warnings();
}

// Started with a soft descriptor limit of 100 under a hard one of 200, the program raises its own
// to 200. Five other users each keep 16 plain connections, each opened again as soon as the server
// closes it: together they hold no more than the descriptors the program has free (its limit less
// those it holds, itself near a hundred, less the 48 it keeps), and the desktop user's partner is
// answered.
TEST_F(PortavoProcess, OtherUsersAtALowDescriptorLimitLeaveThePartnerServed) {
    const std::vector<vyx::test::UserIds> users = vyx::test::otherUsers(5);
    if (users.empty()) {
        GTEST_SKIP() << "needs root to make other users";
    }
    launcher = {"/usr/bin/prlimit", "--nofile=100:200", "--"};
    const uint16_t port = startServing();
    EXPECT_EQ(vyx::test::openFileLimits(pid), "200 200");
    std::vector<std::unique_ptr<vyx::test::BareConnections>> floods;
    for (const vyx::test::UserIds& user : users) {
        floods.push_back(std::make_unique<vyx::test::BareConnections>());
        ASSERT_TRUE(floods.back()->start(user, port, 16));
    }
    EXPECT_TRUE(logShows("Connections refused: too many from user"));
    // Its connection may wait behind the others' connections, reopened as fast as they are refused.
    EXPECT_EQ(client(port, partner(), "ready"), "OK 0 ready") << warnings();
    EXPECT_LE(openDescriptors(pid), 200 - 48);
    floods.clear();
    EXPECT_EQ(client(port, partner(), "echo", "after"), "OK 0 after");
}

// Not yet so: while other users reopen their refused connections as fast as they can, the
// partner's new connections wait longer than a call's deadline (on a quiet machine, 0 to 3 of 5
// answered within 5 s each): refusals still cost a sock_diag socket and a look at every open
// connection each, and the partner's connection waits behind them in the listener's queue.
TEST_F(PortavoProcess, DISABLED_APartnersNewConnectionsAreServedWhileOtherUsersReopenTheirs) {
    const std::vector<vyx::test::UserIds> users = vyx::test::otherUsers(5);
    if (users.empty()) {
        GTEST_SKIP() << "needs root to make other users";
    }
    launcher = {"/usr/bin/prlimit", "--nofile=100:200", "--"};
    const uint16_t port = startServing();
    std::vector<std::unique_ptr<vyx::test::BareConnections>> floods;
    for (const vyx::test::UserIds& user : users) {
        floods.push_back(std::make_unique<vyx::test::BareConnections>());
        ASSERT_TRUE(floods.back()->start(user, port, 16));
    }
    EXPECT_TRUE(logShows("Connections refused: too many from user"));
    EXPECT_EQ(client(port, partner(), "echoes", "5"), "ANSWERED 5/5") << warnings();
}

// Another local user with copies of all its partners need (the client script and its stubs, the
// request holder, the server's certificate and the partner's certificate and key), all its own;
// `credentials` quotes the certificates in the order the scripts take them. Null without root, which
// making the user needs.
struct OtherPartner {
    OtherPartner(const vyx::test::UserIds& ids, const std::vector<std::string>& files)
        : user(ids), copies(ids, files) {}

    // The start of a shell line running the client script as the user, up to its action.
    std::string client(uint16_t port) const {
        return vyx::test::asUser(user) + "/usr/bin/python3 " +
               vyx::test::shellQuoted(copies.file("portavo_client.py")) + " " +
               vyx::test::shellQuoted(copies.file("stubs")) + " " + std::to_string(port) + " " + credentials;
    }

    vyx::test::UserIds user;
    vyx::test::UserCopies copies;
    std::string credentials;
};

std::unique_ptr<OtherPartner> otherPartner(const vyx::test::UserIds& user) {
    std::vector<std::string> files = vyx::test::heldRequestsFiles(HELD_REQUESTS_SCRIPT);
    files.push_back(PORTAVO_CLIENT_SCRIPT);
    files.push_back(PORTAVO_STUBS_DIR);
    std::vector<std::string> certificates;
    for (const std::string name : {"portavo-server.pem", "partner-client.crt", "partner-client.key"}) {
        files.push_back(std::string(DEVCERT_DIR) + "/" + name);
        certificates.push_back(name);
    }
    auto other = std::make_unique<OtherPartner>(user, files);
    for (const std::string& name : certificates) {
        other->credentials +=
            (other->credentials.empty() ? "" : " ") + vyx::test::shellQuoted(other->copies.file(name));
    }
    return other;
}

std::unique_ptr<OtherPartner> otherPartner() {
    const std::optional<vyx::test::UserIds> user = vyx::test::otherUser();
    if (!user) {
        return nullptr;
    }
    return otherPartner(*user);
}

// Eight processes of another user holding a certificate, one connection each, keep 16
// MonitorStatus streams open: together they hold no more than that user's share, an eighth of the
// slots, and the desktop user's (here the program's own) partner is answered throughout.
TEST_F(PortavoProcess, AnotherUsersStreamsNeverCrowdOutTheDesktopUser) {
    const std::unique_ptr<OtherPartner> other = otherPartner();
    if (!other) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    ASSERT_EQ(other->copies.error(), "");
    const uint16_t port = startServing();
    std::vector<FILE*> holders;
    std::vector<std::string> outputs;
    for (int i = 0; i < 8; ++i) {
        outputs.push_back(dir.file("holder-" + std::to_string(i) + ".out"));
        FILE* holder = popen(
            (other->client(port) + " hold 1 16 > " + vyx::test::shellQuoted(outputs.back()) + " 2>/dev/null")
                .c_str(),
            "w");
        ASSERT_NE(holder, nullptr);
        holders.push_back(holder);
    }
    for (const std::string& output : outputs) {
        std::string text;
        for (int i = 0; i < 3000 && text.find('\n') == std::string::npos; ++i) { // at most 60 s
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            text = readFile(output);
        }
        EXPECT_EQ(text.rfind("HELD ", 0), 0u) << text;
    }
    // The program takes new calls one after another, refusing those past the user's share as it
    // takes them: the holders' counts (each holder's last line) fall until it took them all.
    const auto held = [&outputs] {
        int total = 0;
        for (const std::string& output : outputs) {
            const std::string text = readFile(output);
            const size_t last = text.rfind("HELD ");
            total += last == std::string::npos ? 0 : std::atoi(text.c_str() + last + 5);
        }
        return total;
    };
    for (int i = 0; i < 3000 && held() > 25; ++i) { // at most 60 s
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(client(port, partner(), "echoes", "4"), "ANSWERED 4/4") << warnings();
    EXPECT_EQ(client(port, partner(), "state", "9P.HELD"), "NONE");
    EXPECT_EQ(held(), 25);

    for (FILE* holder : holders) {
        pclose(holder);
    }
    EXPECT_EQ(client(port, partner(), "echo", "after"), "OK 0 after");
}

// Another user keeps 16 connections (its whole share) each with 16 Echo calls under way, every one
// sent again as soon as it ends: far more calls than its share, most of them refused. The desktop
// user's partner is answered each time within its 5 s deadline: the calls ahead of it are taken
// and refused as they come, and refused calls never reach the program's loop.
TEST_F(PortavoProcess, AnotherUsersCallFloodNeverDelaysTheDesktopUser) {
    const std::unique_ptr<OtherPartner> other = otherPartner();
    if (!other) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    ASSERT_EQ(other->copies.error(), "");
    // The address sanitizer keeps 256 MiB of freed memory out of use by default: under the flood
    // nearly every allocation of the program then takes a page never touched before, and on a
    // virtual machine, where a page fault is slow and stops the process's other threads from
    // changing its memory, the first seconds of the flood stall the whole program (the partner's
    // calls took 1 to 18 s under load; 0.5 s at most with 8 MiB). Freed memory is used again here,
    // as without the sanitizer; 16 MiB still finds use after free of recent blocks.
    addSanitizerOptions("quarantine_size_mb=16");
    const uint16_t port = startServing();
    const std::string output = dir.file("flood.out");
    FILE* flood = popen(
        (other->client(port) + " flood 16 16 > " + vyx::test::shellQuoted(output) + " 2>/dev/null").c_str(),
        "w");
    ASSERT_NE(flood, nullptr);
    std::string text;
    for (int i = 0; i < 3000 && text.find('\n') == std::string::npos; ++i) { // at most 60 s
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = readFile(output);
    }
    EXPECT_EQ(text, "FLOODING\n");
    EXPECT_EQ(client(port, partner(), "echoes", "5"), "ANSWERED 5/5") << warnings();
    EXPECT_NE(log().find("Too many pending calls, call refused"), std::string::npos);
    pclose(flood);
    EXPECT_EQ(client(port, partner(), "echo", "after"), "OK 0 after");
}

// How often `text` occurs in `log`.
size_t occurrences(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// Other users, one or several, each keep 16 connections with 8 Echo calls under way, every one sent
// again as soon as it ends, while the desktop user's partner calls now and then. The log keeps the
// program's start and every line of the partner's calls; the other users' calls add at most the
// request log's budget of lines a minute (each line naming its user) and, at the end, one line with
// their sums. Before, every call of theirs wrote one or two lines, and the start-up was rotated away
// within half a minute.
class OtherUsersCallFlood : public PortavoProcess, public ::testing::WithParamInterface<size_t> {};

TEST_P(OtherUsersCallFlood, KeepsTheLogsHistory) {
    const size_t userCount = GetParam();
    std::vector<vyx::test::UserIds> users;
    if (userCount == 1) {
        if (const std::optional<vyx::test::UserIds> user = vyx::test::otherUser()) {
            users.push_back(*user);
        }
    } else {
        users = vyx::test::otherUsers(userCount);
    }
    if (users.empty()) {
        GTEST_SKIP() << "needs root to make other users";
    }
    std::vector<std::unique_ptr<OtherPartner>> others;
    for (const vyx::test::UserIds& user : users) {
        others.push_back(otherPartner(user));
        ASSERT_EQ(others.back()->copies.error(), "");
    }
    const uint16_t port = startServing();
    const auto began = std::chrono::steady_clock::now();
    std::vector<FILE*> floods;
    std::vector<std::string> outputs;
    for (const auto& other : others) {
        outputs.push_back(dir.file("flood-" + std::to_string(other->user.uid) + ".out"));
        FILE* flood = popen(
            (other->client(port) + " flood 16 8 > " + vyx::test::shellQuoted(outputs.back()) + " 2>/dev/null")
                .c_str(),
            "w");
        ASSERT_NE(flood, nullptr);
        floods.push_back(flood);
    }
    for (const std::string& output : outputs) {
        std::string text;
        for (int i = 0; i < 3000 && text.find('\n') == std::string::npos; ++i) { // at most 60 s
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            text = readFile(output);
        }
        EXPECT_EQ(text, "FLOODING\n");
    }
    // How fast the partner is answered meanwhile is another test's: here only what the log keeps.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(client(port, partner(), "echo", "partner " + std::to_string(i)),
                  "OK 0 partner " + std::to_string(i));
    }
    for (FILE* flood : floods) {
        pclose(flood);
    }
    const double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60;

    const std::string text = log();
    EXPECT_NE(text.find("Portavo Server started"), std::string::npos);
    EXPECT_FALSE(vyx::test::e2e::readFile(dir.file("home/data/Veyland/Lumora/Logs/Portavo.bak")).size() > 0)
        << "the log was rotated";
    // The partner's calls: "ready" and the six, each received and answered, named by no user.
    const auto partnerLines = [&text](const std::string& what) {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            const size_t end = text.find('\n', at);
            count += text.substr(at, end - at).find("(user ") == std::string::npos ? 1 : 0;
        }
        return count;
    };
    EXPECT_GE(partnerLines(" Echo received"), 7u);
    EXPECT_GE(partnerLines(" Echo answered with code 0 after"), 7u);
    size_t othersLines = 0;
    for (const vyx::test::UserIds& user : users) {
        othersLines += occurrences(text, " (user " + std::to_string(user.uid) + ")");
    }
    const size_t budget = 2 * vyx::services::ipc::RequestLog::kOutsiderCallsPerPeriod * (size_t(minutes) + 2);
    EXPECT_GT(othersLines, 0u);
    EXPECT_LE(othersLines, budget);
    EXPECT_LT(text.size(), 256u * 1024u);

    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
    const std::string after = log();
    const size_t sums = after.find("Calls of other users summed over the last");
    ASSERT_NE(sums, std::string::npos);
    const std::string sumsLine = after.substr(sums, after.find('\n', sums) - sums);
    EXPECT_NE(sumsLine.find(" refused"), std::string::npos) << sumsLine;
    EXPECT_NE(sumsLine.find(userCount == 1 ? "from user " + std::to_string(users[0].uid)
                                           : "from " + std::to_string(userCount) + " users"),
              std::string::npos)
        << sumsLine;
}

INSTANTIATE_TEST_SUITE_P(Portavo, OtherUsersCallFlood, ::testing::Values(size_t{1}, size_t{4}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return info.param == 1 ? std::string("OneUser")
                                                    : std::to_string(info.param) + "Users";
                         });

// Another user's unfinished requests: 16 connections (its whole share of connections) each holding
// 16 Echo requests sent as far as 60 KiB, about 15 MiB, more than the eighth of the server's memory
// quota one other user may hold. The connections that would pass it are dropped, and the desktop
// user's partner is served throughout.
TEST_F(PortavoProcess, AnotherUsersUnfinishedRequestsStayWithinItsShare) {
    const std::unique_ptr<OtherPartner> other = otherPartner();
    if (!other) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    ASSERT_EQ(other->copies.error(), "");
    const uint16_t port = startServing();
    vyx::test::HeldRequests held(other->copies.file("held_requests.py"),
                                 std::to_string(port) + " " + other->credentials +
                                     " 16 16 60 120K /vyx.connect.ContentControlService/Echo",
                                 vyx::test::asUser(other->user));
    ASSERT_TRUE(held.holding) << held.report();
    // 12 MiB is about 204 requests of 60 KiB, on about 12 connections.
    std::printf("another user: %d requests held, %d connections lost\n", held.sent, held.lost);
    // The script reports once it sent them; the program may read them later, under load.
    EXPECT_TRUE(
        logShows("Connection dropped: unfinished requests of user " + std::to_string(other->user.uid)));
    EXPECT_LT(held.lost, 16);
    EXPECT_EQ(client(port, partner(), "echoes", "4"), "ANSWERED 4/4") << warnings();
    held.stop();
    EXPECT_EQ(client(port, partner(), "echo", "after"), "OK 0 after");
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

// Handshakes the server refuses, 3,000 without a client certificate and 3,000 whose first record is
// not TLS, leave standard error and the log a few kilobytes longer: the library's own lines go to
// the log, each kind once a minute with the number held back.
TEST_F(PortavoProcess, RefusedHandshakesAddAFewLinesOnly) {
    captureStderr = true;
    const uint16_t port = startServing();
    const size_t stderrBefore = standardError().size();
    const size_t logBefore = log().size();
    for (const char* mode : {"nocert", "junk"}) {
        const std::string result = commandOutput(
            "/usr/bin/python3 " + quoted(HANDSHAKE_FLOOD_SCRIPT) + " " + std::to_string(port) + " " +
            quoted(std::string(DEVCERT_DIR) + "/portavo-server.pem") + " " + mode + " 3000 2>&1");
        EXPECT_EQ(result, "DONE 3000 3000\n") << mode;
    }
    EXPECT_EQ(client(port, partner(), "echo", "after"), "OK 0 after");
    const std::string errors = standardError();
    const std::string text = log();
    EXPECT_LE(errors.size() - stderrBefore, 4096u) << errors.substr(stderrBefore, 2000);
    EXPECT_LE(text.size() - logBefore, 8192u) << text.substr(logBefore, 4000);
    EXPECT_NE(text.find("gRPC ", logBefore), std::string::npos) << text.substr(logBefore, 4000);
}

// A header block that never ends, from a partner the program serves (over TLS, or in the clear
// when TLS is off): whether it grows in bytes or only in (empty) frames, the connection is dropped
// once the block passes the bound, and the bridge serves on. Drops are warned of once a minute, with
// the number of those held back: the three drops give one warning.
class EndlessHeaderBlock : public PortavoProcess, public ::testing::WithParamInterface<bool> {};

TEST_P(EndlessHeaderBlock, DropsTheConnectionAndWarnsOnceAMinute) {
    ssl = GetParam();
    const uint16_t port = startServing();
    const std::vector<std::string> modes = {"many", "value", "empty"};
    for (const std::string& mode : modes) {
        const std::string result =
            commandOutput("/usr/bin/python3 " + quoted(HEADER_FLOOD_SCRIPT) + " " + std::to_string(port) +
                          " " + scriptCredentials() + " " + mode + " 8 2>&1");
        EXPECT_EQ(result.rfind("DROPPED ", 0), 0u) << mode << ": " << result;
        EXPECT_EQ(client(port, partner(), "echo", mode), "OK 0 " + mode);
    }
    const auto warnings = [this] {
        const std::string text = log();
        size_t count = 0;
        for (size_t at = text.find("Header block over"); at != std::string::npos;
             at = text.find("Header block over", at + 1)) {
            ++count;
        }
        return count;
    };
    for (int i = 0; i < 500 && warnings() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(warnings(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Portavo, EndlessHeaderBlock, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "Plain";
                         });

// 100 connections of one process each holding 100 Echo requests of 120 KiB, each sent as far as
// 60 KiB: the memory they hold stays bounded, the process keeps no more unfinished request bytes
// than the server's memory quota (its own user's share: the library's quota of the same size, or
// the share, holds it back, and connections that would pass the share are dropped), and another
// partner is served while they are held and after.
TEST_F(PortavoProcess, UnfinishedRequestsHoldBoundedMemory) {
#if defined(VEY_HAVE_TSAN)
    GTEST_SKIP() << "the thread checker's shadow of freed memory stays resident";
#endif
    // Memory freed by the program is measured as freed, not as the sanitizer's quarantine.
    addSanitizerOptions("quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                        "allocator_release_to_os_interval_ms=20");
    const uint16_t port = startServing();
    EXPECT_EQ(client(port, partner(), "parallel", "16"), "SERVED 16");
    const long rest = residentKiB();
    ASSERT_GT(rest, 0);

    constexpr int kConnections = 100;
    constexpr int kStreams = 100;
    vyx::test::HeldRequests held(HELD_REQUESTS_SCRIPT,
                                 std::to_string(port) + " " + scriptCredentials() + " " +
                                     std::to_string(kConnections) + " " + std::to_string(kStreams) +
                                     " 60 120K /vyx.connect.ContentControlService/Echo");
    ASSERT_TRUE(held.holding) << held.report();
    const int sent = held.sent;
    const int waiting = held.waiting;
    const int lost = held.lost;
    // Every connection opens as many requests as the server lets it, each sent as far as asked unless
    // the server reset it to stay within its memory quota; the rest wait on their connection.
    constexpr int kShareRequests = 96 * 1024 / 60;
    EXPECT_LT(lost, kConnections);
    EXPECT_LE(sent, kShareRequests + 2 * (kConnections - lost));

    long peak = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client(port, partner(), "echo", "fair"), "OK 0 fair");
        peak = std::max(peak, residentKiB());
    }
    EXPECT_LT(peak - rest, 256 * 1024)
        << "at rest " << rest << " KiB, holding " << peak << " KiB, " << sent << " requests held";
    std::printf("at rest %ld KiB, holding %ld KiB: %d requests held, %d waiting, %d connections lost\n", rest,
                peak, sent, waiting, lost);
    held.stop();
    EXPECT_EQ(client(port, partner(), "echo", "after"), "OK 0 after");
}

// 16 connections each holding 16 Echo requests that announce 4 MiB, far over the largest request
// taken, and send as much as the server lets them: the memory they hold stays bounded, and a fair
// partner is served while they are held and after.
TEST_F(PortavoProcess, RequestsAnnouncingMoreThanTheLimitHoldBoundedMemory) {
#if defined(VEY_HAVE_TSAN)
    GTEST_SKIP() << "the thread checker's shadow of freed memory stays resident";
#endif
    addSanitizerOptions("quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                        "allocator_release_to_os_interval_ms=20");
    const uint16_t port = startServing();
    EXPECT_EQ(client(port, partner(), "parallel", "16"), "SERVED 16");
    const long rest = residentKiB();
    ASSERT_GT(rest, 0);
    vyx::test::HeldRequests held(HELD_REQUESTS_SCRIPT,
                                 std::to_string(port) + " " + scriptCredentials() +
                                     " 16 16 4096 4 /vyx.connect.ContentControlService/Echo");
    ASSERT_TRUE(held.holding) << held.report();
    const int sent = held.sent;
    const int reset = held.reset;
    const int waiting = held.waiting;
    const int lost = held.lost;
    long peak = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client(port, partner(), "echo", "fair"), "OK 0 fair");
        peak = std::max(peak, residentKiB());
    }
    EXPECT_LT(peak - rest, 256 * 1024) << "at rest " << rest << " KiB, holding " << peak << " KiB";
    std::printf("at rest %ld KiB, holding %ld KiB: %d sent, %d reset, %d waiting, %d connections lost\n",
                rest, peak, sent, reset, waiting, lost);
    held.stop();
    EXPECT_EQ(client(port, partner(), "echo", "after"), "OK 0 after");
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

// The desktop session ends under the program (its X server goes away, ended or killed): the
// program ends as a HangUp ends it, in order, without a memory error or a crash report.
TEST_F(PortavoProcess, LosingTheDisplayEndsTheProgramInOrder) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        vyx::test::XvfbServer x;
        ownDisplay = x.start("1280x1024x24");
        ASSERT_FALSE(ownDisplay.empty()) << "cannot start Xvfb";
        captureStderr = true;
        exited = false;
        (void)runQuietly("rm -rf " + quoted(dir.file("home")));
        const uint16_t port = startServing();
        // The main window's page is loaded (its web engine threads run) and the background
        // service is being looked for, as on a desktop.
        ASSERT_TRUE(logShows("Failed to connect to IPC background server")) << log();
        x.stop(signal);
        EXPECT_EQ(waitForExit(), 0) << standardError();
        const std::string text = log();
        const std::string line = "The connection to the display was lost; shutting down";
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(at, text.rfind(line));
        const size_t begin = text.rfind('\n', at) + 1;
        EXPECT_NE(text.substr(begin, at - begin).find("\tWARN    \t"), std::string::npos) << "a WARN line";
        const size_t stopped = text.find("Servers stopped; the program ends");
        EXPECT_NE(stopped, std::string::npos) << text;
        EXPECT_LT(at, stopped);
        EXPECT_EQ(text.find("Crash notification"), std::string::npos) << text;
        const std::string errors = standardError();
        for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error", "X connection to",
                                "The X11 connection broke"}) {
            EXPECT_EQ(errors.find(bad), std::string::npos) << bad << "\n" << errors;
        }
        EXPECT_EQ(commandOutput("find " + quoted(dir.file("home")) + " -iname '*crash*' -type f"), "");
        EXPECT_FALSE(somethingListens(port));
    }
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
