// Certificate checks of whole handshakes: the TLS client against openssl s_server serving chains made
// by openssl, with the failure code each chain ends in.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netsdk/socket/socket.h"
#include "netsdk/tls/TlsTestSupport.h"
#include "netsdk/tls/quenby.h"
#include "netsdk/tls/quenbyx509.h"
#include "netsdk/tlscert/CertWorld.h"

namespace vyx::test {
extern std::mutex gFetchMutex;
extern std::string gFetchIssuer;
} // namespace vyx::test

namespace vyx::test::tls {
// TlsTestSupport.h names the stand-in's switch; this program's stand-in always has a service name.
std::atomic<bool> gFetchServiceName{true};
} // namespace vyx::test::tls

namespace {

using vyx::test::World;
using vyx::test::tls::OpenSslServer;

struct RefDeleter {
    void operator()(QuenbyRefT* ref) const { QuenbyDestroy(ref); }
};

class QuenbyCertInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(SocketCreate(0, 0, 0), 0);
        ASSERT_EQ(QuenbyStartup(), 0);
    }
    static void TearDownTestSuite() {
        QuenbyShutdown();
        SocketDestroy(0);
    }
    void SetUp() override { QuenbyCACertShutdown(); }
};

TEST_F(QuenbyCertInterop, ChainsEndInTheirFailureCodes) {
    World& world = World::get();
    for (const char* root : {"rootRsa", "rootEc"}) {
        std::string pem = world.pem(root);
        ASSERT_EQ(
            QuenbySetCACert(reinterpret_cast<const uint8_t*>(pem.data()), static_cast<int32_t>(pem.size())),
            1);
    }
    struct Case {
        const char* name;
        const char* cert;
        const char* key;
        const char* chain; // "" = none
        const char* host;
        int32_t version;
        int32_t fail; // 0 = secure
        const char* fetchIssuer;
    };
    const Case cases[] = {
        {"rsa chain, TLS 1.3", "leaf", "leafRsa", "interRsa", "www.example.test", 0x0304, 0, ""},
        {"rsa chain, TLS 1.2", "leaf", "leafRsa", "interRsa", "WWW.example.test", 0x0303, 0, ""},
        {"ec root", "leafUnderEc", "leafRsa", "", "ec.example.test", 0x0304, 0, ""},
        {"wildcard", "leafWild", "leafEc", "interRsa", "api.example.test", 0x0304, 0, ""},
        {"notAfter 9999", "leaf9999", "leafEc", "interRsa", "www.example.test", 0x0303, 0, ""},
        {"expired leaf", "leafExpired", "leafEc", "interRsa", "www.example.test", 0x0304, -24, ""},
        {"not yet valid", "leafFuture", "leafEc", "interRsa", "www.example.test", 0x0303, -24, ""},
        {"wrong host", "leaf", "leafRsa", "interRsa", "www.other.test", 0x0304, -21, ""},
        {"wildcard over two labels", "leafWild", "leafEc", "interRsa", "a.b.example.test", 0x0304, -21, ""},
        {"intermediate missing", "leaf", "leafRsa", "", "www.example.test", 0x0304, -22,
         "Test RSA Intermediate"},
        {"untrusted root", "leafMakers", "leafEc", "makersRoot", "api.makers.test", 0x0303, -22,
         "Makers Root"},
    };
    auto run = [&](const Case& c) {
        // the security level lets the server use the small keys that the client must refuse itself
        std::vector<std::string> args = {"-cert",   world.file(std::string(c.cert) + ".pem"),
                                         "-key",    world.file(std::string(c.key) + ".key"),
                                         "-cipher", "DEFAULT:@SECLEVEL=0",
                                         "-www"};
        if (c.chain[0] != '\0') {
            args.push_back("-cert_chain");
            args.push_back(world.file(std::string(c.chain) + ".pem"));
        }
        OpenSslServer server(args, "/tmp");
        ASSERT_GT(server.port(), 0) << c.name << ": " << server.errors();
        {
            std::lock_guard<std::mutex> lock(vyx::test::gFetchMutex);
            vyx::test::gFetchIssuer.clear();
        }
        std::unique_ptr<QuenbyRefT, RefDeleter> ref(QuenbyCreate());
        ASSERT_NE(ref, nullptr);
        QuenbyControl(ref.get(), 'vers', c.version, 0, nullptr);
        ASSERT_EQ(QuenbyConnect(ref.get(), 1, c.host, 0x7f000001u, server.port()), 0) << c.name;
        QuenbyRefT* r = ref.get();
        bool secure = vyx::test::tls::drive(r, [&] { return QuenbyStatus(r, 'stat', nullptr, 0) > 0; });
        EXPECT_EQ(QuenbyStatus(r, 'fail', nullptr, 0), c.fail)
            << c.name << ": " << vyx::test::tls::describe(r);
        EXPECT_EQ(secure, c.fail == 0) << c.name;
        std::lock_guard<std::mutex> lock(vyx::test::gFetchMutex);
        EXPECT_EQ(vyx::test::gFetchIssuer, c.fetchIssuer) << c.name;
    };
    for (const Case& c : cases) {
        run(c);
    }

    // Weak or unusable server keys, and intermediates sent in the wrong order (the chain file is written
    // here, top intermediate first).
    world.pem("interTop");
    {
        std::string reversed = world.pem("interTop") + world.pem("interLow");
        std::ofstream(world.file("reversedLow.pem"), std::ios::binary) << reversed;
    }
    const Case keyCases[] = {
        {"rsa-1024 server key", "leafRsa1024", "leafRsa1024", "interRsa", "www.example.test", 0x0303, -20,
         ""},
        {"p-521 server key", "leafP521", "leafP521", "interRsa", "www.example.test", 0x0304, -20, ""},
        {"p-384 server key", "leafP384", "rootEc384", "interRsa", "www.example.test", 0x0304, 0, ""},
        {"intermediates reversed", "leafLow", "leafEc", "reversedLow", "www.example.test", 0x0304, 0, ""},
    };
    for (const Case& c : keyCases) {
        run(c);
    }

    // The makers' CA: only for the makers' domains (no fetch otherwise), and never past a leaf's validity.
    QuenbyCertSetMakersConfig(vyx::test::kMakersPatterns, vyx::test::kFetchHost);
    std::string makers = "Quenby-CA-Flags: 1\n" + world.pem("makersRoot");
    ASSERT_EQ(QuenbyCACertAddTrusted(makers.data(), static_cast<int32_t>(makers.size())), 1);
    const Case makersCases[] = {
        {"makers domain", "leafMakers", "leafEc", "", "api.makers.test", 0x0304, 0, ""},
        {"outside the makers' domains", "leafMakersOutside", "leafEc", "", "www.example.test", 0x0304, -22,
         ""},
        {"expired under the makers' CA", "leafMakersExpired", "leafEc", "", "api.makers.test", 0x0303, -24,
         ""},
    };
    for (const Case& c : makersCases) {
        run(c);
    }
}

} // namespace
