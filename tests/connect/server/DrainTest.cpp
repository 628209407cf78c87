#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "content_control_service.grpc.pb.h"
#include "foundation/core/WorkQueue.h"
#include "online/grpc/GrpcServerBase.h"

namespace {

using namespace std::chrono_literals;
using vyx::connect::ContentControlService;
using vyx::services::ipc::CallState;
using vyx::services::ipc::GrpcCallData;
using vyx::services::ipc::GrpcServerBase;

// Echo only, every call requested up front; records which handlers ran. Answering a call (the
// gRPC operation a handler would start) is counted instead of done.
class EchoServer : public GrpcServerBase {
public:
    static constexpr int kCalls = 4;

    struct Call : GrpcCallData {
        vyx::connect::EchoRequest request;
        grpc::ServerAsyncResponseWriter<vyx::connect::EchoReply> writer{&context};
    };

    ~EchoServer() override { drain(); }

    bool start() {
        Options options;
        options.workQueueName = "connectServer";
        options.address = "127.0.0.1";
        return init(options);
    }

    std::vector<Call*> calls;
    std::atomic<int> handled{0}; // onCallEvent, refuseCall, onCallCancelled
    std::atomic<int> done{0};

protected:
    void registerService(const RegisterFn& fn) override { fn(&service); }
    void onStarted(grpc::ServerCompletionQueue* queue, grpc::ServerCompletionQueue*) override {
        for (int i = 0; i < kCalls; ++i) {
            auto* call = new Call();
            adoptCall(call);
            calls.push_back(call);
            service.RequestEcho(&call->context, &call->request, &call->writer, queue, queue, call->tag());
        }
    }
    // Every call was requested up front.
    void requestNextCall(GrpcCallData*) override {}
    void refuseCall(GrpcCallData*) override { ++handled; }
    void onCallEvent(GrpcCallData*) override { ++handled; }
    void onCallCancelled(GrpcCallData*) override { ++handled; }
    void onCallDone(GrpcCallData* call) override {
        ++done;
        releaseCall(call);
    }

private:
    ContentControlService::WithAsyncMethod_Echo<ContentControlService::Service> service;
};

// Calls arrive and their events wait in the work queue; the server is drained before anything
// pumped them: every call ends for the subclass, and no handler that could start an operation
// on the stopped server runs.
TEST(GrpcServerDrain, EventsLeftAtTermOnlyEndTheirCalls) {
    EchoServer server;
    ASSERT_TRUE(server.start());
    const uint16_t port = server.listeningPort();
    ASSERT_NE(port, 0);
    std::vector<grpc::StatusCode> codes(EchoServer::kCalls, grpc::StatusCode::OK);
    std::vector<std::thread> clients;
    for (int i = 0; i < EchoServer::kCalls; ++i) {
        clients.emplace_back([port, &codes, i] {
            auto stub = ContentControlService::NewStub(
                grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 60s);
            vyx::connect::EchoRequest request;
            request.set_message("held");
            vyx::connect::EchoReply reply;
            codes[i] = stub->Echo(&context, request, &reply).error_code();
        });
    }
    // A call is admitted on the completion-queue thread just before its events are posted; term
    // joins that thread, so by then they are all in the queue.
    const auto admitted = [&server] {
        for (GrpcCallData* call : server.calls) {
            if (call->state() != CallState::Admitted) {
                return false;
            }
        }
        return true;
    };
    for (int i = 0; i < 6000 && !admitted(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(admitted());

    server.drain();
    EXPECT_EQ(server.handled.load(), 0);
    EXPECT_EQ(server.done.load(), EchoServer::kCalls);
    EXPECT_EQ(server.listeningPort(), 0);
    for (std::thread& client : clients) {
        client.join();
    }
    for (grpc::StatusCode code : codes) {
        EXPECT_NE(code, grpc::StatusCode::OK);
    }
    server.pumpWork(); // nothing is left to run
    EXPECT_EQ(server.handled.load(), 0);
}

// Draining from inside the pump would free the server under the handler that runs: the server
// ends the program instead.
TEST(GrpcServerDrainDeathTest, DrainingWhilePumpingEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EchoServer server;
            if (server.start()) {
                (void)vyx::foundation::WorkQueueHandle::fromName("connectServer").post([&server] {
                    server.drain();
                });
                server.pumpWork();
            }
        },
        "");
}

} // namespace
