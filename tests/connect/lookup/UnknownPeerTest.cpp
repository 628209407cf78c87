/*
 * Holds unanswered Echo calls open on a running PortavoServer to measure how many of them peers
 * without a known user may keep at once. TellsNothing is installed as the guard's lookup before
 * the server starts, so both client connections count for kUnknownUser. HoldingManager answers
 * each Echo with a HeldEcho, which keeps its place until the client cancels. A pump thread drives
 * the server and the manager's list while the main thread sends 32 calls, counts refusals and
 * reads the shared CallerShares. That thread must be joined before the main thread pumps the
 * shutdown.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "connect/server/PortavoServer.h"
#include "content_control_service.grpc.pb.h"
#include "foundation/core/WorkQueue.h"
#include "online/grpc/CallerShares.h"
#include "online/grpc/ConnectionGuard.h"
#include "online/grpc/PeerLookup.h"
#include "support/RecordingLogger.h"
#include "tests/connect/support/ListedRequests.h"
#include "tests/support/FreePort.h"

namespace {

using namespace std::chrono_literals;
using vyx::apps::DispatchId;
using vyx::apps::PortavoCallData;
using vyx::apps::PortavoServer;
using vyx::connect::ContentControlService;
using vyx::services::ipc::CallerShares;
using vyx::services::ipc::IPeerLookup;
using vyx::services::ipc::kUnknownUser;
using vyx::services::ipc::PeerSocket;
using vyx::services::ipc::Resource;

// The server pumps "connectServer".
class QueueEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(vyx::foundation::initWorkQueues({{"connectServer", 0}})); }
    void TearDown() override { vyx::foundation::destroyWorkQueues(); }
};
// Registered during static initialisation, before the tests run, so the queue exists when the
// server starts. GoogleTest owns the environment and deletes it.
const auto* const kQueues = ::testing::AddGlobalTestEnvironment(new QueueEnvironment);

// A kernel that tells no peer: what the guard is left with when a peer's end is gone or unknown.
class TellsNothing : public IPeerLookup {
public:
    // Without a socket the guard learns neither a user nor anything to find a process by.
    std::optional<PeerSocket> otherEnd(int) override { return std::nullopt; }
};

// An Echo nobody answers: only its client's cancel or deadline can end it.
class HeldEcho : public vyx::apps::EchoCall {
public:
    HeldEcho() : vyx::apps::EchoCall(DispatchId::Echo) {}

protected:
    // Doing nothing here and in onUpdate() leaves the call open, so it keeps counting against its
    // user's share.
    void onStart() override {}
    void onUpdate() override {}
};

class HoldingManager : public vyxtest::ListedRequests {
public:
    // Echo is the one call held; every other id gets the base class's notAvailable() answer.
    PortavoCallData* create(DispatchId id) override {
        return id == DispatchId::Echo ? new HeldEcho() : notAvailable(id);
    }
};

// Peers whose user the kernel does not tell are one unknown user, never on the reserved side: their
// connections, even from this process, get one other user's share of calls and no more.
TEST(UnknownPeer, CountsAsAnotherUserNeverTheProgramsOwn) {
    // Comes before start(), so that both connections opened below are judged by this lookup.
    vyx::services::ipc::installConnectionGuard(std::make_unique<TellsNothing>());
    vyx::test::RecordingLogger logger;
    HoldingManager manager;
    auto server = std::make_unique<PortavoServer>();
    manager.server = server.get();
    PortavoServer::Config config;
    config.manager = &manager;
    config.address = "127.0.0.1";
    config.port = vyx::test::freeLoopbackPort();
    config.enableSsl = false;
    ASSERT_TRUE(server->start(config));
    std::atomic<bool> stop{false};
    // From here until the join, this thread alone calls pumpWork() and steps the list.
    std::thread pump([&] {
        while (!stop) {
            server->pumpWork();
            manager.list.step();
            std::this_thread::sleep_for(2ms);
        }
    });
    const size_t share =
        vyx::services::ipc::callRule(vyx::services::ipc::CallLimiter::kDefaultTotal).perOtherUser;

    // gRPC writes reply and status when the call finishes, and the object's address is its tag on
    // the queue. Each one therefore sits behind a unique_ptr: its address stays the same while the
    // vector grows.
    struct OpenCall {
        grpc::ClientContext context;
        vyx::connect::EchoReply reply;
        grpc::Status status;
        std::unique_ptr<grpc::ClientAsyncResponseReader<vyx::connect::EchoReply>> reader;
    };
    grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<ContentControlService::Stub>> stubs;
    std::vector<std::unique_ptr<OpenCall>> calls;
    for (int c = 0; c < 2; ++c) {
        grpc::ChannelArguments args;
        // Channels with the same target and arguments would otherwise share one connection; the
        // check for 2 connections below needs one per stub.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        stubs.push_back(ContentControlService::NewStub(
            grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server->listeningPort()),
                                      grpc::InsecureChannelCredentials(), args)));
        for (int i = 0; i < 16; ++i) {
            calls.push_back(std::make_unique<OpenCall>());
            OpenCall& call = *calls.back();
            // Longer than the 60 s waits below, so a held call does not run out while the refusals
            // are collected.
            call.context.set_deadline(std::chrono::system_clock::now() + 120s);
            call.reader = stubs.back()->AsyncEcho(&call.context, vyx::connect::EchoRequest(), &cq);
            call.reader->Finish(&call.reply, &call.status, &call);
        }
    }
    // The calls over the share are refused at once; the rest are held.
    const size_t refused = calls.size() - share;
    // Held calls cannot finish before the cancel, so the first events must all be refusals. With a
    // share of 8, for example, 32 - 8 = 24 events are read here and 8 calls stay open. The share
    // must not exceed 32, or the unsigned subtraction would wrap.
    for (size_t i = 0; i < refused; ++i) {
        void* tag = nullptr;
        bool ok = false;
        ASSERT_EQ(cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 60s),
                  grpc::CompletionQueue::GOT_EVENT);
        EXPECT_EQ(static_cast<OpenCall*>(tag)->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
    EXPECT_EQ(server->activeCalls(), share);
    EXPECT_EQ(CallerShares::process().heldByUser(Resource::Calls, kUnknownUser), share);
    // The client runs in this very process and so under this user id, yet none of its calls are
    // counted for it.
    EXPECT_EQ(CallerShares::process().heldByUser(Resource::Calls, geteuid()), 0u);
    EXPECT_EQ(CallerShares::process().heldByUser(Resource::Connections, kUnknownUser), 2u);

    // Cancelling a call that was already refused has no effect, so the loop need not tell the two
    // kinds apart.
    for (auto& call : calls) {
        call->context.TryCancel();
    }
    // Takes the remaining events off the queue, one per held call, before the OpenCall objects
    // they write to are destroyed. The status is not checked, as the cancel ended them.
    for (size_t i = 0; i < share; ++i) {
        void* tag = nullptr;
        bool ok = false;
        ASSERT_EQ(cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 60s),
                  grpc::CompletionQueue::GOT_EVENT);
    }
    // The pump ends first, so that the cancelled calls and the last pumpWork() run on this thread
    // alone. The server is destroyed while the manager it was given still exists.
    stop = true;
    pump.join();
    server->beginShutdown();
    manager.list.cancelAll();
    server->pumpWork();
    server->stop();
    server.reset();
}

} // namespace
