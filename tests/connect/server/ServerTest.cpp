/*
 * Runs the connect component behind a real gRPC server on a loopback port and calls it through
 * client stubs, checking replies, status codes, telemetry and log lines. The fixture installs a
 * configuration, attaches the component and has a Ticker thread tick it, while the test thread
 * blocks in synchronous calls. The work queues are shared by the whole process and are created
 * before the first test. Later tests also play the account side, by reading the component's outbox
 * and posting to its inbox.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "account/model/AuthMessages.h"
#include "account/model/PersonaModels.h"
#include "connect/component/ConnectComponent.h"
#include "connect/server/PortavoServer.h"
#include "content_control_service.grpc.pb.h"
#include "foundation/core/WorkQueue.h"
#include "foundation/messaging/Mailbox.h"
#include "foundation/messaging/Message.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"
#include "tests/support/FreePort.h"

namespace {

using namespace std::chrono_literals;
using vyx::apps::ConnectComponent;
using vyx::apps::DispatchId;
using vyx::apps::PortavoCallData;
using vyx::apps::PortavoServer;
using vyx::connect::ContentControlService;
using vyx::services::settings::ConfigScope;
using vyx::services::settings::ConfigSystem;

// The queue table exists once per process; every test pumps "connectServer".
class QueueEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(vyx::foundation::initWorkQueues({{"kernel0", 0}, {"connectServer", 0}}));
    }
    void TearDown() override { vyx::foundation::destroyWorkQueues(); }
};
// GoogleTest takes ownership of the environment and deletes it. Registering it from a global's
// initialiser gets it in before the tests are run, so SetUp creates the queues ahead of the first
// fixture.
const auto* const kQueues = ::testing::AddGlobalTestEnvironment(new QueueEnvironment);

// Ticks the component on a thread of its own, as the kernel would.
class Ticker {
public:
    explicit Ticker(std::function<void()> tick)
        : mThread([this, tick = std::move(tick)] {
              while (!mStop) {
                  tick();
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    // Joins after setting the flag, so once the destructor returns no tick is running and none
    // will follow.
    ~Ticker() {
        mStop = true;
        mThread.join();
    }

private:
    // Must stay declared before mThread: members are initialised in declaration order, and the new
    // thread reads this flag at once.
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

std::unique_ptr<ContentControlService::Stub> stubFor(uint16_t port) {
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    return ContentControlService::NewStub(channel);
}

// Polls the condition every 5 ms until it holds or the limit passes. The condition runs many
// times, so it must be harmless to repeat. The steady clock keeps the limit independent of changes
// to the system time.
template <typename F>
bool waitFor(F condition, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // One last look, so that a condition which came true during the final sleep still counts.
    return condition();
}

// The connect component on a plain-text port chosen by the system.
class ComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The global only borrows the fixture's configuration, so TearDown has to clear it before
        // that member is destroyed.
        vyx::services::settings::gConfigSystem = &config;
        config.set("grpcPort", 0, ConfigScope::Application);
        config.set("app.enablePortavoSsl", false, ConfigScope::Application);
    }
    void TearDown() override {
        // The ticker goes first: its destructor joins the thread, so no tick can run while the
        // component is being detached. The component is null when a test ends before start created
        // it.
        ticker.reset();
        if (component) {
            component->detach();
        }
        vyx::services::settings::gConfigSystem = nullptr;
    }
    // Port 0 means the default port, so tests take a port the system hands out and give it back.
    void start() {
        config.set("grpcPort", static_cast<int>(freePort()), ConfigScope::Application);
        component = std::make_shared<ConnectComponent>();
        component->attach(vyx::foundation::WorkQueueHandle::fromName("kernel0"));
        ASSERT_TRUE(component->server().isRunning());
        port = component->server().listeningPort();
        // Started last, so the thread's first tick meets a component that is attached and whose
        // server is running.
        ticker = std::make_unique<Ticker>([this] { component->tick(); });
    }
    static uint16_t freePort() { return vyx::test::freeLoopbackPort(); }

    // The recorders and the configuration are declared before the component, and are therefore
    // destroyed after the fixture has let go of it.
    vyx::test::RecordingLogger logger;
    vyx::test::RecordingTelemetry telemetry;
    ConfigSystem config;
    std::shared_ptr<ConnectComponent> component;
    std::unique_ptr<Ticker> ticker;
    uint16_t port = 0;
};

TEST_F(ComponentTest, EchoRoundTripWithTelemetry) {
    start();
    auto stub = stubFor(port);
    for (const std::string text : {"abc", ""}) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        vyx::connect::EchoRequest request;
        request.set_message(text);
        vyx::connect::EchoReply reply;
        ASSERT_TRUE(stub->Echo(&context, request, &reply).ok());
        // The echoed text comes back in the status message, while the reply's own message field
        // stays empty. The second round shows that an empty text is answered in the same way.
        EXPECT_EQ(reply.status().code(), 0);
        EXPECT_EQ(reply.status().message(), text);
        EXPECT_EQ(reply.message(), "");
    }
    // The answer's event is sent when the call ends, which the partner may see first.
    EXPECT_TRUE(waitFor([&] { return telemetry.named("connect.echo").size() >= 4; }));
    // Each call sends a start and an end event, so two calls give four. Indexes 0 and 1 are the
    // pair for "abc", tied together by the same request_id.
    const auto events = telemetry.named("connect.echo");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].attributes.getString("mesg"), "message: \"abc\"\n");
    EXPECT_EQ(events[1].attributes.getString("mesg"), "abc");
    EXPECT_EQ(events[1].attributes.getString("status_code"), "0");
    EXPECT_EQ(events[0].attributes.getString("request_id"), events[1].attributes.getString("request_id"));
}

TEST_F(ComponentTest, EveryMethodGetsAnAnswer) {
    start();
    auto stub = stubFor(port);
    // A deadline turns a call that is never answered into a failed check instead of a hanging
    // test. Each block has a context of its own because gRPC does not allow one to be reused for
    // another call.
    auto deadline = [](grpc::ClientContext& c) { c.set_deadline(std::chrono::system_clock::now() + 30s); };
    {
        grpc::ClientContext c;
        deadline(c);
        vyx::connect::ResumeInstallReply reply;
        EXPECT_EQ(stub->ResumeInstall(&c, {}, &reply).error_code(), grpc::StatusCode::UNIMPLEMENTED);
    }
    {
        grpc::ClientContext c;
        deadline(c);
        vyx::connect::NavigateProductDetailsReply reply;
        EXPECT_EQ(stub->NavigateProductDetails(&c, {}, &reply).error_code(), grpc::StatusCode::UNIMPLEMENTED);
    }
    {
        grpc::ClientContext c;
        deadline(c);
        vyx::connect::CancelInstallRequest request;
        request.set_content_id("any");
        vyx::connect::CancelInstallReply reply;
        // The gRPC call itself succeeds here; the refusal travels in the reply's status, unlike
        // the UNIMPLEMENTED errors above.
        ASSERT_TRUE(stub->CancelInstall(&c, request, &reply).ok());
        EXPECT_EQ(reply.status().code(), -1009);
        EXPECT_EQ(reply.status().message(), "not implemented");
    }
    {
        grpc::ClientContext c;
        deadline(c);
        vyx::connect::PauseInstallReply reply;
        ASSERT_TRUE(stub->PauseInstall(&c, {}, &reply).ok());
        EXPECT_EQ(reply.status().code(), -1009);
    }
    {
        // The requests that act for the user refuse a call without a token at once.
        grpc::ClientContext c;
        deadline(c);
        vyx::connect::InstallRequest request;
        request.set_content_id("9NBLGGH1");
        vyx::connect::InstallReply reply;
        ASSERT_TRUE(stub->Install(&c, request, &reply).ok());
        EXPECT_EQ(reply.status().code(), -1007);
        EXPECT_EQ(reply.status().message(), "token is empty");
    }
    {
        // A status stream needs content ids.
        grpc::ClientContext c;
        deadline(c);
        vyx::connect::MonitorStatusRequest request;
        auto reader = stub->MonitorStatus(&c, request);
        vyx::connect::ContentStatus item;
        // The stream ends without an item, so Read returns false, and only then does Finish
        // deliver the reason.
        EXPECT_FALSE(reader->Read(&item));
        EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
    // A client can see its answer before the server has let go of the call, so the count is waited
    // for.
    EXPECT_TRUE(waitFor([&] { return component->server().activeCalls() == 0; }));
}

TEST_F(ComponentTest, SixtyFourSimultaneousCallsAreServed) {
    start();
    auto stub = stubFor(port);
    std::vector<std::thread> callers;
    std::atomic<int> served{0};
    for (int i = 0; i < 64; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because all threads are joined before those locals go
        // away.
        callers.emplace_back([&, i] {
            grpc::ClientContext c;
            c.set_deadline(std::chrono::system_clock::now() + 60s);
            vyx::connect::EchoRequest request;
            request.set_message("call " + std::to_string(i));
            vyx::connect::EchoReply reply;
            // Each caller compares the answer with its own numbered text, so replies mixed up
            // between calls would lower the count.
            if (stub->Echo(&c, request, &reply).ok() && reply.status().message() == request.message()) {
                ++served;
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(served.load(), 64);
}

TEST_F(ComponentTest, LoggedRequestsNeverShowTheToken) {
    config.set("qa.portavoLogRequests", true, ConfigScope::Application);
    start();
    auto stub = stubFor(port);
    grpc::ClientContext c;
    // Only its arrival matters: the launch then waits for the account side, which is absent here.
    c.set_deadline(std::chrono::system_clock::now() + 3s);
    vyx::connect::LaunchRequest request;
    request.mutable_auth()->set_token("partner-token-xyz");
    request.set_content_id("CID");
    vyx::connect::LaunchReply reply;
    (void)stub->Launch(&c, request, &reply);
    // Proves that a request was logged at all; without this, the token check below would also pass
    // on an empty log.
    EXPECT_TRUE(
        waitFor([&] { return logger.countStartingWith(vyx::ILogger::Info, "Received request: ") >= 1; }));
    EXPECT_FALSE(logger.contains("partner-token-xyz"));
}

TEST_F(ComponentTest, SecondServerOnAPortInUseFailsToStart) {
    start();
    PortavoServer second;
    PortavoServer::Config config2;
    config2.port = port;
    config2.enableSsl = false;
    // This failure is not a given: on Linux, gRPC by default lets several servers share a port
    // through SO_REUSEPORT.
    EXPECT_FALSE(second.start(config2));
    EXPECT_GE(logger.count("Failed to initialize gRPC server"), 1u);
    // The first one still serves.
    auto stub = stubFor(port);
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    vyx::connect::EchoReply reply;
    EXPECT_TRUE(stub->Echo(&c, {}, &reply).ok());
}

} // namespace

namespace {

TEST_F(ComponentTest, SerialRequestsWaitForEachOtherWhileParallelOnesAreServed) {
    start();
    auto stub = stubFor(port);
    // An account link waits for the account side, which this test plays.
    vyx::connect::AccountLinkReply linkReply;
    grpc::Status linkStatus;
    // The call blocks until the test posts the account answer further down, so it needs its own
    // thread. That thread writes linkStatus and linkReply, which may be read only after the join.
    std::thread link([&] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        vyx::connect::AccountLinkRequest request;
        request.mutable_auth()->set_token("partner-token");
        linkStatus = stub->AccountLink(&context, request, &linkReply);
    });
    // The start event shows that the link is now running and occupies the serial list. Sent any
    // earlier, the install could get ahead of it.
    ASSERT_TRUE(waitFor([&] { return !telemetry.named("connect.accountLink").empty(); }));

    // A serial install queued behind it is not started...
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 1500ms);
        vyx::connect::InstallReply reply;
        // An install without a token is refused at once when it gets its turn, as the end of this
        // test shows. Running into the deadline therefore means it was held back, and the missing
        // telemetry event below confirms that.
        EXPECT_EQ(stub->Install(&context, {}, &reply).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }
    // ...while a parallel call is answered.
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        vyx::connect::EchoRequest request;
        request.set_message("meanwhile");
        vyx::connect::EchoReply reply;
        ASSERT_TRUE(stub->Echo(&context, request, &reply).ok());
        EXPECT_EQ(reply.status().message(), "meanwhile");
    }
    EXPECT_TRUE(telemetry.named("connect.install").empty());

    // The persona cannot be loaded: the link fails and the serial list moves on. The answer names
    // the sign-in request it answers.
    uint64_t attempt = 0;
    // Takes everything out of the outbox and picks the sign-in request by its payload type; other
    // messages give null and are skipped. An attempt still 0 afterwards means that no such request
    // was found.
    for (const auto& message : component->outbox().takeAll()) {
        if (const auto* request =
                vyx::foundation::messaging::payloadOf<vyx::domain::messages::auth::AccountLinkRequest>(
                    message)) {
            attempt = request->attempt;
        }
    }
    ASSERT_NE(attempt, 0u);
    // Carries the attempt number just read, which ties this error to the waiting link.
    ASSERT_TRUE(component->inbox().post(
        vyx::foundation::messaging::makeMessage(vyx::domain::messages::personae::PersonaeError{1, attempt})));
    // Waits until the caller has stored its results; only from here on may this thread read them.
    link.join();
    ASSERT_TRUE(linkStatus.ok());
    EXPECT_EQ(linkReply.status().code(), -1000);
    EXPECT_EQ(linkReply.status().message(), "authentication failed");
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        vyx::connect::InstallReply reply;
        // The same empty install now gets its turn and is refused with -1007 for its missing
        // token, so neither the failed link nor the install that timed out blocks the serial list.
        ASSERT_TRUE(stub->Install(&context, {}, &reply).ok());
        EXPECT_EQ(reply.status().code(), -1007);
    }
}

} // namespace
