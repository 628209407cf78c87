#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "connect/server/PortavoServer.h"
#include "content_control_service.grpc.pb.h"
#include "foundation/core/WorkQueue.h"
#include "online/grpc/ConnectionGuard.h"
#include "online/grpc/PeerLookup.h"
#include "support/RecordingLogger.h"
#include "tests/connect/support/ListedRequests.h"
#include "tests/support/FreePort.h"

namespace {

using namespace std::chrono_literals;
using vyx::apps::PortavoServer;
using vyx::connect::ContentControlService;
using vyx::services::ipc::IPeerLookup;
using vyx::services::ipc::PeerProcess;
using vyx::services::ipc::PeerSocket;

// The server pumps "connectServer".
class QueueEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(vyx::foundation::initWorkQueues({{"connectServer", 0}})); }
    void TearDown() override { vyx::foundation::destroyWorkQueues(); }
};
const auto* const kQueues = ::testing::AddGlobalTestEnvironment(new QueueEnvironment);

// Tells the user at the other end as the system does; the search for its process does not return
// until the test lets it.
class StalledLookup : public IPeerLookup {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int searching = 0;
        bool open = false;
    };

    explicit StalledLookup(std::shared_ptr<Gate> gate) : mGate(std::move(gate)) {}
    std::optional<PeerSocket> otherEnd(int connection) override { return mSystem->otherEnd(connection); }
    std::optional<PeerProcess> processHolding(const PeerSocket&,
                                              std::chrono::steady_clock::time_point) override {
        std::unique_lock<std::mutex> lock(mGate->mutex);
        ++mGate->searching;
        mGate->changed.notify_all();
        mGate->changed.wait(lock, [this] { return mGate->open; });
        return std::nullopt;
    }

private:
    std::shared_ptr<Gate> mGate;
    std::unique_ptr<IPeerLookup> mSystem = vyx::services::ipc::createPeerLookup();
};

using Manager = vyxtest::ListedRequests;

grpc::StatusCode getStatus(uint16_t port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1); // a connection of its own
    auto stub = ContentControlService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    vyx::connect::GetStatusRequest request;
    vyx::connect::GetStatusReply reply;
    return stub->GetStatus(&context, request, &reply).error_code();
}

// However long the search for a partner's process takes, the calls of every connection are served
// meanwhile: those whose process is not known yet count for their user.
TEST(StalledLookup, CallsAreServedWhileAPartnerIsSearchedFor) {
    auto gate = std::make_shared<StalledLookup::Gate>();
    vyx::services::ipc::installConnectionGuard(std::make_unique<StalledLookup>(gate));
    vyx::test::RecordingLogger logger;
    Manager manager;
    auto server = std::make_unique<PortavoServer>();
    manager.server = server.get();
    PortavoServer::Config config;
    config.manager = &manager;
    config.address = "127.0.0.1";
    config.port = vyx::test::freeLoopbackPort();
    config.enableSsl = false;
    ASSERT_TRUE(server->start(config));
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop) {
            server->pumpWork();
            manager.list.step();
            std::this_thread::sleep_for(2ms);
        }
    });
    const uint16_t port = server->listeningPort();

    // The first connection's search starts and does not end.
    EXPECT_EQ(getStatus(port), grpc::StatusCode::UNIMPLEMENTED);
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->searching >= 1; }));
    }
    // Other connections are still answered, each one's search waiting behind the stalled one.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(getStatus(port), grpc::StatusCode::UNIMPLEMENTED);
    }
    EXPECT_EQ(vyx::services::ipc::pendingPartnerLookups(), 3u);
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        EXPECT_EQ(gate->searching, 1);
        gate->open = true;
    }
    gate->changed.notify_all();

    stop = true;
    pump.join();
    server->beginShutdown();
    manager.list.cancelAll();
    server->pumpWork();
    server->stop();
    server.reset();
}

} // namespace
