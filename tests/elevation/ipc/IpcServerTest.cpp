/*
 * Runs a real IpcServer inside the test process and talks to it through gRPC clients over TLS,
 * with certificates on both sides. The fixture starts a server on a free port and records its
 * connectivity reports; tests then open stubs with a chosen certificate and poll until the server
 * has caught up, since it works on threads of its own. They cover refused certificates,
 * subscriptions, request handlers, the limit on held calls, the desktop user's reservation and
 * stopping. The handler table and the desktop user lookup outlive a server, so tests that change
 * them stop the server before putting them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "elevation/ipc/IpcServer.h"
#include "online/grpc/CallerShares.h"
#include "server.grpc.pb.h"
#include "shell/launch/DesktopUser.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::services::ipc::CredentialMaterial;
using vyx::services::ipc::IpcServer;
using vyx::services::ipc::Request;
using vyx::services::ipc::Response;
using vyx::services::ipc::StreamMessage;

// A file that cannot be opened yields an empty string rather than an error, so a failed
// certificate run has to be noticed through Certificates::ok.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Certificates made fresh for the test run: a CA, a server and client pair from it, and a client
// from an unrelated CA.
class Certificates {
public:
    Certificates() {
        // mkdtemp writes the final name over the X characters, so it needs a writable array and
        // not a string literal.
        char pattern[] = "/tmp/vyxipcXXXXXX";
        dir = mkdtemp(pattern);
        // The commands are chained with &&, so the first failure fails the whole script. The
        // server certificate lists localhost and the loopback addresses because the client checks
        // the name it dials. The "bad" certificate is well formed but signed by the rogue CA,
        // which the server is not given.
        const std::string script =
            "cd '" + dir +
            "' && cat > san.cnf <<'X'\n"
            "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
            "X\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=IpcCA && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.pem -days 2 -subj "
            "/CN=Rogue && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days "
            "2 "
            "-extfile san.cnf && "
            "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client && "
            "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days "
            "2 && "
            "openssl req -newkey rsa:2048 -nodes -keyout bad.key -out bad.csr -subj /CN=bad && "
            "openssl x509 -req -in bad.csr -CA rogue.pem -CAkey rogue.key -CAcreateserial -out bad.pem -days "
            "2";
        // The parentheses make the redirection cover the whole chain and not just its last
        // command.
        ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    ~Certificates() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string file(const std::string& name) const { return readFile(dir + "/" + name); }

    std::string dir;
    bool ok = false;
};

// The certificates are made once and shared by the suite through a static pointer. The server, the
// log and the connectivity record are new for each test.
class IpcServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs = new Certificates(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(certs->ok);
        startServer();
    }

    // Also called by a test that replaces its server. An ASSERT in here returns from this function
    // only, so a caller with more to do must wrap the call in ASSERT_NO_FATAL_FAILURE.
    void startServer() {
        // Port 0 lets the system pick a free port. listeningPort() then gives the real one, or 0
        // if the server could not bind.
        server = std::make_unique<IpcServer>(
            0,
            CredentialMaterial{certs->file("server.key"), certs->file("server.pem"), certs->file("ca.pem")});
        ASSERT_NE(server->listeningPort(), 0);
        server->addConnectivityListener([this](bool connected) {
            // The test thread polls this vector while the server reports into it, so the callback
            // and connectivitySeen() take the same mutex.
            std::lock_guard<std::mutex> lock(mutex);
            connectivity.push_back(connected);
        });
    }

    // `ownConnection`: never shared with another channel.
    std::unique_ptr<vyx::services::ipc::GrpcServer::Stub> stub(const std::string& certName,
                                                               bool ownConnection = false) {
        // The client trusts the test CA whatever name is given, so the choice of certName affects
        // only what the server thinks of the client. An empty name presents no certificate at all.
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = certs->file("ca.pem");
        if (!certName.empty()) {
            options.pem_cert_chain = certs->file(certName + ".pem");
            options.pem_private_key = certs->file(certName + ".key");
        }
        grpc::ChannelArguments args;
        // gRPC may otherwise let channels with the same target and settings share one connection,
        // which would put several stubs under a single connection's limit on open calls.
        if (ownConnection) {
            args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        }
        auto channel = grpc::CreateCustomChannel("localhost:" + std::to_string(server->listeningPort()),
                                                 grpc::SslCredentials(options), args);
        return vyx::services::ipc::GrpcServer::NewStub(channel);
    }

    std::vector<bool> connectivitySeen() {
        std::lock_guard<std::mutex> lock(mutex);
        return connectivity;
    }

    // Polls on the calling thread and returns as soon as the condition holds, so a generous limit
    // costs time only when a test fails. The bound is 2000 rounds of 10 ms, plus the time spent in
    // the condition itself.
    template <typename Pred>
    bool eventually(Pred pred) {
        for (int i = 0; i < 2000; ++i) { // 20 s at most
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static Certificates* certs;
    vyx::test::RecordingLogger logger;
    std::unique_ptr<IpcServer> server;
    std::mutex mutex;
    std::vector<bool> connectivity;
};

Certificates* IpcServerTest::certs = nullptr;

TEST_F(IpcServerTest, RefusesClientsWithoutCertificateFromTheCa) {
    // The empty name sends no certificate, and "bad" sends one from the other CA. Both must end as
    // UNAVAILABLE, the code for a connection that could not be used, not as an answer from a
    // handler.
    for (const std::string& name : {std::string(), std::string("bad")}) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        Response response;
        const grpc::Status status = stub(name)->CreateRequest(&context, Request(), &response);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << name;
    }
    // The log line carries the port that was asked for, 0, not the one the system picked.
    EXPECT_TRUE(logger.contains("Ipc Server listening on localhost:0"));
}

TEST_F(IpcServerTest, SubscriptionsTrackTheClientByTypeUrl) {
    const std::string typeUrl = "type.googleapis.com/vyx.services.ipc.TestEvent";
    StreamMessage subscribe;
    subscribe.mutable_streamdata()->set_type_url(typeUrl);
    auto stubA = stub("client");
    auto stubB = stub("client");
    grpc::ClientContext a;
    grpc::ClientContext b;
    a.AddMetadata("client-name", "alpha");
    b.AddMetadata("client-name", "beta");
    auto readerA = stubA->SubscribeEvent(&a, subscribe);
    const std::string line = "New client has subscribed to `" + typeUrl + "`.";
    // SubscribeEvent returns before the server has necessarily seen the call. Waiting for the log
    // line fixes the order in which the two clients arrive.
    ASSERT_TRUE(eventually([&] { return logger.count(line) == 1; }));
    auto readerB = stubB->SubscribeEvent(&b, subscribe);
    ASSERT_TRUE(eventually([&] { return logger.count(line) == 2; }));
    // Two subscribers but a single report: connectivity is told when the first client arrives, not
    // for each one.
    EXPECT_EQ(connectivitySeen(), std::vector<bool>{true});

    b.TryCancel();
    ASSERT_TRUE(
        eventually([&] { return logger.contains("Client has unsubscribed from `" + typeUrl + "`."); }));
    // One client is still subscribed, so nothing new is reported. Only when the last one leaves,
    // below, does a false follow.
    EXPECT_EQ(connectivitySeen(), std::vector<bool>{true});
    a.TryCancel();
    ASSERT_TRUE(eventually([&] { return connectivitySeen().size() == 2; }));
    EXPECT_EQ(connectivitySeen(), (std::vector<bool>{true, false}));
}

// Answers the same request twice. The test below expects the client to receive "second", so a
// later answer given inside the handler replaces the earlier one.
void answerTwice(IpcServer&, const Request&, const IpcServer::Responder& responder) {
    Response first;
    first.mutable_responsedata()->set_type_url("first");
    Response second;
    second.mutable_responsedata()->set_type_url("second");
    responder(first);
    responder(second);
}

TEST_F(IpcServerTest, RequestsReachHandlersByTypeUrlAndUnansweredOnesEnd) {
    // The handler table is read by the server's thread: change it only while no server runs.
    server.reset();
    // The key is the full type URL carried in the request's data, and the lookup must match it for
    // the handler to run.
    IpcServer::requestHandlers()["type.googleapis.com/test.Twice"] = &answerTwice;
    ASSERT_NO_FATAL_FAILURE(startServer());
    auto client = stub("client");
    {
        Request request;
        request.mutable_requestdata()->set_type_url("type.googleapis.com/test.Twice");
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        Response response;
        ASSERT_TRUE(client->CreateRequest(&context, request, &response).ok());
        EXPECT_EQ(response.responsedata().type_url(), "second");
    }
    {
        // Nobody answers an empty request; the client's deadline ends it and the server lets go.
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
        Response response;
        EXPECT_EQ(client->CreateRequest(&context, Request(), &response).error_code(),
                  grpc::StatusCode::DEADLINE_EXCEEDED);
        // The request has no type URL, so nothing stands between the backticks.
        EXPECT_TRUE(logger.contains("Request received: ``"));
    }
    server.reset();
    // The table belongs to the process and not to one server, so an entry left here would still be
    // found by later tests.
    IpcServer::requestHandlers().clear();
}

TEST_F(IpcServerTest, StopsWhileAClientIsSubscribed) {
    StreamMessage subscribe;
    subscribe.mutable_streamdata()->set_type_url("t");
    auto client = stub("client");
    grpc::ClientContext context;
    auto reader = client->SubscribeEvent(&context, subscribe);
    // Without this wait the server could stop before the subscription reached it, and the test
    // would not exercise stopping with a live stream.
    ASSERT_TRUE(eventually([&] { return connectivitySeen().size() == 1; }));
    server.reset(); // must not wait for the client to leave
    StreamMessage message;
    EXPECT_FALSE(reader->Read(&message));
}

} // namespace

namespace {

// Asynchronous CreateRequest calls that stay open until the test ends them.
struct OpenRequests {
    // gRPC writes into response and status until the call's tag comes back, so a Call must keep
    // its address. Holding each by unique_ptr lets the vector grow without moving them.
    struct Call {
        grpc::ClientContext context;
        Response response;
        grpc::Status status;
        std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader;
    };
    Call& open(vyx::services::ipc::GrpcServer::Stub& stub, std::chrono::milliseconds deadline,
               size_t payloadBytes = 0) {
        calls.push_back(std::make_unique<Call>());
        Call& call = *calls.back();
        call.context.set_deadline(std::chrono::system_clock::now() + deadline);
        Request request;
        // No test registers a handler for this type URL, so the request stays pending until its
        // deadline or a cancel, or is refused on arrival.
        request.mutable_requestdata()->set_type_url("type.googleapis.com/test.Nobody");
        request.mutable_requestdata()->set_value(std::string(payloadBytes, 'x'));
        call.reader = stub.AsyncCreateRequest(&call.context, request, &cq);
        // The Call's own address is the tag, which next() casts back to find the status.
        call.reader->Finish(&call.response, &call.status, &call);
        return call;
    }
    // Waits for whichever call ends next, in no promised order. After 60 s it gives UNKNOWN, a
    // code none of the tests expects, so a timeout shows up as a failed comparison.
    grpc::StatusCode next() {
        void* tag = nullptr;
        bool ok = false;
        if (cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::seconds(60)) !=
            grpc::CompletionQueue::GOT_EVENT) {
            return grpc::StatusCode::UNKNOWN;
        }
        return static_cast<Call*>(tag)->status.error_code();
    }
    // The order matters: cancelling makes the open calls finish, Shutdown stops new work, and the
    // loop drains the remaining tags, which gRPC requires before a queue is destroyed. Without the
    // cancels, draining could last until the 120 s deadlines.
    ~OpenRequests() {
        for (auto& call : calls) {
            call->context.TryCancel();
        }
        cq.Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (cq.Next(&tag, &ok)) {
        }
    }
    grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<Call>> calls;
};

TEST_F(IpcServerTest, CancelledAndExpiredRequestsAreLetGoAtOnce) {
    auto client = stub("client");
    OpenRequests requests;
    for (int i = 0; i < 4; ++i) {
        requests.open(*client, std::chrono::seconds(120));
    }
    // Long enough for the server to see all five requests even on a loaded machine.
    requests.open(*client, std::chrono::seconds(3));
    ASSERT_TRUE(eventually([&] { return server->pendingCalls() == 5; }));
    // The other four requests have 120 s, so the first to end must be the one with 3 s.
    EXPECT_EQ(requests.next(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // Well before the 30 s an unanswered request may otherwise wait.
    EXPECT_TRUE(eventually([&] { return server->pendingCalls() == 4; }));
    // Indexes 0 to 3 are the long requests, as they were opened before the short one.
    for (int i = 0; i < 4; ++i) {
        requests.calls[i]->context.TryCancel();
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(requests.next(), grpc::StatusCode::CANCELLED);
    }
    EXPECT_TRUE(eventually([&] { return server->pendingCalls() == 0; }));
}

// The calls held at once are bounded in all (a connection keeps 16 open, more wait on it): past
// the bound a request or a subscription is refused at once.
TEST_F(IpcServerTest, PendingRequestsAreBoundedInTotal) {
    std::vector<std::unique_ptr<vyx::services::ipc::GrpcServer::Stub>> clients;
    std::vector<std::unique_ptr<OpenRequests>> requests;
    for (int c = 0; c < 4; ++c) {
        // Each client needs its own connection: on a shared one only 16 calls would be open, the
        // rest would wait on the client's side, and the count would not reach 4 * 16 = 64.
        clients.push_back(stub("client", true));
        requests.push_back(std::make_unique<OpenRequests>());
        for (int i = 0; i < 16; ++i) {
            requests.back()->open(*clients.back(), std::chrono::seconds(120));
        }
    }
    ASSERT_TRUE(eventually([&] { return server->pendingCalls() == 64; }));
    // A fifth connection has room for calls of its own, so the refusal below comes from the total
    // and not from the limit per connection.
    auto late = stub("client", true);
    OpenRequests refused;
    refused.open(*late, std::chrono::seconds(120));
    EXPECT_EQ(refused.next(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(server->pendingCalls(), 64u);
    // A subscription counts as well.
    StreamMessage subscribe;
    subscribe.mutable_streamdata()->set_type_url("t");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    auto reader = late->SubscribeEvent(&context, subscribe);
    StreamMessage message;
    // Read returns false because the stream ends without a message. Finish then gives the reason.
    EXPECT_FALSE(reader->Read(&message));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// The desktop user's calls count on the reserved side only while it is the desktop user: the server
// follows the session, and when none can be told (logged out, or two people on the displays) no
// user but its own is reserved.
TEST_F(IpcServerTest, TheDesktopUserIsReservedOnlyWhileThereIsOne) {
    using vyx::services::ipc::CallerShares;
    using vyx::services::ipc::kUnknownUser;
    constexpr uint32_t kDesktop = 61234;
    // Atomic because the server's watcher calls the lookup from its own thread while the test
    // changes the value.
    std::atomic<bool> present{true};
    // The uid is filled in even when the answer is false, so the return value alone must end the
    // reservation. The lambda refers to a local variable and therefore has to be removed before
    // the test returns.
    vyx::apps::setDesktopUserLookup([&present](vyx::apps::DesktopUser& out) {
        out.uid = kDesktop;
        return present.load();
    });
    EXPECT_TRUE(eventually([] { return CallerShares::process().reserved(kDesktop); }));
    present = false;
    EXPECT_TRUE(eventually([] { return CallerShares::process().desktopUser() == kUnknownUser; }));
    EXPECT_FALSE(CallerShares::process().reserved(kDesktop));
    server.reset(); // its watcher stops before the lookup goes
    vyx::apps::setDesktopUserLookup(nullptr);
}

TEST_F(IpcServerTest, SecondServerOnTheSamePortFailsToBind) {
    const uint16_t port = server->listeningPort();
    // The fixture's server still holds the port. The failed bind is reported through
    // listeningPort() and the log, not by an exception.
    IpcServer second(port, CredentialMaterial{certs->file("server.key"), certs->file("server.pem"),
                                              certs->file("ca.pem")});
    EXPECT_EQ(second.listeningPort(), 0);
    EXPECT_TRUE(logger.contains("Ipc Server could not be started on localhost:" + std::to_string(port)));
}

} // namespace
