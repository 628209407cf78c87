#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/thread/HandOff.h"
#include "online/grpc/RequestLog.h"
#include "support/BareConnections.h"
#include "support/ConnectionBurst.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"
#include "tests/support/FreePort.h"
#include "tests/support/HeldRequests.h"

extern char** environ;

namespace {

using vyx::test::runQuietly;
using vyx::test::TempDir;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint16_t freeLoopbackPort() {
    return vyx::test::freeLoopbackPort();
}

// Another local user with copies of all its clients need (the client script and its stubs, the
// request holder, the server's certificate and the client's certificate and key), all its own. Null
// without root, which making the user needs.
struct OtherClient {
    OtherClient(const vyx::test::UserIds& ids, const std::vector<std::string>& files)
        : user(ids), copies(ids, files) {}

    vyx::test::UserIds user;
    vyx::test::UserCopies copies;
};

std::unique_ptr<OtherClient> otherClient() {
    const std::optional<vyx::test::UserIds> user = vyx::test::otherUser();
    if (!user) {
        return nullptr;
    }
    const std::string devcerts = DEVCERT_DIR;
    std::vector<std::string> files = vyx::test::heldRequestsFiles(HELD_REQUESTS_SCRIPT);
    for (const std::string& file :
         {std::string(IPC_CLIENT_SCRIPT), std::string(IPC_STUBS_DIR), devcerts + "/ipcserver.pem",
          devcerts + "/ipcclient.crt", devcerts + "/ipcclient.key"}) {
        files.push_back(file);
    }
    return std::make_unique<OtherClient>(*user, files);
}

// The program copied into a folder of its own with its own bundle, so that its configuration
// (port, log level) is the test's, read the way the program reads every setting.
class GelvaneProcess : public ::testing::Test {
protected:
    void install(const std::string& portSetting) {
        const std::string programDir =
            std::string(GELVANE_PROGRAM).substr(0, std::string(GELVANE_PROGRAM).rfind('/'));
        ASSERT_TRUE(runQuietly("cp '" + std::string(GELVANE_PROGRAM) + "' '" + programDir +
                               "/common.rcc.enc' '" + dir.path() + "/'"));
        ASSERT_TRUE(runQuietly("mkdir -p '" + dir.file("res/config") + "'"));
        std::ofstream(dir.file("res/config/Gelvane.cfg"))
            << "[app]\napplicationName = \"Gelvane\"\ngelvaneIpcPort = \"" << portSetting
            << "\"\n[logging]\nlogLevel = 4\n";
        ASSERT_TRUE(runQuietly(std::string("bash '") + BUILD_BUNDLE_SCRIPT + "' --src '" + dir.file("res") +
                               "' --out '" + dir.file("Gelvane.rcc.enc") + "' --rcc '" + RCC_PROGRAM +
                               "' --key " + BUNDLE_KEY_HEX + " --iv " + BUNDLE_IV_HEX + " --certdir '" +
                               DEVCERT_DIR + "' --certs ipcserver.key,ipcserver.pem,ipcclient.crt"));
    }

    void start(const std::vector<std::string>& extraEnv = {}) {
        const std::string home = dir.file("home");
        std::string envData = "XDG_DATA_HOME=" + home + "/data";
        std::string envState = "XDG_STATE_HOME=" + home + "/state";
        std::string envConfig = "XDG_CONFIG_HOME=" + home + "/config";
        std::string envCache = "XDG_CACHE_HOME=" + home + "/cache";
        std::vector<char*> env;
        const auto overridden = [&](const std::string& entry) {
            return std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& extra) {
                return entry.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0;
            });
        };
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("XDG_", 0) != 0 && !overridden(*e)) {
                env.push_back(*e);
            }
        }
        env.push_back(envData.data());
        env.push_back(envState.data());
        env.push_back(envConfig.data());
        env.push_back(envCache.data());
        std::vector<std::string> extra = extraEnv;
        for (std::string& entry : extra) {
            env.push_back(entry.data());
        }
        env.push_back(nullptr);
        std::vector<std::string> args = launcher;
        args.push_back(dir.file("Gelvane"));
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()), 0);
    }

    // Under a sanitizer freed memory would sit in its quarantine or allocator cache; without one it
    // would be the C library's. Either way the program, not an allocator cache, is under test: the
    // sanitizer gives freed pages back at every chance rather than at most once per interval.
    void startReturningFreedMemory() {
        const auto withInherited = [](const char* name, const std::string& options) {
            const char* inherited = std::getenv(name);
            return std::string(name) + "=" +
                   (inherited != nullptr ? std::string(inherited) + ":" : std::string()) + options;
        };
        start({withInherited("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                                             "allocator_release_to_os_interval_ms=0"),
               withInherited("TSAN_OPTIONS", "allocator_release_to_os_interval_ms=0")});
    }

    // The program's resident memory in KiB, 0 when it cannot be read.
    long residentKiB() {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::strtol(line.c_str() + 6, nullptr, 10);
            }
        }
        return 0;
    }

    std::string log() { return readFile(dir.file("home/data/Veyland/Lumora/Logs/Gelvane.log")); }

    bool logShows(const std::string& text) {
        for (int i = 0; i < 1500; ++i) {
            if (log().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits (bounded) for the program to end; its exit code, or -1.
    int waitForExit() {
        for (int i = 0; i < 1500 && pid > 0; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Runs the Python client; its first output line.
    std::string client(uint16_t port, bool withCertificate, const std::string& action,
                       FILE** keep = nullptr) {
        FILE* pipe = nullptr;
        const std::string output = startClient(nullptr, port, withCertificate, action, pipe);
        const std::string line = firstLine(output);
        if (keep != nullptr) {
            *keep = pipe;
        } else if (pipe != nullptr) {
            pclose(pipe);
        }
        return line;
    }

    // Starts the Python client, with the certificates of the build, or as `other` with its copies;
    // the file its output goes to. It runs until `pipe` is closed.
    std::string startClient(const OtherClient* other, uint16_t port, bool withCertificate,
                            const std::string& action, FILE*& pipe) {
        const std::string certs = other != nullptr ? other->copies.path() : DEVCERT_DIR;
        std::string command =
            other != nullptr
                ? vyx::test::asUser(other->user) + "/usr/bin/python3 '" +
                      other->copies.file("ipc_client.py") + "' '" + other->copies.file("stubs") + "' "
                : "/usr/bin/python3 '" + std::string(IPC_CLIENT_SCRIPT) + "' '" + IPC_STUBS_DIR + "' ";
        command += std::to_string(port) + " '" + certs + "/ipcserver.pem' ";
        if (withCertificate) {
            command += "'" + certs + "/ipcclient.crt' '" + certs + "/ipcclient.key' ";
        }
        command += action;
        const std::string output = dir.file("client-" + std::to_string(clients++) + ".out");
        pipe = popen((command + " > '" + output + "' 2>/dev/null").c_str(), "w");
        return output;
    }

    // The first line a client wrote to `output`, waiting for it (at most 30 s).
    std::string firstLine(const std::string& output) {
        for (int i = 0; i < 1500; ++i) {
            const std::string text = readFile(output);
            if (text.find('\n') != std::string::npos) {
                return text.substr(0, text.find('\n'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::string();
    }

    TempDir dir;
    pid_t pid = -1;
    int clients = 0;
    // Runs the program (for example prlimit with its options), when not empty.
    std::vector<std::string> launcher;
};

TEST_F(GelvaneProcess, ServesMutuallyAuthenticatedClientsAndStopsOnTerm) {
    const uint16_t port = freeLoopbackPort();
    install(std::to_string(port));
    start();
    ASSERT_TRUE(logShows("Ipc Server listening on localhost:" + std::to_string(port)));

    EXPECT_EQ(client(port, false, "subscribe"), "UNAVAILABLE");
    EXPECT_EQ(log().find("Client connectivity changed"), std::string::npos);

    FILE* subscriber = nullptr;
    ASSERT_EQ(client(port, true, "subscribe", &subscriber), "SUBSCRIBED");
    EXPECT_TRUE(logShows("New client has subscribed to `type.googleapis.com/vyx.services.ipc.E2eEvent`."));
    EXPECT_TRUE(logShows("Client connectivity changed isConnected[true]"));
    pclose(subscriber); // the client cancels its subscription
    EXPECT_TRUE(logShows("Client connectivity changed isConnected[false]"));

    // No handler answers a request: the client's deadline ends it, the server carries on.
    EXPECT_EQ(client(port, true, "request"), "DEADLINE_EXCEEDED");
    EXPECT_TRUE(logShows("Request received: ``"));

    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
}

// Plain TCP connections to the port, as many as connect (at most `count`).
std::vector<int> connectMany(uint16_t port, int count) {
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            if (s >= 0) {
                close(s);
            }
            break;
        }
        sockets.push_back(s);
    }
    return sockets;
}

// Descriptors run out under a flood of plain connections; once they are closed the server accepts
// again, without a restart. The program raised its soft limit to the hard one as it started.
TEST_F(GelvaneProcess, AcceptsAgainAfterDescriptorsRanOut) {
    const uint16_t port = freeLoopbackPort();
    install(std::to_string(port));
    launcher = {"/usr/bin/prlimit", "--nofile=100:160", "--"};
    start();
    ASSERT_TRUE(logShows("Ipc Server listening on localhost:" + std::to_string(port)));
    EXPECT_EQ(vyx::test::openFileLimits(pid), "160 160");
    for (int round = 0; round < 2; ++round) {
        std::vector<int> flood = connectMany(port, 400);
        EXPECT_GT(flood.size(), 160u);
        EXPECT_TRUE(logShows("Connections refused"));
        for (int s : flood) {
            close(s);
        }
        FILE* subscriber = nullptr;
        EXPECT_EQ(client(port, true, "subscribe", &subscriber), "SUBSCRIBED") << "round " << round;
        if (subscriber != nullptr) {
            pclose(subscriber);
        }
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
}

// What a caller makes the program hold, both answers it waits for and requests it never finishes,
// is given back once it leaves without cancelling anything.
TEST_F(GelvaneProcess, MemoryOfAbandonedRequestsIsReturnedWhenTheClientLeaves) {
#if defined(VEY_HAVE_TSAN)
    GTEST_SKIP() << "the thread checker's shadow of freed memory stays resident";
#endif
    const uint16_t port = freeLoopbackPort();
    install(std::to_string(port));
    startReturningFreedMemory();
    ASSERT_TRUE(logShows("Ipc Server listening on localhost:" + std::to_string(port)));
    ASSERT_EQ(client(port, true, "request"), "DEADLINE_EXCEEDED"); // threads and pools are up

    // Five clients, each with as many requests as one client process may have open, waiting for
    // answers that never come; and 32 connections each with 16 requests of 120 KiB sent as far as
    // 60 KiB, never finished. About 30 MiB of unfinished requests and up to 64 x 120 KiB of
    // requests waiting for answers reach the program (the holder's connection windows were opened
    // as it read them); then all of them leave without cancelling. Returns the resident size while
    // they were held.
    constexpr int kConnections = 32;
    constexpr int kStreams = 16;
    const auto attack = [&]() -> long {
        std::vector<FILE*> floods(5, nullptr);
        for (FILE*& flood : floods) {
            EXPECT_EQ(client(port, true, "flood", &flood), "SENT");
        }
        long peak = 0;
        {
            vyx::test::HeldRequests held(
                HELD_REQUESTS_SCRIPT,
                std::to_string(port) + " '" + DEVCERT_DIR + "/ipcserver.pem' '" + DEVCERT_DIR +
                    "/ipcclient.crt' '" + DEVCERT_DIR + "/ipcclient.key' " + std::to_string(kConnections) +
                    " " + std::to_string(kStreams) + " 60 120K /vyx.services.ipc.GrpcServer/CreateRequest");
            EXPECT_TRUE(held.holding) << held.report();
            if (held.holding) {
                EXPECT_EQ(held.lost, 0);
                EXPECT_EQ(held.sent, kConnections * kStreams)
                    << held.reset << " reset, " << held.waiting << " waiting";
                peak = residentKiB();
            }
        }
        for (FILE* flood : floods) {
            if (flood != nullptr) {
                pclose(flood);
            }
        }
        return peak;
    };

    // A first round brings the program to its working size: threads the library started, pages
    // the allocator and the sanitizer's shadow touched once and keep.
    const long first = attack();
    ASSERT_GT(first, 0);
    (void)client(port, true, "request");
    const long rest = residentKiB();
    ASSERT_GT(rest, 0);

    const long peak = attack();
    ASSERT_GE(peak, rest + 32 * 1024) << "the requests never reached the program";
    // Holding what the clients left would keep nearly all of it; at most a quarter may stay.
    const long allowed = rest + (peak - rest) / 4;
    long now = residentKiB();
    for (int i = 0; i < 600 && now > allowed; ++i) { // within 60 s
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = residentKiB();
    }
    EXPECT_LE(now, allowed) << "at rest " << rest << " KiB, peak " << peak << " KiB";

    // And it still serves.
    EXPECT_EQ(client(port, true, "request"), "DEADLINE_EXCEEDED");
    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
}

// Another user's process without a certificate holds 520 plain connections that send nothing, each
// opened again as soon as the server closes it: it gets its share and no more, and the client keeps
// reaching the server, each time on a new connection.
TEST_F(GelvaneProcess, AnotherUsersBareConnectionsNeverShutTheClientOut) {
    const std::optional<vyx::test::UserIds> user = vyx::test::otherUser();
    if (!user) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    const uint16_t port = freeLoopbackPort();
    install(std::to_string(port));
    start();
    ASSERT_TRUE(logShows("Ipc Server listening on localhost:" + std::to_string(port)));
    vyx::test::BareConnections flood;
    ASSERT_TRUE(flood.start(*user, port, 520));
    EXPECT_TRUE(logShows("Connections refused: too many from user " + std::to_string(user->uid)));
    EXPECT_EQ(client(port, true, "requests:6"), "REACHED 6/6");
    FILE* subscriber = nullptr;
    EXPECT_EQ(client(port, true, "subscribe", &subscriber), "SUBSCRIBED");
    if (subscriber != nullptr) {
        pclose(subscriber);
    }
    flood.stop();
    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
}

// Three processes of another user each open 900 plain connections at once and hold them, while the
// desktop user's client makes new connections: it reaches the server throughout, and the
// listener's queue is empty soon after with no other client to wake it.
TEST_F(GelvaneProcess, AnotherUsersBurstOfConnectionsNeverStallsTheListener) {
    const std::optional<vyx::test::UserIds> user = vyx::test::otherUser();
    if (!user) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    const uint16_t port = freeLoopbackPort();
    install(std::to_string(port));
    start();
    ASSERT_TRUE(logShows("Ipc Server listening on localhost:" + std::to_string(port)));
    vyx::test::ConnectionBurst burst;
    FILE* during = nullptr;
    const std::string output = startClient(nullptr, port, true, "requests:6", during);
    ASSERT_TRUE(burst.start(*user, port, 3, 900));
    ASSERT_TRUE(burst.waitUntilConnected());
    EXPECT_EQ(firstLine(output), "REACHED 6/6");
    if (during != nullptr) {
        pclose(during);
    }
    EXPECT_EQ(vyx::test::waitForEmptyListenQueue(port, 30), 0);
    EXPECT_EQ(client(port, true, "requests:2"), "REACHED 2/2");
    burst.stop();
    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
}

// Another user connects and closes at once, as fast as it can. The program runs as root, and the
// kernel reports a peer that is gone as root's: such peers are an unknown user's, never on the
// reserved side, held to one other user's share (so the connections of all never run out); the
// desktop user (here root) reaches the server meanwhile, and no refusal is blamed on root.
TEST_F(GelvaneProcess, AnotherUsersConnectAndCloseFloodIsNeverTheProgramsOwn) {
    const std::optional<vyx::test::UserIds> user = vyx::test::otherUser();
    if (!user) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    ASSERT_EQ(geteuid(), 0u);
    const uint16_t port = freeLoopbackPort();
    install(std::to_string(port));
    start();
    ASSERT_TRUE(logShows("Ipc Server listening on localhost:" + std::to_string(port)));
    vyx::test::ConnectAndCloseFlood flood;
    ASSERT_TRUE(flood.start(*user, port));
    EXPECT_TRUE(logShows("Connections refused: too many from peers of unknown users"));
    FILE* subscriber = nullptr;
    EXPECT_EQ(client(port, true, "subscribe", &subscriber), "SUBSCRIBED");
    if (subscriber != nullptr) {
        pclose(subscriber);
    }
    flood.stop();
    EXPECT_EQ(vyx::test::waitForEmptyListenQueue(port, 30), 0);
    EXPECT_EQ(client(port, true, "requests:2"), "REACHED 2/2");
    const std::string text = log();
    EXPECT_EQ(text.find("too many from user 0 "), std::string::npos);
    EXPECT_EQ(text.find("Connections refused: too many connections"), std::string::npos);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
}

// Seven processes of another user, one connection each, keep asking for calls nobody answers
// (three 16 at a time, four 4): together they hold no more than that user's share, an eighth of
// the slots, and the desktop user's requests are taken throughout. Without a desktop session, as
// where the tests run, the desktop user is the program's own.
TEST_F(GelvaneProcess, AnotherUsersPendingRequestsNeverCrowdOutTheDesktopUser) {
    const std::unique_ptr<OtherClient> other = otherClient();
    if (!other) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    ASSERT_EQ(other->copies.error(), "");
    const uint16_t port = freeLoopbackPort();
    install(std::to_string(port));
    start();
    ASSERT_TRUE(logShows("Ipc Server listening on localhost:" + std::to_string(port)));

    std::vector<FILE*> holders;
    std::vector<std::string> outputs;
    for (const char* pending :
         {"pending:16", "pending:16", "pending:16", "pending:4", "pending:4", "pending:4", "pending:4"}) {
        FILE* holder = nullptr;
        outputs.push_back(startClient(other.get(), port, true, pending, holder));
        ASSERT_NE(holder, nullptr);
        holders.push_back(holder);
    }
    int held = 0;
    for (const std::string& output : outputs) {
        const std::string line = firstLine(output);
        int count = -1;
        EXPECT_EQ(sscanf(line.c_str(), "PENDING %d", &count), 1) << line;
        held += std::max(count, 0);
    }
    EXPECT_GT(held, 0) << "the other user's requests never reached the program";
    EXPECT_LE(held, 8);
    EXPECT_EQ(client(port, true, "requests:4"), "REACHED 4/4");

    for (FILE* holder : holders) {
        pclose(holder);
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
}

// Lines of the log naming `who` (" (user 1001)"), the suffix of another user's calls.
size_t linesNaming(const std::string& log, const std::string& who) {
    size_t count = 0;
    for (size_t at = log.find(who); at != std::string::npos; at = log.find(who, at + 1)) {
        ++count;
    }
    return count;
}

// Another user keeps taking calls and subscribing, each to a type URL of its own, as fast as it can:
// the log keeps the program's start, the desktop user's requests are each logged, the other user's
// calls add at most the request log's budget of lines a minute and one line with their sums, and
// its subscriptions never report the client connected.
TEST_F(GelvaneProcess, AnotherUsersCallsNeverFloodTheLog) {
    const std::unique_ptr<OtherClient> other = otherClient();
    if (!other) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    ASSERT_EQ(other->copies.error(), "");
    const uint16_t port = freeLoopbackPort();
    install(std::to_string(port));
    start();
    const std::string started = "Ipc Server listening on localhost:" + std::to_string(port);
    ASSERT_TRUE(logShows(started));
    const auto began = std::chrono::steady_clock::now();

    FILE* churn = nullptr;
    const std::string output = startClient(other.get(), port, true, "churn:60", churn);
    ASSERT_NE(churn, nullptr);
    const std::string churned = firstLine(output);
    EXPECT_EQ(churned.rfind("CHURNED ", 0), 0u) << churned;
    // How soon the desktop user is served meanwhile is another test's: here only what the log keeps.
    const std::string reached = client(port, true, "requests:6");
    int taken = 0;
    EXPECT_EQ(sscanf(reached.c_str(), "REACHED %d", &taken), 1) << reached;
    EXPECT_GT(taken, 0) << reached;
    pclose(churn);
    const double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60.0;

    const std::string text = log();
    EXPECT_NE(text.find(started), std::string::npos);
    // The desktop user's requests, whatever came between them.
    EXPECT_GE(linesNaming(text, "Request received: ``\n"), size_t(taken));
    const std::string who = " (user " + std::to_string(other->user.uid) + ")";
    // Each call of the other user logged one by one has at most two lines (a subscription's start and end).
    const size_t budget = 2 * vyx::services::ipc::RequestLog::kOutsiderCallsPerPeriod * (size_t(minutes) + 2);
    EXPECT_GT(linesNaming(text, who), 0u);
    EXPECT_LE(linesNaming(text, who), budget) << churned;
    EXPECT_EQ(text.find("Client connectivity changed"), std::string::npos);
    EXPECT_LT(text.size(), 256u * 1024u);

    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
    const std::string after = log();
    EXPECT_NE(after.find("Calls of other users summed over the last"), std::string::npos);
    EXPECT_NE(after.find("from user " + std::to_string(other->user.uid)), std::string::npos);
}

// Another user's unfinished requests: 16 connections (its whole share of connections) each holding
// 16 CreateRequest calls of 120 KiB sent as far as 60 KiB, about 15 MiB, more than the eighth of the
// server's memory quota one other user may hold. The connections that would pass it are dropped,
// the program holds no more than that share beyond its size at rest, and the desktop user's
// requests are taken throughout.
TEST_F(GelvaneProcess, AnotherUsersUnfinishedRequestsStayWithinItsShare) {
    const std::unique_ptr<OtherClient> other = otherClient();
    if (!other) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    ASSERT_EQ(other->copies.error(), "");
    const vyx::test::UserIds* user = &other->user;
    const uint16_t port = freeLoopbackPort();
    install(std::to_string(port));
    startReturningFreedMemory();
    ASSERT_TRUE(logShows("Ipc Server listening on localhost:" + std::to_string(port)));
    ASSERT_EQ(client(port, true, "request"), "DEADLINE_EXCEEDED"); // threads and pools are up
    const long rest = residentKiB();
    ASSERT_GT(rest, 0);
    {
        const vyx::test::UserCopies& copies = other->copies;
        vyx::test::HeldRequests held(copies.file("held_requests.py"),
                                     std::to_string(port) + " '" + copies.file("ipcserver.pem") + "' '" +
                                         copies.file("ipcclient.crt") + "' '" + copies.file("ipcclient.key") +
                                         "' 16 16 60 120K /vyx.services.ipc.GrpcServer/CreateRequest",
                                     vyx::test::asUser(*user));
        ASSERT_TRUE(held.holding) << held.report();
        std::printf("another user: %d requests held, %d connections lost\n", held.sent, held.lost);
        // The script reports once it sent them; the program may read them later, under load.
        EXPECT_TRUE(logShows("Connection dropped: unfinished requests of user " + std::to_string(user->uid)));
        EXPECT_LT(held.lost, 16);
#if !defined(VEY_HAVE_TSAN)
        // 12 MiB of requests, and what the library keeps around each connection and stream.
        const long holding = residentKiB();
        std::printf("at rest %ld KiB, holding %ld KiB\n", rest, holding);
        EXPECT_LT(holding, rest + 32 * 1024);
#endif
        EXPECT_EQ(client(port, true, "requests:4"), "REACHED 4/4");
    }
    EXPECT_EQ(client(port, true, "request"), "DEADLINE_EXCEEDED");
    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
}

// Calls are shared by user, not by process: one client process of the reserved side subscribing
// over few connections or many holds as many calls as the server holds in all (64), its further
// calls and those of the same user's other processes are refused at once, and they are taken
// again once it lets go.
TEST_F(GelvaneProcess, TheReservedSideHoldsUpToTheTotal) {
    const uint16_t port = freeLoopbackPort();
    install(std::to_string(port));
    start();
    ASSERT_TRUE(logShows("Ipc Server listening on localhost:" + std::to_string(port)));
    struct Case {
        const char* holding;
        const char* held;
        const char* other;
    };
    for (const Case& c : {Case{"hold:2:16", "HELD 32", "DEADLINE_EXCEEDED"},
                          Case{"hold:30:3", "HELD 64", "RESOURCE_EXHAUSTED"}}) {
        FILE* holder = nullptr;
        EXPECT_EQ(client(port, true, c.holding, &holder), c.held) << c.holding;
        EXPECT_EQ(client(port, true, "request"), c.other) << c.holding;
        if (holder != nullptr) {
            pclose(holder);
        }
    }
    EXPECT_EQ(client(port, true, "requests:2"), "REACHED 2/2");
    kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
}

TEST_F(GelvaneProcess, UnusablePortSettingEndsTheProgram) {
    install("not-a-port");
    start();
    EXPECT_EQ(waitForExit(), 1);
    EXPECT_NE(log().find("Invalid app.gelvaneIpcPort [not-a-port]: not an unsigned number"),
              std::string::npos);
}

} // namespace
