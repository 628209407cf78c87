// Tallis against a Python HTTP/1.1 server on loopback, plain and TLS.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/http/tallis.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/socket/socket.h"
#include "netsdk/tls/quenby.h"
#include "support/PeerProcess.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

// The socket layer has to be up before TLS starts and must outlast it, hence the reversed order in
// TearDown. It happens once for the whole run, and the tests create only their own clients.
class SdkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(SocketCreate(0, 0, 0), 0);
        ASSERT_EQ(QuenbyStartup(), 0);
    }
    void TearDown() override {
        QuenbyShutdown();
        SocketDestroy(0);
    }
};
// Initializing this constant registers the environment ahead of main; the test framework then owns
// and deletes the object.
const ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new SdkEnvironment);

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The Python server; it ends when its standard input (a pipe held here) closes.
class PyServer {
public:
    // With no certificate the script gets no options and the server speaks plain HTTP; with one,
    // it serves TLS. The choice is fixed for the life of the process, so tests that need both
    // start two servers.
    explicit PyServer(const std::string& cert = "", const std::string& key = "")
        : PyServer("tallis_server.py", cert.empty()
                                           ? std::vector<std::string>{}
                                           : std::vector<std::string>{"--cert", cert, "--key", key}) {}
    // Another script of this folder with its arguments.
    PyServer(const std::string& script, const std::vector<std::string>& extra)
        : mProcess(arguments(script, extra)) {}
    int port() const { return mProcess.port(); }
    // A secure URL says "localhost" because that is the name in the test certificate; the address
    // would not match it. Plain URLs use the address and need no name lookup.
    std::string url(const std::string& path, bool secure = false) const {
        return std::string(secure ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port()) +
               path;
    }

private:
    // Static because it runs inside the constructor's initializer, before the process member
    // exists.
    static std::vector<std::string> arguments(const std::string& script,
                                              const std::vector<std::string>& extra) {
        std::vector<std::string> args = {std::string(VEY_TEST_SOURCE_DIR) + "/tests/netsdk/httpclient/" +
                                         script};
        args.insert(args.end(), extra.begin(), extra.end());
        return vyx::test::PeerProcess::python(std::move(args));
    }

    vyx::test::PeerProcess mProcess;
};

// Ties the client's life to a unique_ptr, so a failing ASSERT, which returns from the test at
// once, still destroys it.
struct TallisDeleter {
    void operator()(TallisRefT* ref) const { TallisDestroy(ref); }
};
using TallisPtr = std::unique_ptr<TallisRefT, TallisDeleter>;

// Drives the client until 'done' is non-zero or the wall-clock limit passes.
int waitDone(TallisRefT* ref, int seconds = 60) {
    // Returns 1 for a completed request, -1 for a failed one and 0 when the time runs out, so a
    // hang does not pass for either result.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // Nothing moves without this call: the client works only while it is updated. The short
        // sleep below keeps the wait from taking a whole processor.
        TallisUpdate(ref);
        int done = TallisStatus(ref, 'done', nullptr, 0);
        if (done != 0) {
            return done;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

// Updates and reads the whole body; the last TallisRecvAll result is returned in result.
std::string fetchBody(TallisRefT* ref, int* result, int limit = 1 << 20, int seconds = 60) {
    // The buffer has the full limit from the start, and that same limit is passed on as the
    // largest body accepted.
    std::string body(limit, '\0');
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int got = TALLIS_RECV_NO_HEADER;
    while (std::chrono::steady_clock::now() < end) {
        TallisUpdate(ref);
        got = TallisRecvAll(ref, body.data(), limit);
        // This is the one result that means "not yet". The others end the loop, whether they are a
        // length, an error or the mark of a HEAD answer.
        if (got != TALLIS_RECV_NO_HEADER) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *result = got;
    // Errors are negative and leave an empty body, so a caller has to look at the result to tell a
    // failure from a body of length 0.
    body.resize(got > 0 ? got : 0);
    return body;
}

// Builds the bytes expected from the server's /data path. They start 3, 10, 17 and repeat only
// after 251, a prime, so a block lost or doubled at a power-of-two buffer size shifts the pattern
// and shows up in the comparison.
std::string pattern(int size) {
    std::string data;
    for (int i = 0; i < size; ++i) {
        data += char((i * 7 + 3) % 251);
    }
    return data;
}

TEST(Tallis, GetHeadAndStatusClasses) {
    PyServer server;
    ASSERT_GT(server.port(), 0);
    // The buffer of 4096 bytes is far smaller than the largest body below, 300000, so reading that
    // body has to empty and refill it many times.
    TallisPtr ref(TallisCreate(4096));
    ASSERT_TRUE(ref);
    // The length is what the header announces. The HEAD case therefore expects 77 although no body
    // follows, and the 404 case has the length of its error text.
    struct Case {
        const char* path;
        int head;
        int code;
        int length;
    } cases[] = {{"/data/0", 0, 200, 0},           {"/data/1", 0, 200, 1},   {"/data/5000", 0, 200, 5000},
                 {"/data/300000", 0, 200, 300000}, {"/data/77", 1, 200, 77}, {"/nothing", 0, 404, 13}};
    bool first = true;
    for (const Case& c : cases) {
        ASSERT_EQ(TallisGet(ref.get(), server.url(c.path).c_str(), c.head), 0) << c.path;
        if (first) {
            // keep-alive is off by default: the first request asks the server to close
            char request[1024];
            // The request text can be read back right after the call, before the first update.
            ASSERT_EQ(TallisStatus(ref.get(), 'rtxt', request, sizeof(request)), 0);
            EXPECT_NE(std::string(request).find("Connection: Close\r\n"), std::string::npos);
            first = false;
        }
        int result = 0;
        std::string body = fetchBody(ref.get(), &result);
        EXPECT_EQ(TallisStatus(ref.get(), 'code', nullptr, 0), c.code) << c.path;
        EXPECT_EQ(TallisStatus(ref.get(), 'body', nullptr, 0), c.length) << c.path;
        if (c.head) {
            EXPECT_EQ(result, TALLIS_RECV_HEAD);
        } else if (c.code == 200) {
            EXPECT_EQ(result, c.length) << c.path;
            EXPECT_EQ(body, pattern(c.length)) << c.path;
        }
        EXPECT_EQ(TallisStatus(ref.get(), 'done', nullptr, 0), 1);
    }
    // the request header: no length line for GET, the built-in user agent and Accept
    char text[1024];
    // This is the text of the last request in the table, the one for /nothing. That is also why
    // the packed result below carries 404.
    ASSERT_EQ(TallisStatus(ref.get(), 'rtxt', text, sizeof(text)), 0);
    EXPECT_EQ(std::string(text).find("Content-Length"), std::string::npos);
    EXPECT_NE(std::string(text).find("User-Agent: Tallis 1.3/FT 15.1.5.0.1 (Windows)\r\n"),
              std::string::npos);
    uint32_t hres = (uint32_t)TallisStatus(ref.get(), 'hres', nullptr, 0);
    // 129 << 16 is 0x00810000 and 404 is 0x194; with the two high bits that makes 0xA0810194. The
    // top bit is there because 404 is an error.
    EXPECT_EQ(hres, 0x80000000u | 0x20000000u | (129u << 16) | 404u);
}

TEST(Tallis, PostPutChunkedUploadAndAppendedHeaders) {
    PyServer server;
    TallisPtr ref(TallisCreate(4096));
    int result = 0;
    // empty POST carries Content-Length: 0
    ASSERT_GE(TallisPost(ref.get(), server.url("/post").c_str(), nullptr, 0, 0), 0);
    // The server sends back the method, a colon and the body it received, so an empty body leaves
    // "POST:".
    EXPECT_EQ(fetchBody(ref.get(), &result), "POST:");
    char text[1024];
    ASSERT_EQ(TallisStatus(ref.get(), 'rtxt', text, sizeof(text)), 0);
    EXPECT_NE(std::string(text).find("Content-Length: 0\r\n"), std::string::npos);

    // 20000 bytes do not fit the 4096-byte buffer, so TallisPost takes only the beginning and
    // returns how much. The final argument 1 makes the request a PUT.
    std::string big(20000, 'b');
    int taken = TallisPost(ref.get(), server.url("/put").c_str(), big.data(), (int64_t)big.size(), 1);
    ASSERT_GT(taken, 0);
    ASSERT_LT(taken, (int)big.size());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (taken < (int)big.size() && std::chrono::steady_clock::now() < end) {
        TallisUpdate(ref.get());
        // Sends from where the last call stopped. A result of 0 is normal while the buffer is
        // full, which is why the loop updates the client before each try and has a time limit.
        int sent = TallisSend(ref.get(), big.data() + taken, (int)big.size() - taken);
        ASSERT_GE(sent, 0);
        taken += sent;
    }
    EXPECT_EQ(fetchBody(ref.get(), &result), "PUT:" + big);

    // chunked upload with appended headers that name their own user agent
    ASSERT_EQ(TallisControl(ref.get(), 'apnd', 0, 0, (void*)"User-Agent: mine\r\nX-Test: 1"), 0);
    // A length of -1 says that the size is not known beforehand, which selects the chunked form.
    ASSERT_GE(TallisPost(ref.get(), server.url("/post").c_str(), nullptr, -1, 0), 0);
    // The empty piece at the end closes the upload. The middle one exceeds the buffer and has to
    // go in several calls.
    std::string pieces[] = {"first ", std::string(9000, 'c'), ""};
    for (const std::string& piece : pieces) {
        size_t offset = 0;
        end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The body of the loop runs before the test of the offset because the empty piece has no
        // bytes to count, yet must be sent once to end the upload.
        do {
            TallisUpdate(ref.get());
            int sent = TallisSend(ref.get(), piece.data() + offset, (int)(piece.size() - offset));
            ASSERT_GE(sent, 0);
            offset += sent;
            if (piece.empty() && sent == 0 && TallisStatus(ref.get(), 'rtxt', text, sizeof(text)) == 0) {
                break;
            }
        } while (offset < piece.size() && std::chrono::steady_clock::now() < end);
    }
    EXPECT_EQ(fetchBody(ref.get(), &result), "POST:first " + std::string(9000, 'c'));
    ASSERT_EQ(TallisStatus(ref.get(), 'rtxt', text, sizeof(text)), 0);
    EXPECT_NE(std::string(text).find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    // The appended text was given without a final line end. The client adds it, and these lines
    // come last, directly before the blank line that closes the header.
    EXPECT_NE(std::string(text).find("User-Agent: mine\r\nX-Test: 1\r\n\r\n"), std::string::npos);
    // An appended User-Agent replaces the built-in one; both together would be a duplicate header.
    EXPECT_EQ(std::string(text).find("Tallis 1.3"), std::string::npos);
}

TEST(Tallis, ChunkedBodyWithExtensionsTrailersAndLateCrlf) {
    PyServer server;
    TallisPtr ref(TallisCreate(4096));
    ASSERT_EQ(TallisGet(ref.get(), server.url("/chunked").c_str(), 0), 0);
    int result = 0;
    std::string body = fetchBody(ref.get(), &result);
    // 14 characters and 300 times "world" make 1514 in all. None of the chunk sizes, extensions or
    // trailers may leak into that text.
    EXPECT_EQ(
        body, "hello chunked " + std::string() + [] {
            std::string w;
            for (int i = 0; i < 300; ++i) {
                w += "world";
            }
            return w;
        }());
    EXPECT_EQ(TallisStatus(ref.get(), 'done', nullptr, 0), 1);
}

TEST(Tallis, MalformedFramingFails) {
    PyServer server;
    TallisPtr ref(TallisCreate(4096));
    // Covers broken chunks and lengths, a body that ends early, and headers whose framing
    // contradicts itself. One client runs through the list, so each failure must also leave it fit
    // for the next request.
    for (const char* path :
         {"/badchunk", "/badlength", "/truncated", "/framing/twolengths", "/framing/lengthlist",
          "/framing/lengthchunked", "/framing/chunkedlength", "/framing/lengthgzip"}) {
        ASSERT_EQ(TallisGet(ref.get(), server.url(path).c_str(), 0), 0);
        int result = 0;
        std::string body = fetchBody(ref.get(), &result);
        EXPECT_EQ(result, TALLIS_RECV_FAILED) << path;
        EXPECT_EQ(TallisStatus(ref.get(), 'done', nullptr, 0), -1) << path;
        // Bytes that arrived before the fault are not handed over as if they were a body.
        EXPECT_EQ(body, "") << path;
    }
    // the same length twice is one length
    ASSERT_EQ(TallisGet(ref.get(), server.url("/framing/samelengths").c_str(), 0), 0);
    // Repeating an identical length is no contradiction, in contrast to the differing pair in the
    // list above.
    int result = 0;
    EXPECT_EQ(fetchBody(ref.get(), &result), "abc");
    EXPECT_EQ(TallisStatus(ref.get(), 'done', nullptr, 0), 1);
}

TEST(Tallis, BodyEndsWithConnectionCloseAndLimitIsEnforced) {
    PyServer server;
    TallisPtr ref(TallisCreate(4096));
    ASSERT_EQ(TallisGet(ref.get(), server.url("/close").c_str(), 0), 0);
    int result = 0;
    // This answer has no announced length, so the closing of the connection marks its end.
    EXPECT_EQ(fetchBody(ref.get(), &result), "until the end");
    // a body larger than the caller's limit ends the request
    ASSERT_EQ(TallisGet(ref.get(), server.url("/data/50000").c_str(), 0), 0);
    // The 50000 bytes exceed the limit of 1000. The caller gets an error and not the first
    // thousand bytes, and the request itself ends as failed.
    fetchBody(ref.get(), &result, 1000);
    EXPECT_EQ(result, TALLIS_RECV_TOO_SMALL);
    EXPECT_EQ(TallisStatus(ref.get(), 'done', nullptr, 0), -1);
}

TEST(Tallis, RedirectsLimitsAndPostAnswers) {
    PyServer server;
    TallisPtr ref(TallisCreate(4096));
    int result = 0;
    ASSERT_EQ(TallisGet(ref.get(), server.url("/redirect/2").c_str(), 0), 0);
    EXPECT_EQ(fetchBody(ref.get(), &result), pattern(10));
    char host[256];
    ASSERT_EQ(TallisGet(ref.get(), server.url("/redirect/3").c_str(), 0), 0);
    EXPECT_EQ(waitDone(ref.get()), -1); // the fourth redirect is one too many
    ASSERT_EQ(TallisControl(ref.get(), 'rmax', 0, 0, nullptr), 0);
    // With 'rmax' at 0 no redirect is followed, so the redirect answer itself, status and body,
    // reaches the caller.
    ASSERT_EQ(TallisGet(ref.get(), server.url("/redirect/1").c_str(), 0), 0);
    EXPECT_EQ(fetchBody(ref.get(), &result), "moved");
    EXPECT_EQ(TallisStatus(ref.get(), 'code', nullptr, 0), 301);
    ASSERT_EQ(TallisControl(ref.get(), 'rmax', 3, 0, nullptr), 0);
    // an upload's redirect goes back to the caller for every code: its body must not be dropped
    for (int code : {301, 302, 303, 307}) {
        std::string path = "/post302/" + std::to_string(code);
        // A length of 0 with a text means that the text is measured up to its terminator. With a
        // null pointer, as in the empty POST, it means no body.
        ASSERT_GE(TallisPost(ref.get(), server.url(path).c_str(), "payload", 0, 0), 0);
        EXPECT_EQ(fetchBody(ref.get(), &result), "moved") << code;
        EXPECT_EQ(TallisStatus(ref.get(), 'code', nullptr, 0), code);
    }
    // a bare-path Location on a non-default port keeps scheme, host and port
    char location[256];
    const char* header = "HTTP/1.1 302 Found\r\nLocation: /x/y\r\n";
    ASSERT_EQ(TallisGet(ref.get(), server.url("/data/1").c_str(), 0), 0);
    // The client has to have made a request first: a Location that is only a path is completed
    // from the scheme, host and port of the latest target.
    fetchBody(ref.get(), &result);
    EXPECT_EQ(TallisLocationUrl(ref.get(), header, location, sizeof(location)), 0);
    EXPECT_EQ(std::string(location), "http://127.0.0.1:" + std::to_string(server.port()) + "/x/y");
    // Without a buffer the call gives the size needed, terminator included. A buffer that is too
    // small is an error and is not filled with part of a URL.
    EXPECT_EQ(TallisLocationUrl(ref.get(), header, nullptr, 0), (int)strlen(location) + 1);
    EXPECT_EQ(TallisLocationUrl(ref.get(), header, location, 5), -1);
    EXPECT_EQ(TallisStatus(ref.get(), 'host', host, sizeof(host)), 0);
    EXPECT_STREQ(host, "127.0.0.1");
}

TEST(Tallis, InterimAnswerHeaderOverflowAndTimeout) {
    PyServer server;
    TallisPtr ref(TallisCreate(4096));
    int result = 0;
    ASSERT_EQ(TallisGet(ref.get(), server.url("/continue").c_str(), 0), 0);
    // The interim answer must be passed over: neither its status nor its header may be taken for
    // the final one.
    EXPECT_EQ(fetchBody(ref.get(), &result), "after continue");
    EXPECT_EQ(TallisStatus(ref.get(), 'code', nullptr, 0), 200);

    ASSERT_EQ(TallisGet(ref.get(), server.url("/bighead").c_str(), 0), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int got = 0;
    while (std::chrono::steady_clock::now() < end) {
        TallisUpdate(ref.get());
        // One byte is enough here. The loop is only waiting for the overflow to be reported, not
        // for a body.
        char byte;
        got = TallisRecv(ref.get(), &byte, 1, 1);
        if (got == TALLIS_RECV_HEADER_OVERFLOW) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(got, TALLIS_RECV_HEADER_OVERFLOW);
    // The needed size is at least one more than the present 4096 bytes, which gives 4097. The true
    // header length is not known while it is still incomplete.
    EXPECT_EQ(TallisStatus(ref.get(), 'iovr', nullptr, 0), 4097);
    // Enlarging the buffer lets the same request go on. There is no new TallisGet, so the part of
    // the header already received has to survive the resize.
    ASSERT_EQ(TallisControl(ref.get(), 'ires', 8192, 0, nullptr), 0);
    EXPECT_EQ(fetchBody(ref.get(), &result), "big");

    ASSERT_EQ(TallisControl(ref.get(), 'time', 300, 0, nullptr), 0);
    ASSERT_EQ(TallisGet(ref.get(), server.url("/slow/30").c_str(), 0), 0);
    EXPECT_EQ(waitDone(ref.get()), -1);
    // 'done' says only that the request failed; this flag and the receive result say that the
    // time-out was the cause.
    EXPECT_EQ(TallisStatus(ref.get(), 'time', nullptr, 0), 1);
    char buffer[16];
    EXPECT_EQ(TallisRecv(ref.get(), buffer, 1, sizeof(buffer)), TALLIS_RECV_TIMEOUT);
}

TEST(Tallis, KeepAliveReusesTheConnectionAndPipelines) {
    PyServer server;
    TallisPtr ref(TallisCreate(4096));
    // Keep-alive has to be switched on for each client, since a new one asks the server to close.
    ASSERT_EQ(TallisControl(ref.get(), 'keep', 1, 0, nullptr), 0);
    int result = 0;
    ASSERT_EQ(TallisGet(ref.get(), server.url("/port").c_str(), 0), 0);
    // The /port answer depends on the client's own port, so the same text in the following rounds
    // means that no new connection was opened.
    std::string first = fetchBody(ref.get(), &result);
    ASSERT_GT(result, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(TallisGet(ref.get(), server.url("/port").c_str(), 0), 0);
        EXPECT_EQ(fetchBody(ref.get(), &result), first);
    }
    // three GETs queued, then sent together; each answer is read in turn
    ASSERT_EQ(TallisControl(ref.get(), 'pipe', 1, 0, nullptr), 0);
    // The three sizes differ, so an answer delivered out of turn, or one that runs into its
    // neighbour, fails the comparison.
    const int sizes[] = {100, 2000, 7};
    for (int size : sizes) {
        // In this mode a GET with a URL is only queued. The call with a null URL after the loop
        // sends the queue.
        ASSERT_EQ(TallisGet(ref.get(), server.url("/data/" + std::to_string(size)).c_str(), 0), 0);
    }
    ASSERT_EQ(TallisGet(ref.get(), nullptr, 0), 0);
    for (int size : sizes) {
        EXPECT_EQ(fetchBody(ref.get(), &result), pattern(size)) << size;
        // Steps to the next answer once the present one is read. Without it the client would stay
        // on the finished answer.
        ASSERT_EQ(TallisControl(ref.get(), 'pnxt', 0, 0, nullptr), 0);
    }
}

// Responses to HEAD, and 1xx, 204 and 304 responses end at their header whatever it announces: the kept
// connection then carries the next request, whose answer is read whole (it counts the requests it has seen
// on its connection).
TEST(Tallis, BodylessResponsesKeepTheConnectionInStep) {
    // The empty vector is spelled out because a bare {} would fit both two-argument constructors
    // and the call would be ambiguous.
    PyServer server("bodyless_server.py", std::vector<std::string>{});
    ASSERT_GT(server.port(), 0);
    struct Case {
        const char* path;
        int head;
        int code;
        const char* body; // nullptr: HEAD, no body to read
    };
    // The 102 case expects 200: the interim header ends on its own and the real answer with
    // "hello" follows it. The others are final answers whose header is the whole message.
    const Case cases[] = {
        {"/head10", 1, 200, nullptr}, {"/204", 0, 204, ""},      {"/304", 0, 304, ""},
        {"/204chunked", 0, 204, ""},  {"/102", 0, 200, "hello"},
    };
    for (const Case& c : cases) {
        // A new client for each case makes its request the first on a new connection. The one that
        // follows must then be number 2.
        TallisPtr ref(TallisCreate(4096));
        ASSERT_EQ(TallisControl(ref.get(), 'keep', 1, 0, nullptr), 0);
        ASSERT_EQ(TallisGet(ref.get(), server.url(c.path).c_str(), c.head), 0);
        int result = 0;
        // A HEAD request is driven to its end first, and a read then gives the special result and
        // not an empty body.
        if (c.body == nullptr) {
            EXPECT_EQ(waitDone(ref.get()), 1) << c.path;
            char byte = 0;
            EXPECT_EQ(TallisRecv(ref.get(), &byte, 1, 1), TALLIS_RECV_HEAD) << c.path;
        } else {
            EXPECT_EQ(fetchBody(ref.get(), &result, 1 << 12, 20), c.body) << c.path;
            EXPECT_EQ(result, static_cast<int>(std::string(c.body).size())) << c.path;
        }
        EXPECT_EQ(TallisStatus(ref.get(), 'code', nullptr, 0), c.code) << c.path;
        ASSERT_EQ(TallisGet(ref.get(), server.url("/after").c_str(), 0), 0);
        // A text of "after:1" would mean that the client had given up the connection, and a
        // garbled or missing answer that it had taken the next bytes for a body.
        EXPECT_EQ(fetchBody(ref.get(), &result, 1 << 12, 20), "after:2") << c.path;
        EXPECT_EQ(TallisStatus(ref.get(), 'code', nullptr, 0), 200) << c.path;
    }
    // Pipelined: the next answer follows the bodyless one in the same bytes.
    for (const char* path : {"/204", "/304", "/204chunked"}) {
        TallisPtr ref(TallisCreate(4096));
        ASSERT_EQ(TallisControl(ref.get(), 'keep', 1, 0, nullptr), 0);
        ASSERT_EQ(TallisControl(ref.get(), 'pipe', 1, 0, nullptr), 0);
        ASSERT_EQ(TallisGet(ref.get(), server.url(path).c_str(), 0), 0);
        ASSERT_EQ(TallisGet(ref.get(), server.url("/after").c_str(), 0), 0);
        ASSERT_EQ(TallisGet(ref.get(), nullptr, 0), 0);
        // Starts at a value that no read returns, so the 0 expected below has to come from the
        // receive call.
        int result = -100;
        EXPECT_EQ(fetchBody(ref.get(), &result, 1 << 12, 20), "") << path;
        EXPECT_EQ(result, 0) << path;
        ASSERT_EQ(TallisControl(ref.get(), 'pnxt', 0, 0, nullptr), 0);
        EXPECT_EQ(fetchBody(ref.get(), &result, 1 << 12, 20), "after:2") << path;
        EXPECT_EQ(TallisStatus(ref.get(), 'code', nullptr, 0), 200) << path;
    }
}

// A test CA and a "localhost" leaf, trusted through the SDK's CA store.
class TlsPki {
public:
    // Needs only one step, as the root signs the leaf directly. The object counts as good only
    // when the script has succeeded and the root has been accepted as trusted.
    TlsPki() {
        std::string script =
            "set -e; cd '" + mDir.path() +
            "';"
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null;"
            "openssl req -x509 -new -key ca.key -out ca.pem -subj '/CN=Tallis Test Root' -days 2 "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null;"
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key 2>/dev/null;"
            "openssl req -new -key leaf.key -out leaf.csr -subj '/CN=localhost' 2>/dev/null;"
            "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > leaf.ext;"
            "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem "
            "-days 1 -extfile leaf.ext 2>/dev/null";
        mOk = std::system(script.c_str()) == 0;
        if (mOk) {
            std::string pem = readFile(mDir.file("ca.pem"));
            // The trust is not bound to a client: whichever client connects afterwards accepts
            // certificates from this root.
            mOk = QuenbySetCACert((const uint8_t*)pem.data(), (int32_t)pem.size()) >= 0;
        }
    }
    bool ok() const { return mOk; }
    std::string file(const std::string& name) const { return mDir.file(name); }

private:
    vyx::test::TempDir mDir;
    bool mOk = false;
};

TEST(Tallis, TlsGetPostAndNoDowngradeRedirect) {
    TlsPki pki;
    ASSERT_TRUE(pki.ok());
    // Two servers are needed because the redirect cases cross from a secure origin to a plain one.
    PyServer server(pki.file("leaf.pem"), pki.file("leaf.key"));
    PyServer plain;
    ASSERT_GT(server.port(), 0);
    TallisPtr ref(TallisCreate(4096));
    ASSERT_EQ(TallisControl(ref.get(), 'keep', 1, 0, nullptr), 0);
    int result = 0;
    ASSERT_EQ(TallisGet(ref.get(), server.url("/data/70000", true).c_str(), 0), 0);
    // A TLS record carries at most 16384 bytes, so 70000 bytes take at least five. The body has to
    // be put together across record limits as well as buffer refills.
    EXPECT_EQ(fetchBody(ref.get(), &result), pattern(70000));
    ASSERT_EQ(TallisGet(ref.get(), server.url("/chunked", true).c_str(), 0), 0);
    EXPECT_EQ(fetchBody(ref.get(), &result).substr(0, 14), "hello chunked ");
    ASSERT_GE(TallisPost(ref.get(), server.url("/post", true).c_str(), "secret", 0, 0), 0);
    // Confirms that the text was measured by the client, since the length passed was 0.
    EXPECT_EQ(fetchBody(ref.get(), &result), "POST:secret");
    // https -> http is handed to the caller, not followed
    std::string path = "/moveto/302/" + std::to_string(plain.port());
    ASSERT_EQ(TallisGet(ref.get(), server.url(path, true).c_str(), 0), 0);
    // The body of the redirect answer itself, which shows that the plain target was never asked in
    // place of the secure one.
    EXPECT_EQ(fetchBody(ref.get(), &result), "see other");
    EXPECT_EQ(TallisStatus(ref.get(), 'code', nullptr, 0), 302);
    // http -> http is followed
    ASSERT_EQ(TallisGet(ref.get(), plain.url(path).c_str(), 0), 0);
    // Five pattern bytes come from the target of the redirect. The same path gave "see other"
    // before, so only the scheme of the origin makes the difference.
    EXPECT_EQ(fetchBody(ref.get(), &result), pattern(5));
}

// A missing file gives an empty list, so comparing it with the expected lines fails visibly.
std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

TEST(Tallis, ProxyTunnelsTlsAndForwardsPlainRequests) {
    TlsPki pki;
    ASSERT_TRUE(pki.ok());
    PyServer secure(pki.file("leaf.pem"), pki.file("leaf.key"));
    PyServer plain;
    vyx::test::TempDir dir;
    // The proxy logs the first line of each request it receives. The check at the end of this test
    // uses that log to count tunnels.
    PyServer proxy("tallis_proxy.py", {"--log", dir.file("proxy.log")});
    ASSERT_GT(proxy.port(), 0);
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
    TallisPtr ref(TallisCreate(4096));
    ASSERT_EQ(TallisControl(ref.get(), 'keep', 1, 0, nullptr), 0);
    ASSERT_EQ(TallisControl(ref.get(), 'prxy', 0, 0, (void*)proxyAddress.c_str()), 0);
    int result = 0;
    // TLS to the target inside the proxy's tunnel; the kept tunnel carries the next GET
    ASSERT_EQ(TallisGet(ref.get(), secure.url("/data/5000", true).c_str(), 0), 0);
    EXPECT_EQ(fetchBody(ref.get(), &result), pattern(5000));
    char text[1024];
    ASSERT_EQ(TallisStatus(ref.get(), 'rtxt', text, sizeof(text)), 0);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. Inside the tunnel the request has the ordinary path form and names the target, as if
    // no proxy were there.
    EXPECT_EQ(std::string(text).rfind(
                  "GET /data/5000 HTTP/1.1\r\nHost: localhost:" + std::to_string(secure.port()) + "\r\n", 0),
              0u);
    ASSERT_EQ(TallisGet(ref.get(), secure.url("/data/7", true).c_str(), 0), 0);
    // Only the log can show whether the tunnel was reused; the body is the same either way.
    EXPECT_EQ(fetchBody(ref.get(), &result), pattern(7));
    ASSERT_GE(TallisPost(ref.get(), secure.url("/post", true).c_str(), "secret", 0, 0), 0);
    EXPECT_EQ(fetchBody(ref.get(), &result), "POST:secret");
    // a bare-path Location names the tunnelled host, not the proxy
    char location[256];
    ASSERT_EQ(
        TallisLocationUrl(ref.get(), "HTTP/1.1 302 Found\r\nLocation: /x\r\n", location, sizeof(location)),
        0);
    EXPECT_EQ(std::string(location), "https://localhost:" + std::to_string(secure.port()) + "/x");
    // pipelining through a proxy: each GET goes alone, the start call has nothing left to send
    ASSERT_EQ(TallisControl(ref.get(), 'pipe', 1, 0, nullptr), 0);
    ASSERT_EQ(TallisGet(ref.get(), secure.url("/data/20", true).c_str(), 0), 0);
    EXPECT_EQ(fetchBody(ref.get(), &result), pattern(20));
    ASSERT_EQ(TallisGet(ref.get(), nullptr, 0), 0);
    EXPECT_EQ(TallisStatus(ref.get(), 'done', nullptr, 0), 1); // nothing sent again
    ASSERT_EQ(TallisControl(ref.get(), 'pipe', 0, 0, nullptr), 0);
    // a plain target: the proxy gets the absolute form
    ASSERT_EQ(TallisGet(ref.get(), plain.url("/data/10").c_str(), 0), 0);
    EXPECT_EQ(fetchBody(ref.get(), &result), pattern(10));
    ASSERT_EQ(TallisStatus(ref.get(), 'host', text, sizeof(text)), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(TallisStatus(ref.get(), 'port', nullptr, 0), proxy.port());
    // the process-wide proxy wins over the client's own
    ASSERT_EQ(TallisControl(ref.get(), 'prxy', 0, 0, (void*)"127.0.0.1:1"), 0);
    ASSERT_EQ(TallisControl(ref.get(), 'gpxy', 0, 0, (void*)proxyAddress.c_str()), 0);
    // The client's own proxy now points to port 1, so the request can succeed only through the
    // process-wide one.
    ASSERT_EQ(TallisGet(ref.get(), secure.url("/data/3", true).c_str(), 0), 0);
    EXPECT_EQ(fetchBody(ref.get(), &result), pattern(3));
    // This setting outlives the client. Left in place, it would send later tests to a proxy that
    // ends with this one.
    ASSERT_EQ(TallisControl(ref.get(), 'gpxy', 0, 0, (void*)""), 0);

    const std::string connect = "CONNECT localhost:" + std::to_string(secure.port()) + " HTTP/1.1";
    // Six requests left four lines. The first two tunnels served four secure requests, so one
    // tunnel carried more than one. The plain request then appears with its full URL, and the last
    // CONNECT belongs to the request made under the process-wide proxy.
    EXPECT_EQ(readLines(dir.file("proxy.log")),
              (std::vector<std::string>{
                  connect, connect,
                  "GET http://127.0.0.1:" + std::to_string(plain.port()) + "/data/10 HTTP/1.1", connect}));
}

TEST(Tallis, ProxyRefusingTheTunnelAnswersTheCaller) {
    vyx::test::TempDir dir;
    PyServer proxy("tallis_proxy.py", {"--log", dir.file("proxy.log"), "--refuse"});
    ASSERT_GT(proxy.port(), 0);
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
    TallisPtr ref(TallisCreate(4096));
    ASSERT_EQ(TallisControl(ref.get(), 'prxy', 0, 0, (void*)proxyAddress.c_str()), 0);
    // GET and HEAD must behave alike here: the answer belongs to the CONNECT, so its body is read
    // even when the caller asked for HEAD.
    for (int head : {0, 1}) {
        // Nothing has to listen on port 9, because the proxy refuses before it would connect
        // there.
        ASSERT_EQ(TallisGet(ref.get(), "https://localhost:9/data/5", head), 0);
        int result = 0;
        // the proxy's own answer, body included, never TLS on a refused tunnel
        EXPECT_EQ(fetchBody(ref.get(), &result), "proxy auth required");
        EXPECT_EQ(TallisStatus(ref.get(), 'code', nullptr, 0), 407);
        EXPECT_EQ(TallisStatus(ref.get(), 'done', nullptr, 0), 1);
    }
    // the request itself never went to the proxy in the clear
    EXPECT_EQ(readLines(dir.file("proxy.log")),
              (std::vector<std::string>{"CONNECT localhost:9 HTTP/1.1", "CONNECT localhost:9 HTTP/1.1"}));
}

} // namespace

// Nothing a caller's URL or a server's Location holds can end the request line early and add a header.
TEST(Tallis, UrlsAndLocationsThatWouldSplitTheRequestAreRefused) {
    PyServer server;
    TallisPtr ref(TallisCreate(4096));
    // Line breaks alone or in a pair, blanks, tabs and the delete character are each tried,
    // because each could end or split the request line.
    for (const char* bad : {"\r\nX-Injected: 1", "\nX-Injected: 1", "\rX-Injected: 1", " X-Injected: 1",
                            "\tX-Injected", "\x7fX"}) {
        std::string url = server.url("/request") + bad;
        // The refusal comes from the call itself, before a request is built, and GET and POST
        // share the same rule.
        EXPECT_EQ(TallisGet(ref.get(), url.c_str(), 0), TALLIS_ERR_URL) << url;
        EXPECT_EQ(TallisPost(ref.get(), url.c_str(), "body", 0, 0), TALLIS_ERR_URL) << url;
    }
    for (const char* kind : {"lf", "cr", "space", "tab"}) {
        ASSERT_EQ(TallisGet(ref.get(), server.url(std::string("/rawlocation/") + kind).c_str(), 0), 0);
        // The first request is sound and is sent; the bad Location in its answer then ends it as
        // failed. The request text read back below must still be free of the added header.
        EXPECT_EQ(waitDone(ref.get()), -1) << kind;
        char request[1024];
        ASSERT_EQ(TallisStatus(ref.get(), 'rtxt', request, sizeof(request)), 0);
        EXPECT_EQ(std::string(request).find("X-Injected"), std::string::npos) << kind << ": " << request;
    }
    // a CRLF ends the header line: what follows is a header of its own, the Location itself is sound
    ASSERT_EQ(TallisGet(ref.get(), server.url("/rawlocation/crlf").c_str(), 0), 0);
    int result = 0;
    // The path /request answers with the request as the server received it, so the check looks at
    // what really went over the line.
    std::string echoed = fetchBody(ref.get(), &result);
    EXPECT_EQ(echoed.find("GET /request HTTP/1.1\r\n"), 0u) << echoed;
    EXPECT_EQ(echoed.find("X-Injected"), std::string::npos) << echoed;
}

// A server that keeps each byte within the idle time-out still cannot hold a request past its overall bound.
TEST(Tallis, OverallBoundEndsARequestThatDrips) {
    PyServer server;
    TallisPtr ref(TallisCreate(4096));
    // The idle limit is set well above the overall one. As long as bytes keep dripping in, only
    // 'tlim' can end this request.
    ASSERT_EQ(TallisControl(ref.get(), 'time', 20000, 0, nullptr), 0);
    ASSERT_EQ(TallisControl(ref.get(), 'tlim', 1000, 0, nullptr), 0);
    ASSERT_EQ(TallisGet(ref.get(), server.url("/drip/600").c_str(), 0), 0);
    EXPECT_EQ(waitDone(ref.get(), 120), -1);
    // Both limits are reported in the same way, so a caller cannot tell from this flag which of
    // them ran out.
    EXPECT_EQ(TallisStatus(ref.get(), 'time', nullptr, 0), 1);
    char buffer[16];
    EXPECT_EQ(TallisRecv(ref.get(), buffer, 1, sizeof(buffer)), TALLIS_RECV_TIMEOUT);
    // without the bound the same drip runs to its end
    ASSERT_EQ(TallisControl(ref.get(), 'tlim', 0, 0, nullptr), 0);
    // The same client is used again after the time-out, and five drips arrive as five letters.
    ASSERT_EQ(TallisGet(ref.get(), server.url("/drip/5").c_str(), 0), 0);
    int result = 0;
    EXPECT_EQ(fetchBody(ref.get(), &result), "ddddd");
}

// 'body' never reports a length past 32 bits as a small or negative number; the 64-bit form is exact.
TEST(Tallis, BodyLengthBeyond32BitsIsReportedSoundly) {
    PyServer server;
    TallisPtr ref(TallisCreate(4096));
    // 4294967301 is 2^32 + 5 and would shrink to 5 in 32 bits; 10737418240 and 2147483648 would
    // both turn negative. They are reported as INT32_MAX, and 2147483647 is the largest value that
    // is still exact.
    struct Case {
        long long length;
        int reported;
    } cases[] = {{4294967301LL, INT32_MAX},
                 {10737418240LL, INT32_MAX},
                 {2147483648LL, INT32_MAX},
                 {2147483647LL, 2147483647},
                 {1000, 1000}};
    for (const Case& c : cases) {
        ASSERT_EQ(TallisGet(ref.get(), server.url("/hugelength/" + std::to_string(c.length)).c_str(), 0), 0);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // -2 means that the header has not arrived yet, so the length is still unknown. The loop
        // waits only for the header, not for the body.
        while (TallisStatus(ref.get(), 'body', nullptr, 0) == -2 && std::chrono::steady_clock::now() < end) {
            TallisUpdate(ref.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(TallisStatus(ref.get(), 'body', nullptr, 0), c.reported) << c.length;
        long long exact = 0;
        // With a buffer of 8 bytes the exact length is stored there, while the return value stays
        // limited as before.
        EXPECT_EQ(TallisStatus(ref.get(), 'body', &exact, 8), c.reported) << c.length;
        EXPECT_EQ(exact, c.length);
        // The test needs only the announced length, so the request is dropped without reading such
        // a body.
        TallisAbort(ref.get());
    }
}

// A kept connection that the server closes on the next request, before any status line, is tried once more
// on a new connection.
TEST(Tallis, KeptConnectionThatDiesBeforeAnsweringIsRetried) {
    PyServer server;
    TallisPtr ref(TallisCreate(4096));
    ASSERT_EQ(TallisControl(ref.get(), 'keep', 1, 0, nullptr), 0);
    int result = 0;
    // This first exchange turns the connection into a kept one. The retry depends on that, as the
    // fresh client at the end of the test shows.
    ASSERT_EQ(TallisGet(ref.get(), server.url("/port").c_str(), 0), 0);
    std::string firstPort = fetchBody(ref.get(), &result);
    ASSERT_GT(result, 0);
    ASSERT_EQ(TallisGet(ref.get(), server.url("/dropkept").c_str(), 0), 0);
    // Getting this text means that the second attempt took place inside the client, without a
    // further call from the test.
    EXPECT_EQ(fetchBody(ref.get(), &result), "answered on a new connection");
    EXPECT_EQ(TallisStatus(ref.get(), 'code', nullptr, 0), 200);
    // a fresh connection that dies is not tried again
    TallisPtr fresh(TallisCreate(4096));
    ASSERT_EQ(TallisGet(fresh.get(), server.url("/hangup").c_str(), 0), 0);
    // A connection that has never carried an answer gives no reason to believe that it had merely
    // gone stale, so the failure is final.
    EXPECT_EQ(waitDone(fresh.get()), -1);
}

// A Location without scheme and host keeps the port whenever it is not the default of the scheme.
TEST(Tallis, RelativeLocationKeepsANonDefaultPort) {
    TallisPtr ref(TallisCreate(4096));
    // Ports 80 and 443 each appear under both schemes. The port is dropped only where it is the
    // default of its own scheme, so 443 stays under http and 80 stays under https.
    struct Case {
        const char* url;
        const char* expected;
    } cases[] = {{"http://127.0.0.1:443/a", "http://127.0.0.1:443/x/y"},
                 {"https://127.0.0.1:80/a", "https://127.0.0.1:80/x/y"},
                 {"http://127.0.0.1:80/a", "http://127.0.0.1/x/y"},
                 {"https://127.0.0.1:443/a", "https://127.0.0.1/x/y"},
                 {"https://127.0.0.1:8443/a", "https://127.0.0.1:8443/x/y"}};
    // The blanks after the path belong to the header line and not to the URL, so they must not
    // appear in the result.
    const char* header = "HTTP/1.1 302 Found\r\nLocation: /x/y  \r\n";
    for (const Case& c : cases) {
        // the connection attempt may fail: only the target it recorded matters here
        EXPECT_EQ(TallisGet(ref.get(), c.url, 0), 0) << c.url;
        char location[256];
        EXPECT_EQ(TallisLocationUrl(ref.get(), header, location, sizeof(location)), 0) << c.url;
        EXPECT_STREQ(location, c.expected) << c.url;
        // Ends the attempt so that the next round starts from a client with nothing under way.
        TallisAbort(ref.get());
    }
}

// A server that speaks TLS 1.3 alone is reached with the defaults, on new and resumed connections.
TEST(Tallis, Tls13OnlyServerIsReachedByDefault) {
    TlsPki pki;
    ASSERT_TRUE(pki.ok());
    PyServer server("tallis_server.py",
                    {"--cert", pki.file("leaf.pem"), "--key", pki.file("leaf.key"), "--tls13-only"});
    ASSERT_GT(server.port(), 0);
    // Each round creates a new client, so its first request needs a new connection and may resume
    // an earlier session. The second request in the round uses the kept one.
    for (int round = 0; round < 3; ++round) {
        TallisPtr ref(TallisCreate(4096));
        ASSERT_EQ(TallisControl(ref.get(), 'keep', 1, 0, nullptr), 0);
        for (int request = 0; request < 2; ++request) {
            int result = 0;
            ASSERT_EQ(TallisGet(ref.get(), server.url("/data/3000", true).c_str(), 0), 0);
            std::string body = fetchBody(ref.get(), &result);
            EXPECT_EQ(result, 3000) << round << " " << request;
            // Compares inside EXPECT_TRUE so that a mismatch does not print thousands of binary
            // bytes.
            EXPECT_TRUE(body == pattern(3000)) << round << " " << request;
            // 0x0304 is the protocol number of TLS 1.3. It is checked for each request, so a
            // resumed connection has to report it too.
            EXPECT_EQ(TallisStatus(ref.get(), 'vers', nullptr, 0), 0x0304) << round << " " << request;
        }
    }
}
