/*
 * Runs a real gRPC server on a loopback port and sends it GetStatus and MonitorStatus calls
 * through a client stub. The fixture is the server's request manager and also owns the tracker
 * that the requests read from. One thread pumps the server, executes the "kernel0" work items and
 * steps the request list, so these never overlap. Tests stay on their own thread: they post
 * notifications to that queue and then read the stream or poll for the effect. Teardown drains the
 * calls on that thread before joining it, and only then stops the server and drops the tracker.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "connect/offers/BigStoreIdMapper.h"
#include "connect/server/PortavoServer.h"
#include "connect/status/ContentStatusTracker.h"
#include "connect/status/StatusRequests.h"
#include "content_control_service.grpc.pb.h"
#include "foundation/core/WorkQueue.h"
#include "support/RecordingTelemetry.h"
#include "tests/support/FreePort.h"

namespace {

using namespace std::chrono_literals;
using vyx::apps::BigStoreIdMapper;
using vyx::apps::ContentStatusTracker;
using vyx::apps::DispatchId;
using vyx::apps::PortavoCallData;
using vyx::apps::PortavoServer;
using vyx::apps::RequestList;
using vyx::connect::ContentControlService;
using vyx::connect::ContentStatus;
namespace download = vyx::domain::messages::download;

// Googletest runs this SetUp once before the first test and TearDown after the last, so the tests
// share the queues and each fixture must leave "kernel0" without work that refers to itself.
class QueueEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(vyx::foundation::initWorkQueues({{"kernel0", 0}, {"connectServer", 0}}));
    }
    void TearDown() override { vyx::foundation::destroyWorkQueues(); }
};
// The initializer runs before main, so the environment is registered before the tests start.
// Googletest takes ownership of the pointer, hence the bare new.
const auto* const kQueues = ::testing::AddGlobalTestEnvironment(new QueueEnvironment);

class FakeService : public vyx::apps::IInstallNotifications {
public:
    // No install status answer ever follows this reply, so entries keep what the offer map gave
    // them until a test sends a notification.
    vyx::services::ipc::SendResult requestInstallStatusInfo() override { return {1, 0}; }
};

uint16_t freePort() {
    return vyx::test::freeLoopbackPort();
}

// Polls every 5 ms on the calling thread. The check after the loop counts a condition that turned
// true during the last sleep.
template <typename F>
bool waitFor(F condition, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// The status requests served as the connect component serves them: the server's events, the
// background service's notifications and the request steps all on one "kernel" thread.
class StatusServer : public ::testing::Test, public vyx::apps::PortavoRequestManager {
protected:
    // The order matters: the tracker seeds itself from the offer map, the stub needs the port the
    // server really listens on, and the kernel thread uses the server from its first turn, so it
    // starts last.
    void SetUp() override {
        ASSERT_TRUE(BigStoreIdMapper::indexDocument(R"({"offers":[
            {"pallackId":"A","microsoftId":"MA","gameSlug":"a"},
            {"pallackId":"B","microsoftId":"MB","gameSlug":"b"}]})"));
        tracker = std::make_unique<ContentStatusTracker>(service);
        tracker->start();
        PortavoServer::Config config;
        config.manager = this;
        config.port = freePort();
        config.enableSsl = false;
        ASSERT_TRUE(server.start(config));
        stub = ContentControlService::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(server.listeningPort()), grpc::InsecureChannelCredentials()));
        kernel = std::thread([this] {
            const auto queue = vyx::foundation::WorkQueueHandle::fromName("kernel0");
            while (!stopKernel) {
                server.pumpWork();
                std::vector<vyx::foundation::WorkItem> items;
                queue.takeUpTo(items);
                for (auto& item : items) {
                    item.execute();
                }
                // Stepping comes last in the turn, so requests see the calls and notifications
                // handled just before.
                requests.step();
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Shutdown and cancellation are posted because the server and the list belong to the kernel
    // thread while it runs. The thread may stop only after that item has run, and the tracker goes
    // after the server because requests hold a reference to it.
    void TearDown() override {
        std::atomic<bool> drained{false};
        onKernel([&] {
            server.beginShutdown();
            requests.cancelAll();
            server.pumpWork();
            drained = true;
        });
        ASSERT_TRUE(waitFor([&] { return drained.load(); }));
        stopKernel = true;
        kernel.join();
        server.stop();
        tracker.reset();
        BigStoreIdMapper::clear();
    }

    // A failed ASSERT here returns only from this helper. The test is marked failed, but its
    // caller carries on.
    void onKernel(std::function<void()> work) {
        ASSERT_EQ(vyx::foundation::WorkQueueHandle::fromName("kernel0").post(std::move(work)),
                  vyx::foundation::PostResult::Posted);
    }
    // Sends numerators from, from + 1 and so on, all within one work item, so no request is
    // stepped between two updates. The arguments are captured by value because the item runs after
    // this returns.
    void progress(const std::string& slug, uint64_t from, uint64_t count) {
        onKernel([this, slug, from, count] {
            for (uint64_t i = 0; i < count; ++i) {
                service.downloadProgressListeners.notifyListeners(
                    download::DownloadProgressUpdate{"O", slug, from + i, 1000000, 0.0F, 0});
            }
        });
    }

    PortavoCallData* create(DispatchId id) override {
        if (id == DispatchId::GetStatus) {
            return new vyx::apps::GetStatusRequest(*tracker);
        }
        if (id == DispatchId::MonitorStatus) {
            return new vyx::apps::MonitorStatusRequest(*tracker);
        }
        return nullptr;
    }
    // The call leaves the list before the server gets it back, or a later step would touch a
    // released call.
    void destroyRequest(PortavoCallData* call) override {
        (void)requests.remove(call);
        server.release(call);
    }
    // Tells apart three kinds of event. A finished or cancelled call is given back, a waiting one
    // only has its flag cleared because it is already listed, and any other is new and joins the
    // list. The end is tested first so that an ended call is never added again.
    void onRequest(PortavoCallData* call) override {
        if (call->finished() || call->cancelled()) {
            destroyRequest(call);
        } else if (call->waiting()) {
            call->setWaiting(false);
        } else {
            requests.add(call);
        }
    }
    // Takes the call out of the list and cancels it but doesn't release it. That is left to
    // onRequest, which destroys a call that reports itself cancelled.
    void onClientCancelled(PortavoCallData* call) override {
        if (!call->finished() && !call->cancelled()) {
            (void)requests.remove(call);
            call->cancel();
        }
    }

    // A lost answer then fails the test after 60 seconds instead of blocking it forever.
    static void deadline(grpc::ClientContext& context) {
        context.set_deadline(std::chrono::system_clock::now() + 60s);
    }

    vyx::test::RecordingTelemetry telemetry;
    // Declared before the tracker, which refers to it, so it is destroyed after it.
    FakeService service;
    std::unique_ptr<ContentStatusTracker> tracker;
    PortavoServer server;
    RequestList requests{RequestList::Mode::Parallel};
    std::unique_ptr<ContentControlService::Stub> stub;
    std::thread kernel;
    std::atomic<bool> stopKernel{false};
};

// Ids are answered in request order with duplicates kept: "*all" gives MA and MB, then "MB" adds
// MB again. An unknown id is skipped as long as another one matches. If nothing matches, the RPC
// itself still succeeds and the reply carries -1007.
TEST_F(StatusServer, GetStatusAnswersListedAllAndUnknownIds) {
    struct Case {
        std::vector<std::string> ids;
        std::vector<std::string> contentIds;
        int32_t code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"*all", "MB"}, {"MA", "MB", "MB"}, 0, ""},
        {{"MA", "unknown", "MA"}, {"MA", "MA"}, 0, ""},
        {{"*installed"}, {}, -1007, "ContentId not found"},
        {{}, {}, -1007, "ContentId not found"},
    };
    for (const Case& c : cases) {
        grpc::ClientContext context;
        deadline(context);
        vyx::connect::GetStatusRequest request;
        for (const std::string& id : c.ids) {
            request.add_content_id(id);
        }
        vyx::connect::GetStatusReply reply;
        ASSERT_TRUE(stub->GetStatus(&context, request, &reply).ok());
        std::vector<std::string> got;
        for (const ContentStatus& s : reply.content_info()) {
            got.push_back(s.content_id());
        }
        EXPECT_EQ(got, c.contentIds);
        EXPECT_EQ(reply.status().code(), c.code);
        EXPECT_EQ(reply.status().message(), c.message);
    }
}

TEST_F(StatusServer, MonitorStatusRefusesAnEmptyIdList) {
    grpc::ClientContext context;
    deadline(context);
    auto reader = stub->MonitorStatus(&context, vyx::connect::MonitorStatusRequest());
    ContentStatus status;
    // The refusal comes without a message, so the first Read already fails and the reason is only
    // in Finish.
    EXPECT_FALSE(reader->Read(&status));
    const grpc::Status end = reader->Finish();
    EXPECT_EQ(end.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(end.error_message(), "content id list may not be empty");
}

TEST_F(StatusServer, MonitorStatusWritesChangesInArrivalOrder) {
    grpc::ClientContext context;
    deadline(context);
    vyx::connect::MonitorStatusRequest request;
    request.add_content_id("MA");
    auto reader = stub->MonitorStatus(&context, request);
    ContentStatus status;
    ASSERT_TRUE(reader->Read(&status));
    EXPECT_EQ(status.content_id(), "MA");
    EXPECT_EQ(status.progress_numerator(), 0);
    // Many changes at once, most of them while a write is in flight; b's are filtered out.
    constexpr uint64_t kChanges = 200;
    // The a updates carry 1 to 100 and then 101 to 200, with ten b updates between them. The loop
    // below expects exactly 1, 2, up to 200, so a lost, merged or reordered change, or one from b,
    // fails at its index.
    progress("a", 1, kChanges / 2);
    progress("b", 1, 10);
    progress("a", kChanges / 2 + 1, kChanges / 2);
    for (uint64_t i = 1; i <= kChanges; ++i) {
        ASSERT_TRUE(reader->Read(&status)) << i;
        ASSERT_EQ(status.content_id(), "MA");
        ASSERT_EQ(status.progress_numerator(), static_cast<int64_t>(i));
    }
    // The stream stays open after the last change, so the client has to end it before Finish.
    context.TryCancel();
    (void)reader->Finish();
}

TEST_F(StatusServer, MonitorStatusEndsCleanlyWhenThePartnerCancels) {
    for (int round = 0; round < 3; ++round) {
        // A ClientContext serves a single call, so each round needs a new one. It is declared
        // before the reader and so outlives it.
        auto context = std::make_unique<grpc::ClientContext>();
        deadline(*context);
        vyx::connect::MonitorStatusRequest request;
        request.add_content_id("*all");
        auto reader = stub->MonitorStatus(context.get(), request);
        ContentStatus status;
        // "*all" first delivers one status for each of the two offers. Reading both leaves only
        // changes to come.
        ASSERT_TRUE(reader->Read(&status));
        ASSERT_TRUE(reader->Read(&status));
        ASSERT_TRUE(waitFor([&] { return tracker->statusListeners.size() == 1; }));
        // Changes keep coming while the partner goes away.
        progress("a", 1, 50);
        context->TryCancel();
        EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
        // Unsubscribing and releasing happen on the kernel thread some time after the client sees
        // CANCELLED, so both are polled. The progress sent afterwards must find no listener left
        // from the ended stream.
        EXPECT_TRUE(waitFor([&] { return tracker->statusListeners.size() == 0; }));
        EXPECT_TRUE(waitFor([&] { return server.activeCalls() == 0; }));
        progress("a", 100, 5);
    }
}

} // namespace
