#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <QCoreApplication>

#include "foundation/core/WorkQueue.h"
#include "foundation/core/WorkerPool.h"
#include "online/http/HttpClient.h"
#include "online/support/OnlineTestSupport.h"

using namespace vyx;
using namespace vyx::services;

namespace {

// Two of the programs start the HTTP service before their Qt application object exists. Qt
// delivers no events to other threads until it does: a request made then ends at once with
// status 0 instead of hanging, and the same service serves requests once the object exists.
TEST(HttpServiceStartup, ServesOnceTheApplicationObjectExists) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    char pattern[] = "/tmp/online-start-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    ASSERT_TRUE(foundation::initWorkQueues({{"http-wait", 0}}));
    static foundation::WorkerPool* pool = new foundation::WorkerPool(); // workers may outlive the test
    pool->reserve(2);
    pool->start(foundation::WorkQueueHandle::fromName("http-wait"), 2);

    vyx::testing::PeerProcess server({"/usr/bin/python3", vyx::testing::supportFile("http_server.py")});
    ASSERT_GT(server.port(), 0);
    startHttpService(foundation::WorkQueueHandle::fromName("http-wait"));
    ASSERT_EQ(HttpClient::state(), 1);

    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ok";
    int32_t status = -1;
    const auto begin = std::chrono::steady_clock::now();
    HttpRequest early = request; // no time-out of its own
    HttpClient::sendWait(early, [&](HttpRequest, HttpResponse response) { status = response.statusCode; });
    EXPECT_EQ(status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));

    static int argc = 1;
    static char name[] = "online_startup_tests";
    static char* argv[] = {name, nullptr};
    {
        QCoreApplication app(argc, argv);
        status = -1;
        HttpRequest later = request;
        later.timeoutMs = 5000;
        HttpClient::sendWait(later,
                             [&](HttpRequest, HttpResponse response) { status = response.statusCode; });
        EXPECT_EQ(status, 200);
        stopHttpService();
    }
    EXPECT_EQ(HttpClient::state(), 3);
    std::system(("rm -rf '" + folder + "'").c_str());
}

} // namespace
