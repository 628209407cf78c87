// Certificate checks of whole handshakes: the TLS client against openssl s_server serving chains made
// by openssl, with the failure code each chain ends in.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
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

struct Served {
    int32_t fail = 0; // 'fail' at the end of the handshake
    bool secure = false;
    std::string detail; // for failure messages
};

// One handshake of the client for host against openssl s_server serving cert (with the leaf key and the
// chain file, when named) on the loopback interface.
Served handshake(const char* cert, const char* chain, const char* host) {
    World& world = World::get();
    std::vector<std::string> args = {"-cert", world.file(std::string(cert) + ".pem"), "-key",
                                     world.file("leafEc.key"), "-www"};
    if (chain[0] != '\0') {
        args.push_back("-cert_chain");
        args.push_back(world.file(std::string(chain) + ".pem"));
    }
    Served served;
    OpenSslServer server(args, "/tmp");
    if (server.port() <= 0) {
        served.fail = 1;
        served.detail = server.errors();
        return served;
    }
    std::unique_ptr<QuenbyRefT, RefDeleter> ref(QuenbyCreate());
    if (ref == nullptr || QuenbyConnect(ref.get(), 1, host, 0x7f000001u, server.port()) != 0) {
        served.fail = 1;
        served.detail = "no connection";
        return served;
    }
    QuenbyRefT* r = ref.get();
    served.secure = vyx::test::tls::drive(r, [&] { return QuenbyStatus(r, 'stat', nullptr, 0) > 0; });
    served.fail = QuenbyStatus(r, 'fail', nullptr, 0);
    served.detail = vyx::test::tls::describe(r);
    return served;
}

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

// Key sizes, signature hashes, roles, versions, dates and name constraints hold for every certificate of
// the path, whatever the server's own key: each chain is served whole by openssl s_server.
TEST_F(QuenbyCertInterop, EveryCertificateOfThePathMeetsTheRules) {
    World& world = World::get();
    auto add = [](const std::string& pem) {
        return QuenbySetCACert(reinterpret_cast<const uint8_t*>(pem.data()),
                               static_cast<int32_t>(pem.size()));
    };
    // Anchors too weak to trust are refused with their own error, from any source.
    for (const char* weak : {"rootRsa1024", "rootP521"}) {
        EXPECT_EQ(add(world.pem(weak)), QUENBY_SETCA_WEAK_KEY) << weak;
        std::string text = world.pem(weak);
        EXPECT_EQ(QuenbyCACertAddTrusted(text.data(), static_cast<int32_t>(text.size())), 0) << weak;
    }
    for (const char* root : {"rootRsa", "rootSha1", "rootExpired", "rootNc"}) {
        ASSERT_EQ(add(world.pem(root)), 1) << root;
    }
    struct Case {
        const char* name;
        const char* cert;
        const char* chain; // "" = none
        const char* host;
        int32_t fail; // 0 = secure
    };
    const char* host = "www.example.test";
    const Case cases[] = {
        // 1: keys of every certificate
        {"rsa-512 intermediate", "leafUnder_interRsa512", "interRsa512", host, -22},
        {"rsa-1024 intermediate", "leafUnder_interRsa1024", "interRsa1024", host, -22},
        {"p-521 intermediate", "leafUnder_interP521", "interP521", host, -22},
        {"rsa-1024 root", "leafUnder_rootRsa1024", "", host, -22},
        {"p-521 root", "leafUnder_rootP521", "", host, -22},
        // 2: signature hashes
        {"leaf signed with md5", "leafMd5", "interRsa", host, -20},
        {"leaf signed with sha-1", "leafSha1", "interRsa", host, -20},
        {"intermediate signed with sha-1", "leafUnder_interSha1", "interSha1", host, -22},
        {"root self-signed with sha-1", "leafUnder_rootSha1", "", host, 0},
        // 3: roles, versions, dates, names
        {"ca certificate as the leaf", "leafCaTrue", "", host, -20},
        {"keyCertSign leaf", "leafCertSign", "", host, -20},
        {"version 1 leaf", "leafV1", "", host, -20},
        {"version 1 intermediate", "leafUnder_interV1", "interV1", host, -22},
        {"expired root", "leafUnder_rootExpired", "", host, -24},
        {"name inside the constraints", "leafNcInside", "interNc", "www.allowed.test", 0},
        {"name outside the constraints", "leafUnder_interNc", "interNc", host, -22},
        {"one name of several outside", "leafNcOneOutside", "interNc", "www.allowed.test", -22},
        {"common name outside", "leafNcCommonName", "interNc", host, -22},
        {"wildcard into an excluded tree", "leafNcWildcard", "interNcExcluded", host, -22},
        {"address outside the constraints", "leafNcIpOutside", "interNcIp", host, -22},
        {"address inside the constraints", "leafNcIpInside", "interNcIp", host, 0},
        {"root's constraints", "leafUnder_rootNc", "", host, -22},
        {"inside the root's constraints", "leafUnderRootNcInside", "", "www.allowed.test", 0},
        // a path of 35 certificates in one message
        {"long path", "leafLong", "longChain", host, -22},
    };
    {
        std::string chain;
        for (int i = 1; i <= World::kLongCAs; ++i) {
            chain += world.pem("long" + std::to_string(i));
        }
        std::ofstream(world.file("longChain.pem"), std::ios::binary) << chain;
    }
    auto run = [&](const Case& c) {
        std::vector<std::string> args = {"-cert",   world.file(std::string(c.cert) + ".pem"),
                                         "-key",    world.file("leafEc.key"),
                                         "-cipher", "DEFAULT:@SECLEVEL=0",
                                         "-www"};
        if (c.chain[0] != '\0') {
            args.push_back("-cert_chain");
            args.push_back(world.file(std::string(c.chain) + ".pem"));
        }
        OpenSslServer server(args, "/tmp");
        ASSERT_GT(server.port(), 0) << c.name << ": " << server.errors();
        std::unique_ptr<QuenbyRefT, RefDeleter> ref(QuenbyCreate());
        ASSERT_NE(ref, nullptr);
        ASSERT_EQ(QuenbyConnect(ref.get(), 1, c.host, 0x7f000001u, server.port()), 0) << c.name;
        QuenbyRefT* r = ref.get();
        bool secure = vyx::test::tls::drive(r, [&] { return QuenbyStatus(r, 'stat', nullptr, 0) > 0; });
        EXPECT_EQ(QuenbyStatus(r, 'fail', nullptr, 0), c.fail)
            << c.name << ": " << vyx::test::tls::describe(r);
        EXPECT_EQ(secure, c.fail == 0) << c.name;
    };
    for (const Case& c : cases) {
        run(c);
    }
    // The long path's root, once trusted, ends it.
    ASSERT_EQ(add(world.pem("rootLong")), 1);
    run({"long path, root trusted", "leafLong", "longChain", host, 0});
}

// Name constraints judge exactly the names host matching takes: each way around them is refused, each
// legitimate form is accepted. The rows run in order against one process-wide validation cache.
TEST_F(QuenbyCertInterop, NameConstraintsJudgeTheNamesHostMatchingUses) {
    World& world = World::get();
    std::string root = world.pem("rootRsa");
    ASSERT_EQ(
        QuenbySetCACert(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int32_t>(root.size())), 1);
    struct Case {
        const char* name;
        const char* cert;
        const char* chain;
        const char* host;
        int32_t fail; // 0 = secure
    };
    const Case cases[] = {
        // excluded: victim.test, login.shop.test, 127.0.0.0/8
        {"skipped leading byte", "leafSkipByte", "interNcBars", "victim.test", -22},
        {"wildcard inside a label", "leafInLabelWild", "interNcBars", "login.shop.test", -22},
        {"common name with a wildcard inside a label", "leafCnInLabelWild", "interNcBars", "login.shop.test",
         -22},
        {"address as a dNSName", "leafIpAsName", "interNcBars", "127.0.0.1", -22},
        {"short address form as a dNSName", "leafIpShortAsName", "interNcBars", "127.1", -22},
        {"address as the common name", "leafCnIp", "interNcBars", "127.0.0.1", -22},
        {"name outside the exclusions", "leafBarsOutside", "interNcBars", "www.shop.test", 0},
        // the same chain, trusted a moment ago for a host name, for the excluded address
        {"cached chain, excluded address", "leafBarsOutside", "interNcBars", "127.0.0.1", -22},
        {"cached chain, host name again", "leafBarsOutside", "interNcBars", "www.shop.test", 0},
        // permitted: allowed.test; 127.0.0.0/8 only; 10.0.0.0/8 only
        {"permitted name", "leafNcInside", "interNc", "www.allowed.test", 0},
        {"wildcard inside the permitted subtree", "leafNcWildInside", "interNc", "api.allowed.test", 0},
        {"in-label wildcard inside the permitted subtree", "leafNcInLabelInside", "interNc",
         "www.allowed.test", 0},
        {"address inside the permitted range", "leafLoopbackName", "interNcLoopback", "127.0.0.1", 0},
        {"address outside the permitted range", "leafTenName", "interNcTen", "127.0.0.1", -22},
    };
    for (const Case& c : cases) {
        Served served = handshake(c.cert, c.chain, c.host);
        EXPECT_EQ(served.fail, c.fail) << c.name << ": " << served.detail;
        EXPECT_EQ(served.secure, c.fail == 0) << c.name;
    }
}

// The makers' domain rule and the CA-fetch host rule judge the names host matching accepts: no rule is
// passed with the common name while the host matches a subjectAltName entry, or through a CA between the
// leaf and the trusted record. Trusted: a public root (flags 0), the makers' CA (flags 1, for
// "*.makers.test,makers.test") and a CA that may vouch for the CA-fetch host (flags 2); the CA-fetch
// host is "localhost". No row asks for a CA fetch.
TEST_F(QuenbyCertInterop, CARulesJudgeTheNamesHostMatchingUses) {
    World& world = World::get();
    QuenbyCertSetMakersConfig(vyx::test::kMakersPatterns, vyx::test::kLocalFetchHost);
    std::string root = world.pem("rootRsa");
    ASSERT_EQ(
        QuenbySetCACert(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int32_t>(root.size())), 1);
    std::string records =
        "Quenby-CA-Flags: 1\n" + world.pem("makersRoot") + "Quenby-CA-Flags: 2\n" + world.pem("fetchRoot");
    ASSERT_EQ(QuenbyCACertAddTrusted(records.data(), static_cast<int32_t>(records.size())), 2);
    struct Case {
        const char* name;
        const char* cert;
        const char* chain; // "" = none
        const char* host;
        int32_t fail; // 0 = secure
    };
    const Case cases[] = {
        // the makers' CA vouches only for a leaf whose every usable name is in the makers' domains
        {"makers: common name inside, subjectAltName localhost", "leafMakersSanOutside", "", "localhost",
         -22},
        {"makers: one name of several outside", "leafMakersOneOutside", "", "api.makers.test", -22},
        {"makers through its intermediate: name outside", "leafUnderMakersInterOutside", "makersInter",
         "localhost", -22},
        {"makers: every name inside", "leafMakersAllInside", "", "makers.test", 0},
        {"makers: every name inside, the other one", "leafMakersAllInside", "", "svc.makers.test", 0},
        {"makers: wildcard inside", "leafMakersWild", "", "api.makers.test", 0},
        {"makers through its intermediate: name inside", "leafUnderMakersInter", "makersInter",
         "api.makers.test", 0},
        // a CA's own name is no host's, whatever it says
        {"makers through an intermediate named as a CA: name inside", "leafUnderMakersIssuing",
         "makersIssuing", "api.makers.test", 0},
        {"makers through an intermediate named as a CA: name outside", "leafUnderMakersIssuingOutside",
         "makersIssuing", "localhost", -22},
        {"public intermediate named like the fetch host: another host", "leafUnderInterFetchNamed",
         "interFetchNamed", "other.example", 0},
        // a leaf any of whose usable names is the CA-fetch host needs a CA that may vouch for it
        {"public: common name elsewhere, subjectAltName the fetch host", "leafPublicSanFetch", "",
         "localhost", -22},
        {"public intermediate: the fetch host among the names", "leafPublicInterSanFetch", "interRsa",
         "other.example", -22},
        {"public: the fetch host as the common name", "leafPublicCnFetch", "", "localhost", -22},
        {"public: another host", "leafPublicOther", "", "other.example", 0},
        {"public intermediate: another host", "leafWild", "interRsa", "api.example.test", 0},
        {"the fetch host through a CA that may vouch for it", "leafFetchAllowed", "", "localhost", 0},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(vyx::test::gFetchMutex);
            vyx::test::gFetchIssuer.clear();
        }
        Served served = handshake(c.cert, c.chain, c.host);
        EXPECT_EQ(served.fail, c.fail) << c.name << ": " << served.detail;
        EXPECT_EQ(served.secure, c.fail == 0) << c.name;
        std::lock_guard<std::mutex> lock(vyx::test::gFetchMutex);
        EXPECT_EQ(vyx::test::gFetchIssuer, "") << c.name;
    }
}

// One GET over a connection to the server on port; the connection is closed again.
struct Got {
    int32_t fail = 0; // 'fail' at the end of the handshake
    bool answered = false;
    bool resumed = false;
    std::string detail;
};

Got get(QuenbyRefT* ref, int port, const char* host) {
    Got got;
    if (QuenbyConnect(ref, 1, host, 0x7f000001u, port) != 0) {
        got.fail = 1;
        got.detail = "no connection";
        return got;
    }
    bool secure = vyx::test::tls::drive(ref, [&] { return QuenbyStatus(ref, 'stat', nullptr, 0) > 0; });
    got.fail = QuenbyStatus(ref, 'fail', nullptr, 0);
    got.detail = vyx::test::tls::describe(ref);
    if (secure) {
        got.resumed = QuenbyStatus(ref, 'resu', nullptr, 0) == 1;
        static const char request[] = "GET / HTTP/1.0\r\n\r\n";
        got.answered = vyx::test::tls::sendAll(ref, request, sizeof(request) - 1) &&
                       vyx::test::tls::recvAll(ref).rfind("HTTP/1.0 200", 0) == 0;
    }
    (void)QuenbyDisconnect(ref);
    return got;
}

// A change of the trust settings reaches chains judged before it, through the validation cache and the
// session cache alike: each step's GET runs on the connection object of the earlier steps and on a new
// one, against the same openssl s_server. The makers' CA has flags 1, the CA-fetch host is
// "ca.makers.test" unless a step sets it.
TEST_F(QuenbyCertInterop, TrustChangesReachChainsJudgedBefore) {
    World& world = World::get();
    auto addPem = [&](const char* name) {
        std::string pem = world.pem(name);
        return QuenbySetCACert(reinterpret_cast<const uint8_t*>(pem.data()),
                               static_cast<int32_t>(pem.size())) == 1;
    };
    auto addMakers = [&] {
        std::string record = "Quenby-CA-Flags: 1\n" + world.pem("makersRoot");
        return QuenbyCACertAddTrusted(record.data(), static_cast<int32_t>(record.size())) == 1;
    };
    auto fetchHost = [](const char* host) {
        return [host] {
            QuenbyCertSetMakersConfig(nullptr, host);
            return true;
        };
    };
    auto patterns = [](const char* list) {
        return [list] {
            QuenbyCertSetMakersConfig(list, nullptr);
            return true;
        };
    };
    auto nothing = [] { return true; };
    struct Step {
        const char* name;
        std::function<bool()> change; // before the GET
        int32_t fail;                 // 0 = answered
        bool resumed;                 // an accepted GET resumed the session of the step before
    };
    struct Sequence {
        const char* name;
        const char* cert;
        const char* chain; // "" = none
        const char* host;
        std::function<bool()> start;
        std::vector<Step> steps;
    };
    const Sequence sequences[] = {
        {"CA-fetch host set to the leaf's own name",
         "leafPublicSanFetch",
         "",
         "localhost",
         [&] { return addPem("rootRsa"); },
         {{"accepted", nothing, 0, false},
          {"unchanged", nothing, 0, true},
          {"fetch host set to the leaf's name", fetchHost("localhost"), -22, false},
          {"fetch host set back", fetchHost(vyx::test::kFetchHost), 0, false}}},
        {"CA-fetch host set first",
         "leafPublicSanFetch",
         "",
         "localhost",
         [&] { return addPem("rootRsa") && fetchHost("localhost")(); },
         {{"refused", nothing, -22, false}}},
        {"makers' patterns changed",
         "leafMakersSanOutside",
         "",
         "localhost",
         [&] { return addMakers() && patterns("localhost")(); },
         {{"accepted", nothing, 0, false},
          {"unchanged", nothing, 0, true},
          {"patterns without the leaf's name", patterns("*.makers.test"), -22, false},
          {"patterns with it again", patterns("localhost"), 0, false}}},
        {"makers' patterns set first",
         "leafMakersSanOutside",
         "",
         "localhost",
         [&] { return addMakers() && patterns("*.makers.test")(); },
         {{"refused", nothing, -22, false}}},
        {"trusted root removed",
         "leafWild",
         "interRsa",
         "api.example.test",
         [&] { return addPem("rootRsa"); },
         {{"accepted", nothing, 0, false},
          {"root removed",
           [] {
               QuenbyCACertShutdown();
               return true;
           },
           -22, false},
          {"root added again", [&] { return addPem("rootRsa"); }, 0, false}}},
        {"CA added after a refusal",
         "leafWild",
         "interRsa",
         "api.example.test",
         nothing,
         {{"issuer unknown", nothing, -22, false},
          {"root added", [&] { return addPem("rootRsa"); }, 0, false}}},
        {"makers intermediate named as a CA added",
         "leafUnderMakersIssuing",
         "",
         "api.makers.test",
         addMakers,
         {{"issuer unknown", nothing, -22, false},
          {"intermediate added", [&] { return addPem("makersIssuing"); }, 0, false}}},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        QuenbyCACertShutdown();
        QuenbyCertSetMakersConfig(vyx::test::kMakersPatterns, vyx::test::kFetchHost);
        ASSERT_TRUE(sequence.start());
        std::vector<std::string> args = {"-cert", world.file(std::string(sequence.cert) + ".pem"), "-key",
                                         world.file("leafEc.key"), "-www"};
        if (sequence.chain[0] != '\0') {
            args.push_back("-cert_chain");
            args.push_back(world.file(std::string(sequence.chain) + ".pem"));
        }
        OpenSslServer server(args, "/tmp");
        ASSERT_GT(server.port(), 0) << server.errors();
        std::unique_ptr<QuenbyRefT, RefDeleter> kept(QuenbyCreate());
        ASSERT_NE(kept, nullptr);
        for (const Step& step : sequence.steps) {
            ASSERT_TRUE(step.change()) << step.name;
            std::unique_ptr<QuenbyRefT, RefDeleter> fresh(QuenbyCreate());
            ASSERT_NE(fresh, nullptr);
            for (QuenbyRefT* ref : {kept.get(), fresh.get()}) {
                const char* which = ref == kept.get() ? "kept connection" : "new connection";
                Got got = get(ref, server.port(), sequence.host);
                EXPECT_EQ(got.fail, step.fail) << step.name << ", " << which << ": " << got.detail;
                EXPECT_EQ(got.answered, step.fail == 0) << step.name << ", " << which;
                if (step.fail == 0 && ref == kept.get()) {
                    EXPECT_EQ(got.resumed, step.resumed) << step.name << ", " << which;
                }
            }
        }
    }
    QuenbyCertSetMakersConfig(vyx::test::kMakersPatterns, vyx::test::kFetchHost);
}

} // namespace
