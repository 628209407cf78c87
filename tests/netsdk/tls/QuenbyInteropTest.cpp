// The TLS client against openssl s_server on loopback: handshakes with every suite, group and signature
// scheme, resumption, HelloRetryRequest, client certificates and bulk data both ways.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "TlsTestSupport.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/tls/quenbypriv.h"

using namespace vyx::test::tls;

namespace {

// Checks the TLS client end to end by connecting it to openssl servers started with chosen
// options. A typical test takes its certificate arguments from serverCerts, starts an
// OpenSslServer, makes a connection with makeRef, runs handshake against the server's port and
// compares the negotiated state, the status page or the transferred bytes with what is expected.
// The larger matrices run their servers on std::async threads and hand each result back as a
// string, empty for success, which the test's own thread then checks. Sockets are started before
// TLS and shut down after it, and the CA list and the certificate fetch globals are shared by the
// tests of the process.
class SdkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // ASSERT leaves SetUp on failure, so TLS is not started when the socket layer did not come
        // up, and googletest runs no test after a fatal failure here.
        ASSERT_EQ(SocketCreate(0, 0, 0), 0);
        ASSERT_EQ(QuenbyStartup(), 0);
    }
    void TearDown() override {
        QuenbyShutdown();
        SocketDestroy(0);
    }
};

// Registration happens while the program's static objects are initialised, before RUN_ALL_TESTS.
// googletest takes ownership of the environment, so it must not be deleted here.
const ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new SdkEnvironment);

struct RefDeleter {
    // unique_ptr calls this only for a non-null pointer. It also covers the early returns that a
    // failed ASSERT or an error string takes out of a test.
    void operator()(QuenbyRefT* ref) const { QuenbyDestroy(ref); }
};
using RefPtr = std::unique_ptr<QuenbyRefT, RefDeleter>;

// Versions are TLS wire codes: 0x0301 is TLS 1.0 and 0x0304 is TLS 1.3. The minimum is set
// explicitly because the client's own default refuses TLS 1.0 and 1.1. A range is only an offer:
// makeRef(0x0304) still permits TLS 1.0, so a test that depends on the version has to check 'vers'
// or restrict the server.
RefPtr makeRef(int32_t highest = 0x0303, int32_t lowest = 0x0301) {
    RefPtr ref(QuenbyCreate());
    if (ref) {
        QuenbyControl(ref.get(), 'vmin', lowest, 0, nullptr);
        QuenbyControl(ref.get(), 'vers', highest, 0, nullptr);
    }
    return ref;
}

// The test roots in the CA list, added once per program (the PKI is made on first use).
void ensureRoots() {
    static std::once_flag once;
    // Tests call this from several threads at once through serverCerts. call_once makes the others
    // wait until the roots are in the list, so no handshake starts with half of them. A failed
    // ASSERT merely returns from the lambda, which counts as done, so there is no second attempt.
    std::call_once(once, [] {
        TestPki& pki = TestPki::instance();
        ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
        for (const char* root : {"rsaca.pem", "ecca.pem"}) {
            std::string pem = readFile(pki.file(root));
            // EXPECT rather than ASSERT, so that a root that is not taken does not keep the next
            // one from being tried.
            EXPECT_EQ(QuenbySetCACert((const uint8_t*)pem.data(), (int32_t)pem.size()), 1) << root;
        }
    });
}

std::vector<std::string> serverCerts() {
    ensureRoots();
    TestPki& pki = TestPki::instance();
    // The server gets an RSA leaf and, through -dcert and -dkey, an EC leaf as well, and picks the
    // one that suits the negotiated cipher or signature scheme. Callers append their options after
    // these, so a later -dcert replaces the EC leaf.
    return {"-cert",  pki.file("rsaleaf.pem"), "-key",  pki.file("rsaleaf.key"),
            "-dcert", pki.file("ecleaf.pem"),  "-dkey", pki.file("ecleaf.key")};
}

// One GET of the status page; the answer names the negotiated cipher.
std::string getStatusPage(QuenbyRefT* ref) {
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    // The array's terminating zero is not part of the request, hence the minus one. A failed send
    // gives an empty page, which fails the callers' search for the status line.
    if (!sendAll(ref, request, sizeof(request) - 1)) {
        return "";
    }
    // An HTTP/1.0 answer without a keep-alive ends with the connection, so reading to the end
    // yields the whole page.
    return recvAll(ref, SIZE_MAX, 10000);
}

TEST(QuenbyInterop, Tls13FullHandshakeAndStatusPage) {
    std::vector<std::string> args = serverCerts();
    // With -www the server answers a GET with a status page instead of copying data between the
    // connection and its standard input and output.
    args.push_back("-www");
    OpenSslServer server(args, TestPki::instance().dir());
    ASSERT_GT(server.port(), 0) << server.errors();
    RefPtr ref = makeRef(0x0304);
    ASSERT_TRUE(handshake(ref.get(), server.port())) << describe(ref.get()) << " " << server.errors();
    char version[32] = {};
    // The status call returns the version as a number and also writes its name into the buffer,
    // and both forms are checked.
    EXPECT_EQ(QuenbyStatus(ref.get(), 'vers', version, sizeof(version)), 0x0304);
    EXPECT_STREQ(version, "TLSv1.3");
    std::string page = getStatusPage(ref.get());
    EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page.substr(0, 200);
}

TEST(QuenbyInterop, Tls12FullHandshakeAndStatusPage) {
    std::vector<std::string> args = serverCerts();
    args.push_back("-www");
    OpenSslServer server(args, TestPki::instance().dir());
    ASSERT_GT(server.port(), 0) << server.errors();
    // The server is given no version option here, so the client's ceiling of 0x0303 is what keeps
    // the connection below TLS 1.3.
    RefPtr ref = makeRef(0x0303);
    ASSERT_TRUE(handshake(ref.get(), server.port())) << describe(ref.get()) << " " << server.errors();
    std::string page = getStatusPage(ref.get());
    EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page.substr(0, 200);
}

// One handshake of the matrix: server options, client versions and settings, what must be negotiated.
struct HandshakeCase {
    std::string name;
    std::vector<std::string> serverArgs;
    // This is also the version that must be negotiated, so it has to match what the server options
    // allow. A row for a server started with -tls1_1 needs 0x0302, for example.
    int32_t highest;
    int32_t lowest;
    int32_t group;     // 'crvd' index, -2 = leave the default
    std::string suite; // expected 'ciph' name
};

// Runs the cases in parallel (a few at a time); each gets its own server.
void runCases(const std::vector<HandshakeCase>& cases) {
    // Bounds how many servers and client threads exist at once. Twenty cases run as batches of 6,
    // 6, 6 and 2.
    const size_t batch = 6;
    for (size_t first = 0; first < cases.size(); first += batch) {
        std::vector<std::future<std::string>> results;
        for (size_t i = first; i < cases.size() && i < first + batch; ++i) {
            // launch::async forces a thread of its own, where the default policy could put the
            // work off until get(). The element is captured by reference instead of the index,
            // which changes as the loop goes on, and the vector outlives the threads because each
            // batch is collected before the next one starts.
            results.push_back(std::async(std::launch::async, [&c = cases[i]]() -> std::string {
                std::vector<std::string> args = serverCerts();
                // Appended after the certificates so that a case can override them, as the P-384
                // signature case does.
                args.insert(args.end(), c.serverArgs.begin(), c.serverArgs.end());
                args.push_back("-www");
                OpenSslServer server(args, TestPki::instance().dir());
                if (server.port() <= 0) {
                    return "server did not start: " + server.errors();
                }
                RefPtr ref = makeRef(c.highest, c.lowest);
                // -2 is the marker for no setting because -1 is itself a value that a case passes
                // to 'crvd'.
                if (c.group != -2) {
                    QuenbyControl(ref.get(), 'crvd', c.group, 0, nullptr);
                }
                if (!handshake(ref.get(), server.port())) {
                    return "handshake: " + describe(ref.get()) + " " + server.errors();
                }
                char suite[64] = {};
                QuenbyStatus(ref.get(), 'ciph', suite, sizeof(suite));
                if (c.suite != suite) {
                    return "suite " + std::string(suite);
                }
                if (QuenbyStatus(ref.get(), 'vers', nullptr, 0) != c.highest) {
                    return "version " + std::to_string(QuenbyStatus(ref.get(), 'vers', nullptr, 0));
                }
                // A completed handshake alone does not show that the traffic keys agree. The
                // request and the page carry application data in both directions under the
                // negotiated suite.
                std::string page = getStatusPage(ref.get());
                if (page.find("HTTP/1.0 200 ok") == std::string::npos) {
                    return "page: " + page.substr(0, 100) + " " + describe(ref.get());
                }
                return "";
            }));
        }
        // get() blocks until its case is done, so this loop is also the barrier between batches.
        // Results keep the order of the cases: entry 1 of the second batch belongs to cases[6 +
        // 1].
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].get(), "") << cases[first + i].name;
        }
    }
}

// At security level 0 OpenSSL still permits TLS 1.0 and 1.1 and SHA-1 signatures, which higher
// levels can refuse. The value is a complete -cipher argument, the default list followed by the
// level.
const std::string kLegacy = "DEFAULT:@SECLEVEL=0";

TEST(QuenbyInterop, Tls13SuitesGroupsAndSignatures) {
    TestPki& pki = TestPki::instance();
    // The group cases pair one server group with the client's index for it: 1 is P-384, 2 is
    // X25519 and 3 is X448. The retry cases deliberately mismatch, with index 0 against a server
    // that takes only X25519, so the first hello has no usable key share and the server must ask
    // again. The P-384 signature case brings its own leaf because TLS 1.3 ties
    // ecdsa_secp384r1_sha384 to a key on that curve.
    std::vector<HandshakeCase> cases = {
        {"aes128", {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, 0x0304, 0x0301, -2, "TLS_AES_128_GCM_SHA256"},
        {"aes256", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, 0x0304, 0x0301, -2, "TLS_AES_256_GCM_SHA384"},
        {"chacha",
         {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
         0x0304,
         0x0301,
         -2,
         "TLS_CHACHA20_POLY1305_SHA256"},
        {"p384",
         {"-groups", "P-384", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
         0x0304,
         0x0304,
         1,
         "TLS_AES_256_GCM_SHA384"},
        {"x25519",
         {"-groups", "X25519", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
         0x0304,
         0x0304,
         2,
         "TLS_AES_128_GCM_SHA256"},
        {"x448",
         {"-groups", "X448", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
         0x0304,
         0x0304,
         3,
         "TLS_CHACHA20_POLY1305_SHA256"},
        {"retry x25519", {"-groups", "X25519"}, 0x0304, 0x0301, 0, "TLS_AES_128_GCM_SHA256"},
        {"retry x448 from none", {"-groups", "X448"}, 0x0304, 0x0301, -1, "TLS_AES_128_GCM_SHA256"},
        {"rsa pss sha256", {"-sigalgs", "rsa_pss_rsae_sha256"}, 0x0304, 0x0301, -2, "TLS_AES_128_GCM_SHA256"},
        {"rsa pss sha384", {"-sigalgs", "rsa_pss_rsae_sha384"}, 0x0304, 0x0301, -2, "TLS_AES_128_GCM_SHA256"},
        {"rsa pss sha512", {"-sigalgs", "rsa_pss_rsae_sha512"}, 0x0304, 0x0301, -2, "TLS_AES_128_GCM_SHA256"},
        {"ecdsa p256", {"-sigalgs", "ecdsa_secp256r1_sha256"}, 0x0304, 0x0301, -2, "TLS_AES_128_GCM_SHA256"},
        {"ecdsa p384",
         {"-sigalgs", "ecdsa_secp384r1_sha384", "-dcert", pki.file("ec384leaf.pem"), "-dkey",
          pki.file("ec384leaf.key")},
         0x0304,
         0x0301,
         -2,
         "TLS_AES_128_GCM_SHA256"},
    };
    runCases(cases);
}

TEST(QuenbyInterop, Tls12EverySuite) {
    struct Row {
        // OpenSSL's own name for the suite, used for the server's -cipher option. The client
        // reports the standard TLS_ name, so a row needs both.
        const char* openssl;
        const char* name;
    };
    const Row rows[] = {
        {"ECDHE-ECDSA-AES128-GCM-SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
        {"ECDHE-RSA-AES128-GCM-SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"ECDHE-RSA-AES256-GCM-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
        {"ECDHE-RSA-CHACHA20-POLY1305", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
        {"AES128-GCM-SHA256", "TLS_RSA_WITH_AES_128_GCM_SHA256"},
        {"AES256-GCM-SHA384", "TLS_RSA_WITH_AES_256_GCM_SHA384"},
        {"ECDHE-ECDSA-AES128-SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
        {"ECDHE-ECDSA-AES256-SHA384", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
        {"ECDHE-RSA-AES128-SHA256", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
        {"ECDHE-RSA-AES256-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
        {"AES128-SHA256", "TLS_RSA_WITH_AES_128_CBC_SHA256"},
        {"AES256-SHA256", "TLS_RSA_WITH_AES_256_CBC_SHA256"},
        {"ECDHE-ECDSA-AES128-SHA", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
        {"ECDHE-ECDSA-AES256-SHA", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
        {"ECDHE-RSA-AES128-SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        {"ECDHE-RSA-AES256-SHA", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
        {"AES128-SHA", "TLS_RSA_WITH_AES_128_CBC_SHA"},
        {"AES256-SHA", "TLS_RSA_WITH_AES_256_CBC_SHA"},
    };
    std::vector<HandshakeCase> cases;
    for (const Row& row : rows) {
        // The server is limited to a single cipher, so the handshake succeeds only if the client
        // offers exactly that suite. The ECDSA rows make the server use its EC leaf and the RSA
        // rows its RSA leaf.
        cases.push_back({row.openssl, {"-tls1_2", "-cipher", row.openssl}, 0x0303, 0x0301, -2, row.name});
    }
    runCases(cases);
}

TEST(QuenbyInterop, Tls12GroupsAndSignatures) {
    const std::string ecdheRsa = "ECDHE-RSA-AES128-GCM-SHA256";
    const std::string ecdheEcdsa = "ECDHE-ECDSA-AES128-GCM-SHA256";
    const std::string rsaName = "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    const std::string ecName = "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    // The client's group setting stays at its default and the server's -groups option does the
    // choosing, since a TLS 1.2 server names the curve in its key exchange message and needs no
    // retry. An ECDSA scheme in TLS 1.2 does not fix the curve, so one EC leaf serves all the
    // hashes. The SHA-1 cases lower the security level so that the server will sign with it.
    std::vector<HandshakeCase> cases = {
        {"p256", {"-tls1_2", "-cipher", ecdheRsa, "-groups", "P-256"}, 0x0303, 0x0301, -2, rsaName},
        {"p384", {"-tls1_2", "-cipher", ecdheRsa, "-groups", "P-384"}, 0x0303, 0x0301, -2, rsaName},
        {"x25519", {"-tls1_2", "-cipher", ecdheRsa, "-groups", "X25519"}, 0x0303, 0x0301, -2, rsaName},
        {"x448", {"-tls1_2", "-cipher", ecdheRsa, "-groups", "X448"}, 0x0303, 0x0301, -2, rsaName},
        {"rsa pkcs1 sha256",
         {"-tls1_2", "-cipher", ecdheRsa, "-sigalgs", "RSA+SHA256"},
         0x0303,
         0x0301,
         -2,
         rsaName},
        {"rsa pkcs1 sha384",
         {"-tls1_2", "-cipher", ecdheRsa, "-sigalgs", "RSA+SHA384"},
         0x0303,
         0x0301,
         -2,
         rsaName},
        {"rsa pkcs1 sha512",
         {"-tls1_2", "-cipher", ecdheRsa, "-sigalgs", "RSA+SHA512"},
         0x0303,
         0x0301,
         -2,
         rsaName},
        {"rsa pkcs1 sha1",
         {"-tls1_2", "-cipher", ecdheRsa + ":@SECLEVEL=0", "-sigalgs", "RSA+SHA1"},
         0x0303,
         0x0301,
         -2,
         rsaName},
        {"rsa pss sha256",
         {"-tls1_2", "-cipher", ecdheRsa, "-sigalgs", "rsa_pss_rsae_sha256"},
         0x0303,
         0x0301,
         -2,
         rsaName},
        {"rsa pss sha384",
         {"-tls1_2", "-cipher", ecdheRsa, "-sigalgs", "rsa_pss_rsae_sha384"},
         0x0303,
         0x0301,
         -2,
         rsaName},
        {"rsa pss sha512",
         {"-tls1_2", "-cipher", ecdheRsa, "-sigalgs", "rsa_pss_rsae_sha512"},
         0x0303,
         0x0301,
         -2,
         rsaName},
        {"ecdsa sha256",
         {"-tls1_2", "-cipher", ecdheEcdsa, "-sigalgs", "ECDSA+SHA256"},
         0x0303,
         0x0301,
         -2,
         ecName},
        {"ecdsa sha384",
         {"-tls1_2", "-cipher", ecdheEcdsa, "-sigalgs", "ECDSA+SHA384"},
         0x0303,
         0x0301,
         -2,
         ecName},
        {"ecdsa sha512",
         {"-tls1_2", "-cipher", ecdheEcdsa, "-sigalgs", "ECDSA+SHA512"},
         0x0303,
         0x0301,
         -2,
         ecName},
        {"ecdsa sha1",
         {"-tls1_2", "-cipher", ecdheEcdsa + ":@SECLEVEL=0", "-sigalgs", "ECDSA+SHA1"},
         0x0303,
         0x0301,
         -2,
         ecName},
    };
    runCases(cases);
}

TEST(QuenbyInterop, Tls11AndTls10) {
    struct Row {
        const char* openssl;
        const char* name;
    };
    // Only CBC suites with a SHA-1 MAC appear here, because the GCM, ChaCha20 and SHA-256 or
    // SHA-384 suites are defined for TLS 1.2 and cannot be negotiated below it.
    const Row rows[] = {
        {"ECDHE-ECDSA-AES128-SHA", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
        {"ECDHE-ECDSA-AES256-SHA", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
        {"ECDHE-RSA-AES128-SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        {"ECDHE-RSA-AES256-SHA", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
        {"AES128-SHA", "TLS_RSA_WITH_AES_128_CBC_SHA"},
        {"AES256-SHA", "TLS_RSA_WITH_AES_256_CBC_SHA"},
    };
    std::vector<HandshakeCase> cases;
    for (const Row& row : rows) {
        // Each cipher is run once per version, so the six rows become twelve cases, or two full
        // batches. The client's ceiling equals the server's version because runCases expects that
        // value back.
        cases.push_back({std::string("1.1 ") + row.openssl,
                         {"-tls1_1", "-cipher", std::string(row.openssl) + ":@SECLEVEL=0"},
                         0x0302,
                         0x0301,
                         -2,
                         row.name});
        cases.push_back({std::string("1.0 ") + row.openssl,
                         {"-tls1", "-cipher", std::string(row.openssl) + ":@SECLEVEL=0"},
                         0x0301,
                         0x0301,
                         -2,
                         row.name});
    }
    runCases(cases);
}

// A server that offers nothing newer than TLS 1.1 or 1.0 is refused unless the caller lowers the minimum;
// a TLS 1.3 server is reached without any setting.
TEST(QuenbyInterop, DefaultsRefuseTls11AndTls10AndReachTls13) {
    struct Row {
        const char* name;
        std::vector<std::string> serverArgs;
        int32_t lowest;  // 0: the defaults
        int32_t version; // 0: refused (the server answers the offer with a protocol_version alert)
    };
    const Row rows[] = {
        {"1.1 by default", {"-tls1_1", "-cipher", kLegacy}, 0, 0},
        {"1.0 by default", {"-tls1", "-cipher", kLegacy}, 0, 0},
        {"1.1 when asked", {"-tls1_1", "-cipher", kLegacy}, 0x0301, 0x0302},
        {"1.0 when asked", {"-tls1", "-cipher", kLegacy}, 0x0301, 0x0301},
        {"1.3 only", {"-tls1_3"}, 0, 0x0304},
        {"1.2 only", {"-tls1_2"}, 0, 0x0303},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = serverCerts();
        args.insert(args.end(), row.serverArgs.begin(), row.serverArgs.end());
        args.push_back("-www");
        OpenSslServer server(args, TestPki::instance().dir());
        ASSERT_GT(server.port(), 0) << server.errors();
        // Created directly and not through makeRef, which sets both version limits and would hide
        // the defaults under test.
        RefPtr ref(QuenbyCreate());
        if (row.lowest != 0) {
            QuenbyControl(ref.get(), 'vmin', row.lowest, 0, nullptr);
        }
        bool secure = handshake(ref.get(), server.port());
        // A row with version 0 passes only if the handshake fails. The check below then makes sure
        // that it failed as a handshake error and not for some other reason, such as an untrusted
        // certificate.
        EXPECT_EQ(secure, row.version != 0) << row.name << ": " << describe(ref.get());
        if (row.version == 0) {
            EXPECT_EQ(QuenbyStatus(ref.get(), 'fail', nullptr, 0), QUENBY_ERR_HANDSHAKE) << row.name;
        } else {
            EXPECT_EQ(QuenbyStatus(ref.get(), 'vers', nullptr, 0), row.version) << row.name;
        }
    }
}

// A full handshake, one page, then a second connection to the same server: resumed or not.
TEST(QuenbyInterop, ResumptionBySessionIdAndTicket) {
    struct Row {
        const char* name;
        std::vector<std::string> serverArgs;
        int32_t highest;
        bool resume;
    };
    // -no_ticket leaves session ids as the only way to resume in TLS 1.2, while TLS 1.3 resumes
    // through tickets. Each kind also has a row with resumption turned off, to show that the
    // setting is what makes the difference.
    const Row rows[] = {
        {"tls12 session id", {"-tls1_2", "-no_ticket"}, 0x0303, true},
        {"tls12 resumption off", {"-tls1_2", "-no_ticket"}, 0x0303, false},
        {"tls13 ticket", {}, 0x0304, true},
        {"tls13 resumption off", {}, 0x0304, false},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = serverCerts();
        args.insert(args.end(), row.serverArgs.begin(), row.serverArgs.end());
        args.push_back("-www");
        OpenSslServer server(args, TestPki::instance().dir());
        ASSERT_GT(server.port(), 0) << server.errors();
        RefPtr ref = makeRef(row.highest);
        // As a control, 'resu' allows or forbids resumption. As a status, the same code tells
        // whether the current connection was resumed, which the first one must never be.
        QuenbyControl(ref.get(), 'resu', row.resume ? 1 : 0, 0, nullptr);
        ASSERT_TRUE(handshake(ref.get(), server.port())) << row.name << " " << describe(ref.get());
        EXPECT_EQ(QuenbyStatus(ref.get(), 'resu', nullptr, 0), 0) << row.name;
        // Reading the page before disconnecting matters for TLS 1.3: the server sends its tickets
        // after the handshake, so the client receives them only by reading on.
        EXPECT_NE(getStatusPage(ref.get()).find("200 ok"), std::string::npos) << row.name;
        QuenbyDisconnect(ref.get());
        // The same ref connects again to the same server, since both the client's and the server's
        // memory of the session are needed to resume.
        ASSERT_TRUE(handshake(ref.get(), server.port())) << row.name << " " << describe(ref.get());
        EXPECT_EQ(QuenbyStatus(ref.get(), 'resu', nullptr, 0), row.resume ? 1 : 0) << row.name;
        std::string page = getStatusPage(ref.get());
        EXPECT_NE(page.find("200 ok"), std::string::npos) << row.name;
        // The status page says whether the server reused a session, so resumption is confirmed
        // from both ends and not only by the client's own report.
        if (row.resume) {
            EXPECT_NE(page.find("Reused, "), std::string::npos) << row.name;
        }
        QuenbyDisconnect(ref.get());
    }
}

// The server asks for a certificate and refuses the handshake without one (-Verify 1).
TEST(QuenbyInterop, ClientCertificate) {
    TestPki& pki = TestPki::instance();
    struct Row {
        const char* name;
        const char* cert;
        const char* key;
        int32_t highest;
        std::vector<std::string> serverArgs;
    };
    // The RSA keys are in PKCS#1 form and the EC keys in SEC1 form, so both encodings get read.
    // The row with -client_sigalgs RSA+SHA384 makes the client sign with PKCS#1 v1.5 padding
    // instead of PSS, and the TLS 1.0 and 1.1 rows cover the signatures from before schemes were
    // negotiated.
    const Row rows[] = {
        {"tls13 rsa", "clientrsa.pem", "clientrsa.pkcs1.pem", 0x0304, {}},
        {"tls13 ec", "clientec.pem", "clientec.sec1.pem", 0x0304, {}},
        {"tls12 rsa", "clientrsa.pem", "clientrsa.pkcs1.pem", 0x0303, {"-tls1_2"}},
        {"tls12 ec", "clientec.pem", "clientec.sec1.pem", 0x0303, {"-tls1_2"}},
        {"tls12 rsa pkcs1",
         "clientrsa.pem",
         "clientrsa.pkcs1.pem",
         0x0303,
         {"-tls1_2", "-client_sigalgs", "RSA+SHA384"}},
        {"tls11 rsa", "clientrsa.pem", "clientrsa.pkcs1.pem", 0x0302, {"-tls1_1", "-cipher", kLegacy}},
        {"tls10 ec", "clientec.pem", "clientec.sec1.pem", 0x0301, {"-tls1", "-cipher", kLegacy}},
    };
    std::vector<std::future<std::string>> results;
    for (const Row& row : rows) {
        // Capturing row by reference is sound because it names an element of the array. The array
        // is declared before the futures and so outlives them, even if the test is left early.
        results.push_back(std::async(std::launch::async, [&pki, &row]() -> std::string {
            std::vector<std::string> args = serverCerts();
            args.insert(args.end(), row.serverArgs.begin(), row.serverArgs.end());
            for (const std::string& extra : {std::string("-Verify"), std::string("1"), std::string("-CAfile"),
                                             pki.file("clientca.pem"), std::string("-www")}) {
                args.push_back(extra);
            }
            OpenSslServer server(args, pki.dir());
            if (server.port() <= 0) {
                return "server: " + server.errors();
            }
            RefPtr ref = makeRef(row.highest);
            std::string cert = readFile(pki.file(row.cert));
            std::string key = readFile(pki.file(row.key));
            // Both controls take the PEM length as the first number and the text as the pointer,
            // and return 0 on success. They must come before the handshake, in which the server
            // asks for the certificate.
            if (QuenbyControl(ref.get(), 'scrt', (int32_t)cert.size(), 0, cert.data()) != 0 ||
                QuenbyControl(ref.get(), 'skey', (int32_t)key.size(), 0, key.data()) != 0) {
                return "client certificate not taken";
            }
            if (!handshake(ref.get(), server.port())) {
                return "handshake: " + describe(ref.get()) + " " + server.errors();
            }
            // In TLS 1.3 the client finishes its handshake before the server has checked the
            // client's certificate. Only the page shows that the certificate and its signature
            // were accepted.
            std::string page = getStatusPage(ref.get());
            if (page.find("200 ok") == std::string::npos) {
                return "page: " + describe(ref.get()) + " " + server.errors();
            }
            return "";
        }));
    }
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].get(), "") << rows[i].name;
    }
}

// 16 MiB from the server (a file served by -WWW) and 16 MiB to it (written out by the server), bytes
// compared.
TEST(QuenbyInterop, SixteenMebibytesBothWays) {
    TestPki& pki = TestPki::instance();
    const std::string big = readFile(pki.file("big.bin"));
    // 16u << 20 is 16,777,216 bytes. A short or unreadable file would otherwise make the
    // comparisons below pass on less data.
    ASSERT_EQ(big.size(), 16u << 20);
    struct Row {
        const char* name;
        int32_t highest;
        std::vector<std::string> serverArgs;
    };
    const Row rows[] = {
        {"tls13 aes-gcm", 0x0304, {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}},
        {"tls13 chacha20", 0x0304, {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}},
        {"tls12 aes-cbc", 0x0303, {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"}},
    };
    std::vector<std::future<std::string>> results;
    for (const Row& row : rows) {
        results.push_back(std::async(std::launch::async, [&pki, &row, &big]() -> std::string {
            std::vector<std::string> args = serverCerts();
            args.insert(args.end(), row.serverArgs.begin(), row.serverArgs.end());
            // The copy gets -WWW, which serves files, while args stays without it for the second
            // server, which then prints whatever it receives.
            std::vector<std::string> download = args;
            download.push_back("-WWW");
            OpenSslServer files(download, pki.dir());
            RefPtr ref = makeRef(row.highest);
            if (files.port() <= 0 || !handshake(ref.get(), files.port())) {
                return "download handshake: " + describe(ref.get());
            }
            const char request[] = "GET /big.bin HTTP/1.0\r\n\r\n";
            if (!sendAll(ref.get(), request, sizeof(request) - 1)) {
                return "request not sent";
            }
            std::string answer = recvAll(ref.get());
            size_t body = answer.find("\r\n\r\n");
            // The body starts 4 bytes after the position of the blank line. With that position at
            // 45, the answer must be 45 + 4 + 16,777,216 bytes long. The npos test has to come
            // first because the subtraction would wrap around.
            if (body == std::string::npos || answer.size() - body - 4 != big.size() ||
                answer.compare(body + 4, big.size(), big) != 0) {
                return "download differs: " + std::to_string(answer.size()) + " " + describe(ref.get());
            }
            // Ends the download connection so that the same ref can be used for the upload to
            // another server.
            QuenbyDisconnect(ref.get());

            OpenSslServer sink(args, pki.dir());
            if (sink.port() <= 0 || !handshake(ref.get(), sink.port())) {
                return "upload handshake: " + describe(ref.get());
            }
            if (!sendAll(ref.get(), big.data(), big.size())) {
                return "upload not sent: " + describe(ref.get());
            }
            // the server writes what it received after its own status lines
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            std::string written;
            size_t at = std::string::npos;
            while (std::chrono::steady_clock::now() < deadline) {
                written = sink.output();
                // The first 64 bytes of the file serve as a marker for where the upload starts in
                // the server's output. Until the whole size has arrived behind it, the loop polls
                // again.
                at = written.find(big.substr(0, 64));
                if (at != std::string::npos && written.size() - at >= big.size()) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // compare throws if its position lies past the end, so npos is excluded first. If the
            // deadline passed with part of the data, the shorter remainder compares unequal and is
            // reported as a difference.
            if (at == std::string::npos || written.compare(at, big.size(), big) != 0) {
                return "upload differs";
            }
            return "";
        }));
    }
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].get(), "") << rows[i].name;
    }
}

// Application data in records: 16,000 bytes at most per send, a record read in pieces with a terminating
// zero, and a HelloRequest answered with no_renegotiation while the connection stays up.
TEST(QuenbyInterop, ApplicationDataRecordsAndHelloRequest) {
    std::vector<std::string> args = serverCerts();
    args.push_back("-tls1_2");
    // -msg makes the server log the protocol messages it sees, and the alert is looked up in that
    // log at the end. Without -www, the server also sends its standard input to the client.
    args.push_back("-msg");
    OpenSslServer server(args, TestPki::instance().dir());
    ASSERT_GT(server.port(), 0) << server.errors();
    RefPtr ref = makeRef(0x0303);
    ASSERT_TRUE(handshake(ref.get(), server.port())) << describe(ref.get());
    std::string payload(20000, 'x');
    // One send takes 16,000 of the 20,000 bytes and reports that count; the other 4,000 are left
    // to the caller.
    EXPECT_EQ(QuenbySend(ref.get(), payload.data(), (int32_t)payload.size()), 16000);

    server.input("0123456789abcdefghijklmn\n"); // 25 bytes, one record
    char buffer[16];
    std::vector<int32_t> pieces;
    drive(ref.get(), [&] {
        // The fill is non-zero so that a zero found behind the data must have been written by the
        // receive call and cannot be left over.
        memset(buffer, 0x7f, sizeof(buffer));
        // Asking for 10 bytes at a time splits the 25-byte record into 10, 10 and 5. The buffer is
        // larger than the request, which leaves room for the terminating zero. The loop stops
        // right after the third piece, so the buffer still holds "klmn" and the newline.
        int32_t n = QuenbyRecv(ref.get(), buffer, 10);
        if (n > 0) {
            pieces.push_back(n);
        }
        return pieces.size() == 3;
    });
    EXPECT_EQ(pieces, (std::vector<int32_t>{10, 10, 5}));
    EXPECT_EQ(std::string(buffer, 5), "klmn\n");
    EXPECT_EQ(buffer[5], '\0');

    // the answer to the HelloRequest reaches the server (which may then end the connection itself)
    server.input("r\n");
    // The client handles the HelloRequest only while it is being driven and read, so receiving
    // goes on until the server has logged the alert.
    EXPECT_TRUE(drive(ref.get(), [&] {
        char sink[64];
        (void)QuenbyRecv(ref.get(), sink, sizeof(sink));
        return server.output().find("warning no_renegotiation") != std::string::npos;
    })) << server.output().substr(0, 2000);
}

// A forwarder between client and server that can flip one byte of the server's next record body.
class CorruptingProxy {
public:
    explicit CorruptingProxy(int serverPort) : mServerPort(serverPort) {
        mListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        // The port is left at zero, so the system picks a free one, which getsockname reads back.
        // Tests running side by side therefore cannot collide on a port.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mListen, (sockaddr*)&addr, sizeof(addr));
        socklen_t size = sizeof(addr);
        getsockname(mListen, (sockaddr*)&addr, &size);
        mPort = ntohs(addr.sin_port);
        listen(mListen, 1);
        // Started last, since run() uses the listening socket and the flags, which are all set by
        // now. The socket is already listening, so a client that connects before the thread runs
        // waits in the backlog.
        mThread = std::thread([this] { run(); });
    }
    ~CorruptingProxy() {
        // The order matters: the thread sees the flag within one 10 ms poll, and the listening
        // socket may be closed only after the join because the thread could still be polling it.
        mStop = true;
        mThread.join();
        close(mListen);
    }
    int port() const { return mPort; }
    // Arms a single corruption. The flag is atomic because the test's thread sets it while the
    // proxy's thread reads and clears it.
    void corruptNext() { mCorrupt = true; }

private:
    void run() {
        int client = -1, server = -1;
        // The limit keeps a forgotten proxy from running forever: 6,000 idle rounds of 10 ms are
        // about 60 seconds, and rounds with traffic use up the count faster.
        for (int rounds = 0; rounds < 6000 && !mStop; ++rounds) {
            // Only one connection is served. Until it arrives the listener alone is polled, and
            // the server side is connected only once there is a client.
            if (client < 0) {
                pollfd entry = {mListen, POLLIN, 0};
                if (poll(&entry, 1, 10) > 0) {
                    client = accept(mListen, nullptr, nullptr);
                    server = socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in addr = {};
                    addr.sin_family = AF_INET;
                    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    addr.sin_port = htons((uint16_t)mServerPort);
                    connect(server, (sockaddr*)&addr, sizeof(addr));
                }
                continue;
            }
            // Index 0 is the client and index 1 the server, so entries[1 - i] is the opposite end
            // when forwarding.
            pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(entries, 2, 10) <= 0) {
                continue;
            }
            char buffer[65536];
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                // Any event counts, including hang-up and error, because recv then returns 0 or -1
                // and the loop learns that the side is gone.
                if (entries[i].revents == 0) {
                    continue;
                }
                ssize_t n = recv(entries[i].fd, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                // Only data from the server is damaged, and short reads are passed over, so a
                // 5-byte record header arriving alone stays intact and the flag remains armed for
                // a later read.
                if (i == 1 && mCorrupt && n > 8) {
                    buffer[n - 1] ^= 0x01; // the last byte of a record body (tag or MAC)
                    mCorrupt = false;
                }
                (void)!send(entries[1 - i].fd, buffer, (size_t)n, MSG_NOSIGNAL);
            }
            // When either side closes, both connections are dropped, so the client sees the end of
            // the server's connection and the other way round.
            if (closed) {
                break;
            }
        }
        // Both sockets are opened in the same step, so a valid client descriptor means that there
        // is a server descriptor to close too.
        if (client >= 0) {
            close(client);
            close(server);
        }
    }
    int mServerPort;
    int mListen = -1;
    int mPort = 0;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mCorrupt{false};
};

TEST(QuenbyInterop, BadRecordMacEndsTheConnectionWithAnAlert) {
    for (int32_t highest : {0x0303, 0x0304}) {
        std::vector<std::string> args = serverCerts();
        args.push_back("-www");
        // The TLS 1.2 round uses a CBC suite, where a separate MAC protects the record, while the
        // TLS 1.3 round checks the tag of an AEAD cipher.
        if (highest == 0x0303) {
            args.push_back("-cipher");
            args.push_back("ECDHE-RSA-AES128-SHA256");
            args.push_back("-tls1_2");
        }
        OpenSslServer server(args, TestPki::instance().dir());
        ASSERT_GT(server.port(), 0) << server.errors();
        CorruptingProxy proxy(server.port());
        RefPtr ref = makeRef(highest);
        ASSERT_TRUE(handshake(ref.get(), proxy.port())) << describe(ref.get());
        // let the TLS 1.3 tickets pass before the damage
        char sink[64];
        // The server has nothing to say yet apart from tickets, so the condition is not expected
        // to come true and the result of drive is ignored.
        drive(
            ref.get(), [&] { return QuenbyRecv(ref.get(), sink, sizeof(sink)) != 0; }, 300);
        // Armed before the request goes out, so the damage falls on what the server sends next and
        // not on the client's request.
        proxy.corruptNext();
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_TRUE(sendAll(ref.get(), request, sizeof(request) - 1));
        // The page itself is not examined. The call is there to keep the connection running until
        // the damaged record has been read and rejected.
        std::string page = recvAll(ref.get(), SIZE_MAX, 20000);
        EXPECT_EQ(QuenbyStatus(ref.get(), 'fail', nullptr, 0), QUENBY_ERR_SECURE) << highest;
        QuenbyAlertInfoT alert = {};
        EXPECT_EQ(QuenbyStatus(ref.get(), 'alrt', &alert, (int32_t)sizeof(alert)), 2) << highest;
        EXPECT_EQ(alert.description, QUENBY_ALERT_BAD_RECORD_MAC) << highest;
        // The failure is permanent: another read reports an error again and does not return 0 as
        // if data might still come.
        EXPECT_EQ(QuenbyRecv(ref.get(), sink, sizeof(sink)), -1);
    }
}

// A leaf whose root is not in the CA list: untrusted without a fetch, failed when the fetch fails, and
// accepted once the fetch has delivered the root.
TEST(QuenbyInterop, MissingCaIsFetched) {
    TestPki& pki = TestPki::instance();
    gFetchCertificate = readFile(pki.file("fetchca.pem"));
    struct Row {
        const char* name;
        FetchMode mode;
        int32_t code;
    };
    // The first two rows need the root to be absent from the CA list, so the row that delivers it
    // has to stay last.
    const Row rows[] = {{"no fetch", kFetchRefused, QUENBY_ERR_UNTRUSTED},
                        {"fetch fails", kFetchFails, QUENBY_ERR_CA_FETCH},
                        {"fetch delivers", kFetchDelivers, 0}};
    for (const Row& row : rows) {
        // Uses a leaf of its own instead of serverCerts, whose roots are the ones ensureRoots puts
        // into the CA list.
        OpenSslServer server({"-cert", pki.file("fetchleaf.pem"), "-key", pki.file("fetchleaf.key"), "-www"},
                             pki.dir());
        ASSERT_GT(server.port(), 0) << server.errors();
        // Mode and counter are set before the handshake because the fetch takes place in the
        // middle of it.
        gFetchMode = row.mode;
        gFetchRequests = 0;
        RefPtr ref = makeRef(0x0304);
        bool secure = handshake(ref.get(), server.port(), 20000);
        EXPECT_EQ(QuenbyStatus(ref.get(), 'fail', nullptr, 0), row.code)
            << row.name << " " << describe(ref.get());
        EXPECT_EQ(secure, row.code == 0) << row.name;
        // A refused fetch must not be counted as a request at all, and in the other two rows
        // exactly one is made, so a failed fetch is not repeated.
        EXPECT_EQ(gFetchRequests.load(), row.mode == kFetchRefused ? 0 : 1) << row.name;
        QuenbyCertInfoT info = {};
        QuenbyStatus(ref.get(), 'cert', &info, (int32_t)sizeof(info));
        // The name of the wanted root must be available in all three rows, also when the
        // connection was refused, so that a caller can tell which CA was missing.
        EXPECT_STREQ(info.ident.common, "Quenby Fetched Root") << row.name;
        if (secure) {
            EXPECT_NE(getStatusPage(ref.get()).find("200 ok"), std::string::npos);
        }
    }
    // The fetch mode is global, so it goes back to refusing before other tests of the process run.
    gFetchMode = kFetchRefused;
}

} // namespace
