/*
 * Drives HttpClient through its static calls against a Python HTTP server that runs as a process
 * of its own on the loopback address. It checks statuses, headers, bodies, uploads, log lines and
 * what shutdown does to requests under way. The fixture gives each of its tests a fresh folder,
 * logger and server; start() then brings the client up, and the one fixture test that leaves it
 * out sees the client before init. Most requests go through the fixture's sendWait, which blocks
 * and returns what the callback received. TearDown ends the client before the server and the
 * logger go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <QNetworkReply>

#include "foundation/logging/ILogger.h"
#include "online/http/HttpClient.h"
#include "online/support/OnlineTestSupport.h"
#include "support/RecordingLogger.h"
#include "tests/support/LoopbackHttp.h"

using namespace vyx;
using namespace vyx::services;
using vyx::test::RecordingLogger;
using vyx::testing::PeerProcess;

namespace {

// mkdtemp writes the final name over the X characters in place, so the pattern has to be a
// writable array and not a string literal. An empty result tells that no folder was made.
std::string tempFolder() {
    char pattern[] = "/tmp/online-http-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made != nullptr ? made : "";
}

// The client's state outlives any HttpClient object, so what one test starts has to be ended in
// TearDown before the next test calls init.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        vyx::testing::OnlineProcess::instance();
        // A plain pointer to a member of the fixture, which is why TearDown has to clear it before
        // the fixture is destroyed.
        gLogger = &mLogger;
        mFolder = tempFolder();
        // On Linux Qt derives the user's data folder from this variable, so data the client keeps
        // there lands in the folder that TearDown deletes. It is set before the test body and thus
        // before any init.
        setenv("XDG_DATA_HOME", mFolder.c_str(), 1);
        mServer = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", vyx::testing::supportFile("http_server.py")});
        // A fatal failure in SetUp keeps the test body from running, while TearDown still runs.
        ASSERT_GT(mServer->port(), 0);
    }
    void TearDown() override {
        // The client goes first, because requests still open log through gLogger and talk to the
        // server as they end. This call is also reached by tests that have already called term()
        // and by one that never called init, so term() has to cope with both.
        HttpClient::term();
        mServer.reset();
        gLogger = nullptr;
        std::system(("rm -rf '" + mFolder + "'").c_str());
    }

    // Brings the client up with extra trusted certificates, given as PEM texts. The HttpClient
    // object is only a carrier for the settings: it is gone when start() returns, and the tests go
    // on with static calls. Calling start() again after term() applies a new set of certificates.
    void start(std::vector<std::string> certificates = {}) {
        HttpClient client;
        client.caCertificates = std::move(certificates);
        client.callbackQueue = foundation::WorkQueueHandle::fromName("http-wait");
        client.init();
        // The client reports 1 once init has run and 3 after term().
        ASSERT_EQ(HttpClient::state(), 1);
    }

    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(mServer->port()) + path;
    }

    // How many "/silent" requests the server has seen, asked over a connection of the test's own.
    int silentRequestsSeen() const {
        const std::string body = vyx::test::httpReplyBody(
            vyx::test::loopbackHttpExchange(static_cast<uint16_t>(mServer->port()), "GET", "/silent-count"));
        // A failed exchange gives -1, which keeps it apart from a server that has seen 0 requests.
        return body.empty() ? -1 : std::atoi(body.c_str());
    }

    // Tests the condition before the first pause, so one that already holds costs no time. False
    // means that it held in none of the 600 tries.
    template <typename Pred>
    static bool eventually(Pred pred) {
        for (int i = 0; i < 600; ++i) { // 30 s at most
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // A blocking send; `called` tells whether the callback ran.
    HttpResponse sendWait(HttpRequest& request, bool* called = nullptr) {
        HttpResponse result;
        bool ran = false;
        // The callback writes to locals by reference, which works because the client's sendWait
        // runs it before returning. If it did not run, the result would still be a default
        // response, which is why callers that care ask for `called` as well.
        HttpClient::sendWait(request, [&](HttpRequest, HttpResponse response) {
            ran = true;
            result = std::move(response);
        });
        if (called != nullptr) {
            *called = ran;
        }
        return result;
    }

    RecordingLogger mLogger;
    std::string mFolder;
    std::unique_ptr<PeerProcess> mServer;
};

// Ids are handed out per send and not per request: the same request sent twice in a row gets n and
// n + 1. The second callback is empty because only its id matters.
TEST_F(HttpClientTest, AsyncSendCompletesOnTheNamedQueueWithConsecutiveIds) {
    start();
    std::promise<std::pair<HttpResponse, std::string>> done;
    HttpRequest request;
    request.url = url("/ok");
    const auto queue = foundation::WorkQueueHandle::fromName("callbacks");
    const int32_t first = HttpClient::send(request, queue, [&](HttpRequest sent, HttpResponse response) {
        done.set_value({std::move(response), sent.url});
    });
    const int32_t second = HttpClient::send(request, queue, [](HttpRequest, HttpResponse) {});
    EXPECT_EQ(second, first + 1);
    auto future = done.get_future();
    // The promise carries the reply from the callback to the test's thread; the bound turns a
    // callback that never comes into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [response, sentUrl] = future.get();
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, "hello");
    EXPECT_EQ(response.headers["content-type"], "text/plain");
    EXPECT_EQ(response.url, request.url);
    EXPECT_EQ(sentUrl, request.url);
    EXPECT_GE(response.elapsedMs, 0);
}

TEST_F(HttpClientTest, StatusOfRepliesAndTransportFailures) {
    start();
    // A port nobody listens on: bind, read the number, close.
    int refusedPort = 0;
    {
        // The process prints its port and exits, and its socket closes with it. The block makes
        // sure that the helper is gone before the port is used.
        PeerProcess probe(
            {"/usr/bin/python3", "-c",
             "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"});
        refusedPort = probe.port();
    }
    ASSERT_GT(refusedPort, 0);
    // A timeoutMs of 0 stands for no time-out, and `warns` tells whether the request must leave
    // exactly one warning or none.
    struct Case {
        std::string url;
        int64_t timeoutMs;
        int32_t status;
        std::string body;
        bool warns;
    };
    // A reply with an error status keeps its status and body but is logged as a failure. The
    // redirect is neither followed nor warned about. The 408 does not come from the server, which
    // stays silent: it is how the client reports the 50 ms time-out. A dropped or refused
    // connection has no status, so it gives 0.
    const Case cases[] = {
        {url("/ok"), 0, 200, "hello", false},
        {url("/status/404"), 0, 404, "status body", true},
        {url("/status/500"), 0, 500, "status body", true},
        {url("/status/503"), 0, 503, "status body", true},
        {url("/redirect"), 0, 302, "", false},
        {url("/silent"), 50, 408, "", true},
        {url("/drop"), 0, 0, "", true},
        {"http://127.0.0.1:" + std::to_string(refusedPort) + "/", 0, 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Warnings are counted per row; without this the line of the 404 row would still be there
        // when the 500 row is checked.
        mLogger.clear();
        HttpRequest request;
        request.url = c.url;
        request.timeoutMs = c.timeoutMs;
        bool called = false;
        const auto begin = std::chrono::steady_clock::now();
        const HttpResponse response = sendWait(request, &called);
        EXPECT_TRUE(called);
        EXPECT_EQ(response.statusCode, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(mLogger.countStartingWith(ILogger::Warn, "HttpRequest send failed: msg="),
                  c.warns ? 1u : 0u);
        if (c.timeoutMs > 0) {
            EXPECT_LT(std::chrono::steady_clock::now() - begin,
                      std::chrono::seconds(10)); // not held by the server
        }
    }
}

// The client does not follow the redirect itself, so the caller needs the location as the server
// sent it, here the relative "/ok".
TEST_F(HttpClientTest, RedirectIsHandedBackWithItsLocation) {
    start();
    HttpRequest request;
    request.url = url("/redirect");
    const HttpResponse response = sendWait(request);
    EXPECT_EQ(response.statusCode, 302);
    EXPECT_EQ(response.headers.at("location"), "/ok");
}

TEST_F(HttpClientTest, HeaderNamesAreLowerCasedAndTheLaterDuplicateWins) {
    start();
    HttpRequest request;
    request.url = url("/dup");
    const HttpResponse response = sendWait(request);
    ASSERT_EQ(response.statusCode, 200);
    // Looking up the name as the server spelt it must find nothing; callers have to ask for the
    // lower-case name.
    EXPECT_EQ(response.headers.count("X-Dup"), 0u);
    // Qt joins the two lines of one reply; the later value stays last.
    EXPECT_EQ(response.headers.at("x-dup"), "first, second");
    for (const auto& [name, value] : response.headers) {
        EXPECT_EQ(name, QByteArray::fromStdString(name).toLower().toStdString());
    }
    // Calls the folding directly, because a map can hold names that differ only in case.
    // Content-Type and content-type become one key, so three entries give two, and
    // application/json replaces text/plain.
    const HttpHeaders folded = lowerCaseHeaders(
        {{"Content-Type", "text/plain"}, {"X-One", "1"}, {"content-type", "application/json"}});
    EXPECT_EQ(folded.size(), 2u);
    EXPECT_EQ(folded.at("content-type"), "application/json");
    EXPECT_EQ(folded.at("x-one"), "1");
}

// "/echo" answers with a description of the request it received, so searching the reply for quoted
// fields shows what really went over the wire. The image hint is not set by the test: the client
// adds it, and because sendWait takes the request by reference, the caller sees it afterwards.
TEST_F(HttpClientTest, MethodsBodiesHeadersAndTheImageHint) {
    start();
    struct Case {
        uint32_t method;
        std::string expected;
    };
    for (const Case& c : {Case{HttpRequest::Get, "GET"}, Case{HttpRequest::Post, "POST"},
                          Case{HttpRequest::Put, "PUT"}, Case{HttpRequest::Delete, "DELETE"}}) {
        HttpRequest request;
        request.url = url("/echo?site=WWW.QUARRO.COM/page");
        request.method = c.method;
        // GET and DELETE go out without a body, and the body check further down is skipped for
        // them.
        request.body = c.method == HttpRequest::Post || c.method == HttpRequest::Put ? "payload-bytes" : "";
        request.headers["X-Custom"] = "v1";
        request.priority = HttpRequest::High;
        const HttpResponse response = sendWait(request);
        ASSERT_EQ(response.statusCode, 200) << c.expected;
        EXPECT_NE(response.body.find("\"method\": \"" + c.expected + "\""), std::string::npos)
            << response.body;
        EXPECT_NE(response.body.find("\"x-custom\": \"v1\""), std::string::npos);
        EXPECT_NE(response.body.find("\"x-quarro-max-img-res\": \"1080\""), std::string::npos);
        if (!request.body.empty()) {
            EXPECT_NE(response.body.find("payload-bytes"), std::string::npos);
        }
        // The caller's request comes back as it was sent, hint included.
        EXPECT_EQ(request.headers["x-quarro-max-img-res"], "1080");
    }
    // HEAD is tested apart from the loop because its reply carries no body in which an echo could
    // be found.
    HttpRequest head;
    head.url = url("/ok");
    head.method = HttpRequest::Head;
    const HttpResponse response = sendWait(head);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpClientTest, UploadFileAndProgress) {
    start();
    const std::string path = mFolder + "/upload.bin";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the client opens it.
    std::ofstream(path) << std::string(100000, 'u');
    // Atomic because the progress callback may run on another thread than the test's.
    std::atomic<int64_t> lastDone{0};
    HttpRequest request;
    request.url = url("/echo");
    request.method = HttpRequest::Put;
    request.filePath = path;
    // Keeps the largest count seen, so a smaller report that arrives later cannot lower it. The
    // total is ignored.
    request.progressCallback = [&](int64_t done, int64_t) { lastDone = std::max<int64_t>(lastDone, done); };
    const HttpResponse response = sendWait(request);
    ASSERT_EQ(response.statusCode, 200);
    EXPECT_NE(response.body.find(std::string(100000, 'u')), std::string::npos);
    EXPECT_GE(lastDone.load(), 100000);
}

// The blocking form must still call back, with status 0, since its caller is waiting; the
// asynchronous form stays silent for such a request.
TEST_F(HttpClientTest, RequestsThatCannotBeIssuedEndAtOnce) {
    start();
    struct Case {
        std::string file;
        uint32_t method;
        bool warnsFile;
    };
    const std::string present = mFolder + "/present.bin";
    std::ofstream(present) << "data";
    // The rows are a missing file, a method number outside the known ones, a file sent with GET,
    // and a folder in place of a file. Only the first and the last are reported as a file that
    // cannot be found, but all four log one error.
    for (const Case& c : {Case{mFolder + "/missing.bin", HttpRequest::Post, true}, Case{"", 7u, false},
                          Case{present, HttpRequest::Get, false}, Case{mFolder, HttpRequest::Put, true}}) {
        mLogger.clear();
        HttpRequest request;
        request.url = url("/echo?code=secret-code");
        request.filePath = c.file;
        request.method = c.method;
        bool called = false;
        const auto begin = std::chrono::steady_clock::now();
        const HttpResponse response = sendWait(request, &called);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
        EXPECT_TRUE(called);
        EXPECT_EQ(response.statusCode, 0);
        EXPECT_EQ(mLogger.countStartingWith(ILogger::Warn, "Cannot find file: "), c.warnsFile ? 1u : 0u);
        EXPECT_EQ(mLogger.countStartingWith(ILogger::Error, "HttpRequest send failed: url="), 1u);
        // The error line counted above has a url= field, so this shows that the value in the query
        // is kept out of the log.
        EXPECT_FALSE(mLogger.contains("secret-code"));
    }
    // The asynchronous form never completes such a request.
    std::atomic<bool> called{false};
    HttpRequest request;
    request.url = url("/echo");
    request.method = 9;
    HttpClient::send(request, foundation::WorkQueueHandle::fromName("callbacks"),
                     [&](HttpRequest, HttpResponse) { called = true; });
    HttpRequest probe;
    probe.url = url("/ok");
    EXPECT_EQ(sendWait(probe).statusCode, 200); // the earlier request has been handled by now
    // The probe completes by another route than the "callbacks" queue, so a wrongly queued
    // callback gets a little time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(called.load());
}

// The waiting caller learns the outcome from its callback: an empty response with status 0.
TEST_F(HttpClientTest, TermReleasesAWaitingSendWithAnEmptyResponse) {
    start();
    std::atomic<bool> asyncCalled{false};
    HttpRequest asyncRequest;
    asyncRequest.url = url("/silent");
    HttpClient::send(asyncRequest, foundation::WorkQueueHandle::fromName("callbacks"),
                     [&](HttpRequest, HttpResponse) { asyncCalled = true; });
    std::atomic<bool> returned{false};
    bool waitCalled = false;
    HttpResponse waitResponse;
    // A mark that the waiter has to overwrite, so the 0 checked below cannot be a value left from
    // the start.
    waitResponse.statusCode = -1;
    // The blocking send needs a thread of its own, because the test's thread has to call term() to
    // release it.
    std::thread waiter([&] {
        HttpRequest request;
        request.url = url("/silent"); // no time-out: only term ends it
        waitResponse = sendWait(request, &waitCalled);
        returned = true;
    });
    // Both requests have reached the server and are held there.
    EXPECT_TRUE(eventually([&] { return silentRequestsSeen() == 2; }));
    // Checked only once the server holds both requests; calling term() earlier could end them
    // before they were sent, which is a different case.
    EXPECT_FALSE(returned.load());
    mLogger.clear();
    HttpClient::term();
    // Returns only if term() has released the blocked send.
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(waitCalled);
    EXPECT_EQ(waitResponse.statusCode, 0);
    EXPECT_TRUE(waitResponse.body.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(asyncCalled.load());
    // One warning for each of the two held requests, so the asynchronous one leaves a trace in the
    // log even though its callback is not run.
    EXPECT_EQ(mLogger.countStartingWith(ILogger::Warn, "HttpRequest send failed: msg="), 2u);
    EXPECT_EQ(HttpClient::state(), 3);
}

// With the client shut down nothing is sent, yet the callback has to run or the caller would never
// learn the outcome. The debug line about the ignored request must show neither its body nor its
// query.
TEST_F(HttpClientTest, SendWaitAfterTermCompletesAtOnceWithAnEmptyResponse) {
    start();
    HttpClient::term();
    mLogger.clear();
    HttpRequest request;
    request.url = url("/ok?token=abc");
    request.body = "password=hunter2";
    bool called = false;
    const HttpResponse response = sendWait(request, &called);
    EXPECT_TRUE(called);
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(
        mLogger.countStartingWith(ILogger::Debug, "Ignoring the http request, the client has been shutdown"),
        1u);
    EXPECT_FALSE(mLogger.contains("hunter2"));
    EXPECT_FALSE(mLogger.contains("token=abc"));
}

// Leaves out start() on purpose: there is no running client, and the callback still has to run
// before the call returns.
TEST_F(HttpClientTest, SendWaitBeforeInitCompletesAtOnceWithAnEmptyResponse) {
    HttpRequest request;
    request.url = url("/ok");
    bool called = false;
    const HttpResponse response = sendWait(request, &called);
    EXPECT_TRUE(called);
    EXPECT_EQ(response.statusCode, 0);
}

// A server certificate for 127.0.0.1 made by the test.
struct TestCertificate {
    // The first two are paths, while pem is the text of the certificate file and stays empty if
    // openssl failed.
    std::string cert;
    std::string key;
    std::string pem;
};

// The certificate is self-signed and thus its own root, so trusting its text is enough to accept
// the server. The address has to be in subjectAltName as an IP entry to match a URL that names the
// host by address, and -nodes leaves the key without a passphrase so that the server can load it
// unattended.
TestCertificate makeCertificate(const std::string& folder) {
    TestCertificate made{folder + "/server.crt", folder + "/server.key", ""};
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                made.key + "' -out '" + made.cert + "' 2>/dev/null";
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(made.cert);
        made.pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return made;
}

// Makes the same request twice, first without and then with the certificate. The client is ended
// in between because the extra certificates are taken at init.
TEST_F(HttpClientTest, HttpsNeedsTheExtraCertificate) {
    const TestCertificate certificate = makeCertificate(mFolder);
    ASSERT_FALSE(certificate.pem.empty());
    PeerProcess tls(
        {"/usr/bin/python3", vyx::testing::supportFile("http_server.py"), certificate.cert, certificate.key});
    ASSERT_GT(tls.port(), 0);
    const std::string tlsUrl = "https://127.0.0.1:" + std::to_string(tls.port()) + "/ok";

    start();
    HttpRequest untrusted;
    untrusted.url = tlsUrl;
    untrusted.timeoutMs = 5000;
    EXPECT_EQ(sendWait(untrusted).statusCode, 0);
    HttpClient::term();

    // The second entry is not PEM; it has to be passed over without spoiling the valid one before
    // it.
    start({certificate.pem, "not a certificate"});
    HttpRequest trusted;
    trusted.url = tlsUrl;
    trusted.timeoutMs = 5000;
    const HttpResponse response = sendWait(trusted);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, "hello");
}

// Qt reports an aborted request as OperationCanceledError, so that maps to 408 just like
// TimeoutError. Errors that come from the connection rather than from an HTTP reply give 0, and
// ProxyTimeoutError belongs to these in spite of its name.
TEST(HttpStatusTable, NetworkErrorsMapToHttpLikeCodes) {
    const std::pair<int, int> table[] = {
        {QNetworkReply::OperationCanceledError, 408},
        {QNetworkReply::TimeoutError, 408},
        {QNetworkReply::ProxyAuthenticationRequiredError, 407},
        {QNetworkReply::ContentAccessDenied, 403},
        {QNetworkReply::ContentOperationNotPermittedError, 405},
        {QNetworkReply::ContentNotFoundError, 404},
        {QNetworkReply::AuthenticationRequiredError, 401},
        {QNetworkReply::ContentConflictError, 409},
        {QNetworkReply::ContentGoneError, 410},
        {QNetworkReply::InternalServerError, 500},
        {QNetworkReply::OperationNotImplementedError, 501},
        {QNetworkReply::ServiceUnavailableError, 503},
        {QNetworkReply::ConnectionRefusedError, 0},
        {QNetworkReply::HostNotFoundError, 0},
        {QNetworkReply::SslHandshakeFailedError, 0},
        {QNetworkReply::ProxyTimeoutError, 0},
    };
    for (const auto& [error, status] : table) {
        EXPECT_EQ(statusForNetworkError(error), status) << error;
    }
}

} // namespace
