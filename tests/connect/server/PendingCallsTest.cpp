#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connect/requests/BasicRequests.h"
#include "connect/server/PortavoServer.h"
#include "content_control_service.grpc.pb.h"
#include "online/grpc/ConnectionGuard.h"
#include "support/RecordingLogger.h"
#include "tests/connect/support/ListedRequests.h"
#include "tests/support/FreePort.h"

namespace {

using namespace std::chrono_literals;
using vyx::apps::DispatchId;
using vyx::apps::PortavoCallData;
using vyx::apps::PortavoServer;
using vyx::connect::ContentControlService;

std::atomic<int> gLiveHeld{0};

// An Echo nobody answers: only its client's cancel or deadline can end it.
class HeldEcho : public vyx::apps::EchoCall {
public:
    HeldEcho() : vyx::apps::EchoCall(DispatchId::Echo) { ++gLiveHeld; }
    ~HeldEcho() override { --gLiveHeld; }

protected:
    void onStart() override {}
    void onUpdate() override {}
};

// The connect component's bookkeeping, with held Echo calls (or answered ones).
class HoldingManager : public vyxtest::ListedRequests {
public:
    PortavoCallData* create(DispatchId id) override {
        if (id != DispatchId::Echo) {
            return notAvailable(id);
        }
        return answerEcho ? static_cast<PortavoCallData*>(new vyx::apps::EchoRequest()) : new HeldEcho();
    }
    std::atomic<bool> answerEcho{false};
};

class PendingCalls : public ::testing::Test {
protected:
    void start(size_t perConnection, size_t total) {
        manager.server = server.get();
        PortavoServer::Config config;
        config.manager = &manager;
        config.address = "127.0.0.1";
        config.port = freePort();
        config.enableSsl = false;
        config.maxCallsPerConnection = perConnection;
        config.maxCalls = total;
        ASSERT_TRUE(server->start(config));
        pump = std::thread([this] {
            while (!stopPump) {
                server->pumpWork();
                manager.list.step();
                std::this_thread::sleep_for(pumpPeriod);
            }
        });
        port = server->listeningPort();
    }
    void TearDown() override {
        if (pump.joinable()) {
            stopPump = true;
            pump.join();
        }
        server->beginShutdown();
        manager.list.cancelAll();
        server->pumpWork();
        server->stop();
        server.reset();
        EXPECT_EQ(gLiveHeld.load(), 0);
    }
    static uint16_t freePort() { return vyx::test::freeLoopbackPort(); }
    std::shared_ptr<grpc::Channel> channel() {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1); // a connection of its own
        return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                         grpc::InsecureChannelCredentials(), args);
    }
    template <typename F>
    static bool waitFor(F condition) {
        for (int i = 0; i < 6000 && !condition(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        return condition();
    }

    // An Echo call started asynchronously; it stays open until the test ends it.
    struct OpenCall {
        grpc::ClientContext context;
        vyx::connect::EchoReply reply;
        grpc::Status status;
        std::unique_ptr<grpc::ClientAsyncResponseReader<vyx::connect::EchoReply>> reader;
    };
    std::unique_ptr<OpenCall> open(ContentControlService::Stub& stub, grpc::CompletionQueue& cq,
                                   std::chrono::milliseconds deadline = 120s) {
        auto call = std::make_unique<OpenCall>();
        call->context.set_deadline(std::chrono::system_clock::now() + deadline);
        call->reader = stub.AsyncEcho(&call->context, vyx::connect::EchoRequest(), &cq);
        call->reader->Finish(&call->reply, &call->status, call.get());
        return call;
    }
    static grpc::Status next(grpc::CompletionQueue& cq) {
        void* tag = nullptr;
        bool ok = false;
        if (cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 60s) !=
            grpc::CompletionQueue::GOT_EVENT) {
            return grpc::Status(grpc::StatusCode::UNKNOWN, "no event");
        }
        return static_cast<OpenCall*>(tag)->status;
    }

    vyx::test::RecordingLogger logger;
    HoldingManager manager;
    std::unique_ptr<PortavoServer> server = std::make_unique<PortavoServer>();
    std::thread pump;
    std::atomic<bool> stopPump{false};
    std::chrono::milliseconds pumpPeriod = 2ms;
    uint16_t port = 0;
};

TEST_F(PendingCalls, ClientCancelAndDeadlineEndHeldCalls) {
    start(100, 200);
    auto stub = ContentControlService::NewStub(channel());
    grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<OpenCall>> calls;
    for (int i = 0; i < 5; ++i) {
        calls.push_back(open(*stub, cq));
    }
    calls.push_back(open(*stub, cq, 300ms));
    ASSERT_TRUE(waitFor([&] { return gLiveHeld.load() >= 6 && server->activeCalls() >= 5; }));
    // The short deadline passes: the server lets go of that call by itself.
    EXPECT_EQ(next(cq).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_TRUE(waitFor([&] { return server->activeCalls() == 5; }));
    for (auto& call : calls) {
        call->context.TryCancel();
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(next(cq).error_code(), grpc::StatusCode::CANCELLED);
    }
    // Every held call object is gone; only the one pending Echo object waits for the next call.
    EXPECT_TRUE(waitFor([&] { return server->activeCalls() == 0 && gLiveHeld.load() == 1; }));
}

// One connection keeps open the calls it may (more wait on it, refused by nobody); the calls of
// all connections together are bounded by the total, past which a call is refused at once.
TEST_F(PendingCalls, BoundsPerConnectionAndInTotal) {
    start(3, 5);
    auto first = ContentControlService::NewStub(channel());
    auto second = ContentControlService::NewStub(channel());
    grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<OpenCall>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(open(*first, cq));
    }
    ASSERT_TRUE(waitFor([&] { return server->activeCalls() == 3; }));
    for (int i = 0; i < 2; ++i) {
        held.push_back(open(*second, cq));
    }
    ASSERT_TRUE(waitFor([&] { return server->activeCalls() == 5; }));
    auto refused = open(*second, cq);
    EXPECT_EQ(next(cq).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(server->activeCalls(), 5u);
    // The fourth call of the first connection is still waiting on it, not refused. The refused
    // call's object is deleted on the queue's thread after its answer is sent, so that may come late.
    EXPECT_TRUE(waitFor([&] { return gLiveHeld.load() == 5 + 1; })) << gLiveHeld.load();
    for (auto& call : held) {
        call->context.TryCancel();
    }
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(next(cq).error_code(), grpc::StatusCode::CANCELLED);
    }
    EXPECT_TRUE(waitFor([&] { return server->activeCalls() == 0; }));
    // Room again once the held calls are gone.
    held.clear();
    held.push_back(open(*first, cq, 500ms));
    EXPECT_EQ(next(cq).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

// An answered call frees its place as soon as its answer is sent, not when the pump next deletes
// its object: a partner keeping as many calls in flight as the server holds, each sent again as
// soon as it is answered, is never refused, with the pump ticking as slowly as the program's.
TEST_F(PendingCalls, AnsweredCallsFreeTheirPlaceAtOnce) {
    constexpr int kInFlight = 8;
    constexpr int kCalls = 400;
    manager.answerEcho = true;
    pumpPeriod = 33ms;
    start(16, kInFlight);
    auto stub = ContentControlService::NewStub(channel());
    grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<OpenCall>> calls;
    int sent = 0;
    for (; sent < kInFlight; ++sent) {
        calls.push_back(open(*stub, cq, 60s));
    }
    std::map<grpc::StatusCode, int> outcomes;
    for (int answered = 0; answered < kCalls; ++answered) {
        void* tag = nullptr;
        bool ok = false;
        ASSERT_EQ(cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 60s),
                  grpc::CompletionQueue::GOT_EVENT);
        auto* call = static_cast<OpenCall*>(tag);
        ++outcomes[call->status.error_code()];
        if (sent < kCalls) {
            for (auto& slot : calls) {
                if (slot.get() == call) {
                    slot = open(*stub, cq, 60s);
                    ++sent;
                    break;
                }
            }
        }
    }
    EXPECT_EQ(outcomes[grpc::StatusCode::OK], kCalls);
    EXPECT_EQ(outcomes[grpc::StatusCode::RESOURCE_EXHAUSTED], 0);
}

// A request counts what it holds once parsed, not its size on the wire: many small strings take
// many times their wire size, and the count follows.
TEST(PortavoCallData, ARequestCountsItsParsedSize) {
    vyx::connect::GetStatusRequest many;
    for (int i = 0; i < 40000; ++i) {
        many.add_content_id("x");
    }
    ASSERT_LT(many.ByteSizeLong(), 128u * 1024);
    vyx::apps::NotAvailableRequest<vyx::apps::GetStatusCall> call(DispatchId::GetStatus, "GetStatus");
    ASSERT_TRUE(call.request.ParseFromString(many.SerializeAsString()));
    EXPECT_GT(call.requestBytes(), 10 * call.request.ByteSizeLong());
    vyx::apps::NotAvailableRequest<vyx::apps::EchoCall> echo(DispatchId::Echo, "Echo");
    echo.request.set_message("ping");
    EXPECT_LT(echo.requestBytes(), 1024u);
}

} // namespace
