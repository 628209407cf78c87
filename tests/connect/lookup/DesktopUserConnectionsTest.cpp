#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "content_control_service.grpc.pb.h"
#include "online/grpc/ConnectionGuard.h"
#include "support/BareConnections.h"
#include "tests/support/FreePort.h"

namespace {

using vyx::services::ipc::guardedConnections;
using vyx::services::ipc::kMaxConnectionsPerOtherUser;

// Waits (at most 60 s) until the guard holds at least `count` connections; how many it holds.
size_t waitForConnections(size_t count) {
    size_t now = guardedConnections();
    for (int i = 0; i < 3000 && now < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = guardedConnections();
    }
    return now;
}

// 24 other users fill all the connections other users may hold together; the desktop user's
// connections are still taken, as the program's own user's are. (A user needs no account to hold
// connections: the children only change their ids.)
TEST(DesktopUserConnections, AreKeptLikeTheProgramsOwn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as other users";
    }
    vyx::services::ipc::installConnectionGuard();
    constexpr uint32_t kDesktopUser = 61100;
    vyx::services::ipc::CallerShares::process().setDesktopUser(kDesktopUser);
    int selected = 0;
    vyx::connect::ContentControlService::Service service; // answers nothing: only accepts count here
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    builder.AddListeningPort("127.0.0.1:" + std::to_string(vyx::test::freeLoopbackPort()),
                             grpc::InsecureServerCredentials(), &selected);
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    const auto port = static_cast<uint16_t>(selected);

    const size_t kOtherUsersTogether = vyx::services::ipc::CallerShares::process()
                                           .rule(vyx::services::ipc::Resource::Connections)
                                           .otherUsers;
    const uint32_t kOtherUsers = static_cast<uint32_t>(kOtherUsersTogether / kMaxConnectionsPerOtherUser);
    std::vector<std::unique_ptr<vyx::test::BareConnections>> others;
    for (uint32_t i = 0; i < kOtherUsers + 1; ++i) { // one more than fit
        others.push_back(std::make_unique<vyx::test::BareConnections>());
        ASSERT_TRUE(others.back()->start({61000 + i, 61000 + i}, port, kMaxConnectionsPerOtherUser));
    }
    ASSERT_GE(waitForConnections(kOtherUsersTogether), kOtherUsersTogether);

    vyx::test::BareConnections desktop;
    ASSERT_TRUE(desktop.start({kDesktopUser, kDesktopUser}, port, kMaxConnectionsPerOtherUser));
    EXPECT_GE(waitForConnections(kOtherUsersTogether + kMaxConnectionsPerOtherUser),
              kOtherUsersTogether + kMaxConnectionsPerOtherUser);

    desktop.stop();
    for (auto& other : others) {
        other->stop();
    }
    server->Shutdown(std::chrono::system_clock::now());
}

} // namespace
