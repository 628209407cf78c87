// CA-certificate fetch end to end: a TLS server sends its leaf without the intermediate; only the CA
// service stand-in has the intermediate, which is installed because it chains to a trusted root.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/certfetch/frettlecert.h"
#include "netsdk/http/tallis.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/socket/socket.h"
#include "netsdk/tls/quenby.h"
#include "support/PeerProcess.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

// Brings up the socket layer before TLS and takes both down in reverse, once around the whole test
// run and not for each test.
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
// The constant exists for its initializer, which registers the environment before main runs the
// tests. The test framework takes ownership, so nothing here deletes it.
const ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new SdkEnvironment);

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// in the test that reads it.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A Python program that prints its port and ends when its standard input closes.
class PyPeer : public vyx::test::PeerProcess {
public:
    explicit PyPeer(std::vector<std::string> args) : PeerProcess(python(std::move(args))) {}
};

// Lets a unique_ptr own the client, so that the early returns of fetchOverTls release it too.
struct TallisDeleter {
    void operator()(TallisRefT* ref) const { TallisDestroy(ref); }
};

// Root -> intermediate -> leaf "localhost"; the list file holds the intermediate as the service sends it.
class ChainPki {
public:
    // Builds the whole set of keys and certificates in one shell run. mid.pem is the genuine
    // intermediate, signed by the root. self.xml carries a certificate with the same name and key
    // that is signed by itself, and fake.pem has the same name but another key. list.xml offers
    // the genuine intermediate once, many.xml twenty times.
    ChainPki() {
        std::string script =
            "set -e; cd '" + mDir.path() +
            "';"
            "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > ca.ext;"
            "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > leaf.ext;"
            "for k in root mid leaf; do openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "
            "$k.key "
            "2>/dev/null; done;"
            "openssl req -x509 -new -key root.key -out root.pem -subj '/C=US/O=Vey Test/CN=Frettle Test "
            "Root' -days 2 "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
            "2>/dev/null;"
            "openssl req -new -key mid.key -out mid.csr -subj '/C=US/O=Vey Test/CN=Frettle Test "
            "Intermediate' "
            "2>/dev/null;"
            "openssl x509 -req -in mid.csr -CA root.pem -CAkey root.key -CAcreateserial -out mid.pem -days 2 "
            "-extfile ca.ext 2>/dev/null;"
            "openssl req -new -key leaf.key -out leaf.csr -subj '/CN=localhost' 2>/dev/null;"
            "openssl x509 -req -in leaf.csr -CA mid.pem -CAkey mid.key -CAcreateserial -out leaf.pem -days 1 "
            "-extfile leaf.ext 2>/dev/null;"
            "base64 -w0 mid.pem > mid.b64;"
            "{ printf '<cacertificate><certificatelist><certificatelist enc=\"base64\">'; cat mid.b64;"
            " printf "
            "'</certificatelist><certificatelist></certificatelist></certificatelist></cacertificate>'; } "
            "> list.xml;"
            "printf '<cacertificate><certificatelist><certificatelist enc=\"base64\">' > self.xml;"
            "openssl req -x509 -new -key mid.key -subj '/C=US/O=Vey Test/CN=Frettle Test Intermediate' -days "
            "2 "
            "2>/dev/null | base64 -w0 >> self.xml;"
            "printf '</certificatelist></certificatelist></cacertificate>' >> self.xml;"
            // A leaf forged under an impostor of the intermediate, sent with the genuine intermediate.
            "for k in fake forged; do openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "
            "$k.key 2>/dev/null; done;"
            "openssl req -x509 -new -key fake.key -out fake.pem -subj '/C=US/O=Vey Test/CN=Frettle Test "
            "Intermediate' -days 2 -addext basicConstraints=critical,CA:TRUE 2>/dev/null;"
            "openssl req -new -key forged.key -out forged.csr -subj '/CN=localhost' 2>/dev/null;"
            "openssl x509 -req -in forged.csr -CA fake.pem -CAkey fake.key -CAcreateserial -out forged.pem "
            "-days 1 -extfile leaf.ext 2>/dev/null;"
            "cat forged.pem mid.pem > forgedchain.pem;"
            "{ printf '<cacertificate><certificatelist>';"
            " for i in $(seq 20); do printf '<certificatelist enc=\"base64\">'; cat mid.b64;"
            " printf '</certificatelist>'; done; printf '</certificatelist></cacertificate>'; } > many.xml";
        // The script runs under "set -e", so a failing step normally ends it with a non-zero
        // status. The fixture checks ok() before it reads a file from here.
        mOk = std::system(script.c_str()) == 0;
    }
    bool ok() const { return mOk; }
    std::string file(const std::string& name) const { return mDir.file(name); }

private:
    vyx::test::TempDir mDir;
    bool mOk = false;
};

// Fetches https://localhost:port/data/5, pumping the fetch client as the idle thread would.
int fetchOverTls(int port) {
    // Returns the HTTP status when the request completes and the TLS error when it fails. -100
    // means that the request could not start, and -101 that it did not end within 60 seconds.
    std::unique_ptr<TallisRefT, TallisDeleter> ref(TallisCreate(4096));
    std::string url = "https://localhost:" + std::to_string(port) + "/data/5";
    if (TallisGet(ref.get(), url.c_str(), 0) != 0) {
        return -100;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        // Both clients are pumped in turn on this one thread. The handshake may be waiting for a
        // CA certificate, and that fetch moves forward only when its own client is updated as
        // well.
        FrettleCertUpdate(nullptr);
        TallisUpdate(ref.get());
        int done = TallisStatus(ref.get(), 'done', nullptr, 0);
        if (done != 0) {
            // A positive 'done' is a finished answer and a negative one a failure, for which there
            // may be no HTTP status; the TLS error tells the tests why.
            return done > 0 ? TallisStatus(ref.get(), 'code', nullptr, 0)
                            : TallisStatus(ref.get(), 'essl', nullptr, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -101;
}

// Each test gets newly made keys and a new fetch client. A certificate left in the CA list by an
// earlier test has the same name but another key, so it cannot complete this test's chain.
class FrettleCertTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mPki.ok());
        std::string root = readFile(mPki.file("root.pem"));
        // Only the root is made trusted. The leaf is signed by the intermediate, so without a
        // fetch its chain has a gap.
        ASSERT_GE(QuenbySetCACert((const uint8_t*)root.data(), (int32_t)root.size()), 0);
        ASSERT_EQ(FrettleCertCreate(), 0);
    }
    void TearDown() override { EXPECT_EQ(FrettleCertDestroy(), 0); }
    ChainPki mPki;
};

TEST_F(FrettleCertTest, SelfSignedAnswerNeverBecomesAnAnchor) {
    std::string script = std::string(VEY_TEST_SOURCE_DIR) + "/tests/netsdk/httpcertfetch/ca_service.py";
    // The certificate in self.xml holds the intermediate's real key and would verify the leaf's
    // signature. Accepting it as an anchor would make the connection succeed, so the test depends
    // on its being refused for not leading to the trusted root.
    PyPeer service({script, mPki.file("self.xml"), mPki.file("log")});
    PyPeer server({std::string(VEY_TEST_SOURCE_DIR) + "/tests/netsdk/httpclient/tallis_server.py", "--cert",
                   mPki.file("leaf.pem"), "--key", mPki.file("leaf.key")});
    ASSERT_GT(service.port(), 0);
    ASSERT_GT(server.port(), 0);
    std::string address = "http://127.0.0.1:" + std::to_string(service.port());
    ASSERT_EQ(FrettleCertControl('surl', 0, 0, (void*)address.c_str()), 0);
    // A plain "vey" is completed to "vey-2015-pc", and that full form must then appear in the
    // query sent to the service.
    ASSERT_EQ(FrettleCertControl('snam', 0, 0, (void*)"vey"), 0);
    char name[128];
    ASSERT_EQ(FrettleCertStatus('snam', name, sizeof(name)), 0);
    EXPECT_STREQ(name, "vey-2015-pc");
    EXPECT_EQ(fetchOverTls(server.port()), QUENBY_ERR_UNTRUSTED);
    std::string log = readFile(mPki.file("log"));
    // Two queries are expected in the log: the general list first asked for, and the search for
    // the one certificate that is missing.
    EXPECT_NE(log.find("/getCACertificates?v=15.1.5.0.1&vers=257&name=vey-2015-pc"), std::string::npos)
        << log;
    EXPECT_NE(log.find("/findCACertificates?"), std::string::npos) << log;
    // One certificate was refused. This ties the failed connection to the rejected answer and not
    // to a service that never answered.
    EXPECT_EQ(FrettleCertStatus('refu', nullptr, 0), 1);
}

TEST_F(FrettleCertTest, IntermediateFromTheServiceCompletesTheChain) {
    std::string script = std::string(VEY_TEST_SOURCE_DIR) + "/tests/netsdk/httpcertfetch/ca_service.py";
    PyPeer service({script, mPki.file("list.xml"), mPki.file("log")});
    PyPeer server({std::string(VEY_TEST_SOURCE_DIR) + "/tests/netsdk/httpclient/tallis_server.py", "--cert",
                   mPki.file("leaf.pem"), "--key", mPki.file("leaf.key")});
    std::string address = "http://127.0.0.1:" + std::to_string(service.port());
    ASSERT_EQ(FrettleCertControl('surl', 0, 0, (void*)address.c_str()), 0);
    ASSERT_EQ(FrettleCertControl('snam', 0, 0, (void*)"vey-test"), 0);
    EXPECT_EQ(fetchOverTls(server.port()), 200);
    std::string log = readFile(mPki.file("log"));
    // The search names the server whose chain is incomplete, by host and port, and the wanted
    // issuer by its common name with the blanks percent-encoded.
    EXPECT_NE(log.find("&host=localhost&port=" + std::to_string(server.port()) + "&bits="), std::string::npos)
        << log;
    EXPECT_NE(log.find("&entr|CN=Frettle%20Test%20Intermediate"), std::string::npos) << log;
    // the second connection finds the intermediate in the list
    EXPECT_EQ(fetchOverTls(server.port()), 200);
}

TEST_F(FrettleCertTest, ForgedLeafStaysUntrustedAfterTheFetch) {
    // The genuine intermediate after the forged leaf, and the same intermediate from the service: the
    // chain is built again from the leaf, whose signature the intermediate does not make.
    std::string script = std::string(VEY_TEST_SOURCE_DIR) + "/tests/netsdk/httpcertfetch/ca_service.py";
    PyPeer service({script, mPki.file("list.xml"), mPki.file("log")});
    PyPeer server({std::string(VEY_TEST_SOURCE_DIR) + "/tests/netsdk/httpclient/tallis_server.py", "--cert",
                   mPki.file("forgedchain.pem"), "--key", mPki.file("forged.key")});
    ASSERT_GT(service.port(), 0);
    ASSERT_GT(server.port(), 0);
    std::string address = "http://127.0.0.1:" + std::to_string(service.port());
    ASSERT_EQ(FrettleCertControl('surl', 0, 0, (void*)address.c_str()), 0);
    ASSERT_EQ(FrettleCertControl('snam', 0, 0, (void*)"vey-test"), 0);
    EXPECT_EQ(fetchOverTls(server.port()), QUENBY_ERR_UNTRUSTED);
    std::string log = readFile(mPki.file("log"));
    // Proves that the fetch really took place, so the untrusted result comes from checking the
    // chain again and not from skipping the service.
    EXPECT_NE(log.find("&entr|CN=Frettle%20Test%20Intermediate"), std::string::npos) << log;
    // Nothing was refused, because the intermediate itself is genuine. Only the leaf's signature
    // fails.
    EXPECT_EQ(FrettleCertStatus('refu', nullptr, 0), 0);
}

TEST_F(FrettleCertTest, PreloadThatCannotStartFreesItsSlot) {
    // No service address: neither the preload nor the request can start.
    ASSERT_EQ(FrettleCertControl('snam', 0, 0, (void*)"vey-test"), 0);
    // Each number gives another common name, so the requests ask for different certificates and
    // cannot share a slot.
    auto info = [](int n) {
        QuenbyCertInfoT i{};
        std::snprintf(i.ident.common, sizeof(i.ident.common), "CA %d", n);
        i.keySize = 256;
        return i;
    };
    QuenbyCertInfoT first = info(100);
    // The request still returns a valid id although its fetch cannot start. The failure shows only
    // in the check that follows, as -4, and the id has to be released all the same.
    int32_t id = FrettleCertRequest(&first, "host.test", 443);
    ASSERT_GE(id, 1);
    EXPECT_EQ(FrettleCertCheck(id), -4);
    EXPECT_EQ(FrettleCertRelease(id), 1);
    // Every slot is free again, and no further preload takes one.
    for (int n = 0; n < FRETTLECERT_SLOTS; ++n) {
        QuenbyCertInfoT wanted = info(n);
        EXPECT_GE(FrettleCertRequest(&wanted, "host.test", 443), 1) << n;
    }
    QuenbyCertInfoT more = info(99);
    EXPECT_EQ(FrettleCertRequest(&more, "host.test", 443), -1);
}

TEST_F(FrettleCertTest, DestroyWaitsForTheIdleRound) {
    // The answer holds the intermediate many times over: the idle round that installs it checks each copy
    // in turn. The client is destroyed as soon as the first copy is in the CA list, while that round is
    // still reading the answer out of the client's buffers.
    std::string script = std::string(VEY_TEST_SOURCE_DIR) + "/tests/netsdk/httpcertfetch/ca_service.py";
    PyPeer service({script, mPki.file("many.xml"), mPki.file("log")});
    ASSERT_GT(service.port(), 0);
    std::string address = "http://127.0.0.1:" + std::to_string(service.port());
    ASSERT_EQ(FrettleCertControl('surl', 0, 0, (void*)address.c_str()), 0);
    ASSERT_EQ(FrettleCertControl('snam', 0, 0, (void*)"vey-test"), 0);
    ASSERT_EQ(FrettleCertControl('prld', 0, 0, nullptr), 0);
    auto records = [] {
        int count = 0;
        for (const QuenbyCACertT* ca = QuenbyCACertFirst(); ca != nullptr; ca = QuenbyCACertNext(ca)) {
            ++count;
        }
        return count;
    };
    // The list already holds the root and perhaps certificates from earlier tests, so the test
    // waits for growth over this count and not for a fixed number.
    const int before = records();
    std::atomic<bool> stop{false};
    // The idle rounds need a thread of their own, since the destroy call has to arrive while one
    // is still running. The thread keeps going through the destroy and the new create, which must
    // both cope with it.
    std::thread pump([&] {
        while (!stop.load()) {
            NetLibIdleUpdate();
        }
    });
    QuenbyCertInfoT wanted{};
    std::snprintf(wanted.ident.common, sizeof(wanted.ident.common), "Frettle Test Intermediate");
    wanted.keySize = 32;
    EXPECT_GE(FrettleCertRequest(&wanted, "host.test", 443), 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Yields instead of sleeping, so that the first new record is noticed while the other copies
    // are still being checked. A pause here could let the round finish and leave nothing to wait
    // for.
    while (records() == before && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    EXPECT_GT(records(), before);
    EXPECT_EQ(FrettleCertDestroy(), 0);
    // The client is created again because TearDown destroys one and expects that to succeed.
    EXPECT_EQ(FrettleCertCreate(), 0);
    // The flag must be set before the join or the thread would never end. It lives in this frame,
    // so the join must come before the test returns.
    stop = true;
    pump.join();
}

} // namespace
