// Certificates of the TLS client: parsing, host names, the CA list and the server's Certificate message,
// against chains made by openssl.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netsdk/platform/netlibtime.h"
#include "netsdk/tls/quenbycert.h"
#include "netsdk/tls/quenbyx509.h"
#include "netsdk/tlscert/CertWorld.h"

using vyx::test::Bytes;
using vyx::test::certificateMessage;
using vyx::test::CertSpec;
using vyx::test::kFetchHost;
using vyx::test::kMakersPatterns;
using vyx::test::Pki;
using vyx::test::World;

namespace {

std::unique_ptr<QuenbyCertT> parse(const Bytes& der, int32_t* rc = nullptr) {
    auto cert = std::make_unique<QuenbyCertT>();
    int32_t result = QuenbyParseCertificate(cert.get(), der.data(), static_cast<int32_t>(der.size()));
    if (rc != nullptr) {
        *rc = result;
    }
    return cert;
}

int32_t addCA(const std::string& pem) {
    return QuenbySetCACert(reinterpret_cast<const uint8_t*>(pem.data()), static_cast<int32_t>(pem.size()));
}

// The CA list is process-wide: every test starts from the built-in records only.
class QuenbyCert : public ::testing::Test {
protected:
    void SetUp() override {
        QuenbyCACertShutdown();
        QuenbyCertSetMakersConfig(kMakersPatterns, kFetchHost);
    }
    void TearDown() override { QuenbyCACertShutdown(); }

    struct Outcome {
        int32_t state;
        int32_t alert;
        QuenbyCertRecordT record;
        QuenbyCertT serverCert;
        int32_t verifyResult;
        int32_t work;
    };

    Outcome receive(const std::vector<std::string>& chain, const std::string& host, int64_t now = 0,
                    bool tls13 = false, QuenbyCertCacheT* cache = nullptr) {
        std::vector<Bytes> ders;
        for (const std::string& name : chain) {
            ders.push_back(World::get().der(name));
        }
        Bytes body = certificateMessage(ders, tls13);
        auto outcome = std::make_unique<Outcome>();
        std::memset(outcome.get(), 0, sizeof(Outcome));
        QuenbyCertMsgT msg{};
        msg.hostName = host.c_str();
        msg.tls13 = tls13 ? 1 : 0;
        msg.now = now != 0 ? now : NetLibTime();
        msg.tick = 1000;
        msg.cache = cache;
        msg.record = &outcome->record;
        msg.serverCert = &outcome->serverCert;
        outcome->state = QuenbyRecvCertificate(&msg, body.data(), static_cast<int32_t>(body.size()));
        outcome->alert = msg.alert;
        outcome->verifyResult = msg.verifyResult;
        outcome->work = msg.work;
        return *outcome;
    }
};

TEST_F(QuenbyCert, BuiltInRootIsReadFromTheEmbeddedFile) {
    const QuenbyCACertT* first = QuenbyCACertFirst();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->subject.common, "DigiCert Global Root CA");
    EXPECT_STREQ(first->subject.org, "DigiCert Inc");
    EXPECT_STREQ(first->subject.country, "US");
    EXPECT_STREQ(first->subject.unit, "www.digicert.com");
    EXPECT_EQ(first->keyType, QUENBY_KEYTYPE_RSA);
    EXPECT_EQ(first->keyLength, 256);
    ASSERT_EQ(first->exponentLength, 3);
    EXPECT_EQ(first->exponent[0], 0x01);
    EXPECT_EQ(first->exponent[2], 0x01);
    EXPECT_EQ(first->flags, 0u);
}

TEST_F(QuenbyCert, ParsesTheFieldsTheModuleUses) {
    int32_t rc = 0;
    auto root = parse(World::get().der("rootRsa"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(root->subject.unit, "Roots, Lab");
    EXPECT_STREQ(root->subject.common, "Test RSA Root");
    EXPECT_TRUE(root->isCA);
    EXPECT_EQ(root->pathLimit, 0);
    EXPECT_EQ(root->sigAlg, QUENBY_OID_SHA256_RSA);
    EXPECT_EQ(root->keyLength, 256);
    EXPECT_EQ(root->signatureLength, 256);
    EXPECT_STREQ(QuenbyCertSigAlgName(root->sigAlg), "sha256WithRSAEncryption");

    auto inter = parse(World::get().der("interRsa"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(inter->subject.state, "Somewhere");
    EXPECT_STREQ(inter->subject.city, "Town");
    EXPECT_EQ(inter->pathLimit, 1); // pathlen 0, kept plus one
    EXPECT_EQ(inter->issuer.common, std::string("Test RSA Root"));
    EXPECT_EQ(QuenbyVerifyCertSignature(inter.get(), root->keyType, root->keyCurve, root->key,
                                        root->keyLength, root->exponent, root->exponentLength),
              0);

    auto ec = parse(World::get().der("leafUnderEc"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ec->sigAlg, QUENBY_OID_ECDSA_SHA256);
    EXPECT_EQ(ec->keyType, QUENBY_KEYTYPE_RSA);
    EXPECT_GT(ec->subjectAltLength, 0);
    auto ecRoot = parse(World::get().der("rootEc384"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ecRoot->keyType, QUENBY_KEYTYPE_EC);
    EXPECT_EQ(ecRoot->keyCurve, QUENBY_OID_P384);
    EXPECT_EQ(ecRoot->keyLength, 97);
    EXPECT_EQ(ecRoot->sigAlg, QUENBY_OID_ECDSA_SHA384);

    auto pss = parse(World::get().der("leafPss"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(pss->sigAlg, QUENBY_OID_RSASSA_PSS);
    EXPECT_EQ(pss->sigHash, QUENBY_OID_SHA256);
    EXPECT_EQ(pss->pssMgfHash, QUENBY_OID_SHA256);
    EXPECT_EQ(pss->pssSaltLen, 32);
}

TEST_F(QuenbyCert, DatesOfBothTimeFormsParse) {
    struct Case {
        const char* cert;
        const char* notAfter;
        int64_t notAfterTime;
    };
    const Case cases[] = {
        {"leaf", "400101000000Z", 2208988800},         // UTCTime, year below 50 is 20xx
        {"leafExpired", "110101000000Z", 1293840000},  // UTCTime
        {"leaf9999", "99991231235959Z", 253402300799}, // GeneralizedTime
        {"leafFuture", "460101000000Z", 2398377600},   // UTCTime 2046
    };
    for (const Case& c : cases) {
        int32_t rc = 0;
        auto cert = parse(World::get().der(c.cert), &rc);
        ASSERT_EQ(rc, 0) << c.cert;
        EXPECT_STREQ(cert->notAfter, c.notAfter) << c.cert;
        EXPECT_EQ(cert->notAfterTime, c.notAfterTime) << c.cert;
    }
}

TEST_F(QuenbyCert, ParseRefusesWhatItCannotCheck) {
    struct Case {
        const char* cert;
        int32_t rc;
    };
    const Case cases[] = {
        {"leafSha512", QUENBY_CERTPARSE_SIG_ALG_OID}, // ecdsa-with-SHA512
        {"leafCritical", QUENBY_CERTPARSE_CRITICAL},  // unknown critical extension
        {"leafNoncritical", 0},                       // the same extension, not critical
        {"interBigPath", 0},                          // five-byte path length: limit ignored
    };
    for (const Case& c : cases) {
        int32_t rc = 0;
        auto cert = parse(World::get().der(c.cert), &rc);
        EXPECT_EQ(rc, c.rc) << c.cert;
        if (rc == 0 && std::string(c.cert) == "interBigPath") {
            EXPECT_TRUE(cert->isCA);
            EXPECT_EQ(cert->pathLimit, 0);
        }
    }
}

TEST_F(QuenbyCert, TruncatedOrCorruptedDerNeverReadsOutside) {
    const Bytes& der = World::get().der("leaf");
    auto cert = std::make_unique<QuenbyCertT>();
    // Every truncation, each in its own exact-size heap buffer so that ASan sees any overrun.
    for (size_t cut = 0; cut < der.size(); ++cut) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[cut == 0 ? 1 : cut]);
        std::memcpy(copy.get(), der.data(), cut);
        EXPECT_NE(QuenbyParseCertificate(cert.get(), copy.get(), static_cast<int32_t>(cut)), 0) << cut;
    }
    // Every byte replaced by values that make lengths large, long-form or negative.
    const uint8_t bad[] = {0x00, 0x7F, 0x80, 0x81, 0x84, 0xFF};
    for (size_t at = 0; at < der.size(); ++at) {
        for (uint8_t value : bad) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[der.size()]);
            std::memcpy(copy.get(), der.data(), der.size());
            copy[at] = value;
            (void)QuenbyParseCertificate(cert.get(), copy.get(), static_cast<int32_t>(der.size()));
        }
    }
    // A four-byte length that is negative as a 32-bit number.
    const uint8_t negative[] = {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0x30, 0x00};
    EXPECT_EQ(QuenbyParseCertificate(cert.get(), negative, sizeof(negative)), QUENBY_CERTPARSE_OUTER);
    QuenbyDerT elem;
    EXPECT_EQ(QuenbyDerRead(negative, 0, sizeof(negative), &elem), -1);
    const uint8_t fiveByteLength[] = {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(QuenbyDerRead(fiveByteLength, 0, sizeof(fiveByteLength), &elem), -1);
}

TEST_F(QuenbyCert, HostNamesAndWildcards) {
    struct Case {
        const char* host;
        const char* pattern;
        bool match;
    };
    const Case cases[] = {
        {"www.example.test", "www.example.test", true},
        {"WWW.Example.TEST", "www.example.test", true},
        {"www.example.test", "*.example.test", true},
        {"WWW.EXAMPLE.test", "*.Example.Test", true},
        {"a.b.example.test", "*.example.test", false}, // one label only
        {"example.test", "*.example.test", false},     // the two-label name itself
        {"foo.com", "*.com", false},                   // public suffix
        {"com", "*", false},
        {"foo.bar.com", "*.*.com", false},         // one wildcard only
        {"www.example.test", "www.*.test", false}, // leftmost label only
        {"foo1.example.test", "foo*.example.test", true},
        {"foo.example.test", "foo*.example.test", false}, // the star stands for at least one character
        {"www.example.test", "www.example.test.", false},
        {"www.example.tes", "www.example.test", false},
        {"", "*.example.test", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuenbyMatchHostName(c.host, c.pattern) == 0, c.match) << c.host << " / " << c.pattern;
    }
}

TEST_F(QuenbyCert, SubjectAltNameEntries) {
    // GeneralNames with an rfc822Name, then dNSNames: "  www.example.test" (leading spaces),
    // "evil.test\0.example.test" (an embedded zero byte).
    auto entry = [](uint8_t tag, const std::string& text) {
        Bytes b{tag, static_cast<uint8_t>(text.size())};
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    Bytes inner;
    for (const Bytes& e : {entry(0x81, "someone@example.test"), entry(0x82, "  www.example.test"),
                           entry(0x82, std::string("evil.test\0.example.test", 23))}) {
        inner.insert(inner.end(), e.begin(), e.end());
    }
    Bytes names{0x30, static_cast<uint8_t>(inner.size())};
    names.insert(names.end(), inner.begin(), inner.end());
    const int32_t n = static_cast<int32_t>(names.size());
    EXPECT_EQ(QuenbyMatchSubjectAltName("www.example.test", names.data(), n), 1);
    EXPECT_EQ(QuenbyMatchSubjectAltName("someone@example.test", names.data(), n), 0);
    EXPECT_EQ(QuenbyMatchSubjectAltName("evil.test", names.data(), n), 0);
    // Truncated lists never match and never read past the end.
    for (int32_t cut = 0; cut < n; ++cut) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[cut == 0 ? 1 : cut]);
        std::memcpy(copy.get(), names.data(), cut);
        EXPECT_EQ(QuenbyMatchSubjectAltName("www.example.test", copy.get(), cut), 0) << cut;
    }
}

TEST_F(QuenbyCert, CommonNameWithAZeroByteMatchesNothing) {
    // "cn.example.test" becomes "cn\0example.test": read as text it would be "cn".
    Bytes der = World::get().der("leafCnOnly");
    const std::string cn = "cn.example.test";
    auto at = std::search(der.begin(), der.end(), cn.begin(), cn.end());
    ASSERT_NE(at, der.end());
    at[2] = 0;
    auto cert = parse(der);
    EXPECT_STREQ(cert->subject.common, "");
    for (const char* host : {"cn", "cn.example.test", "cnexample.test"}) {
        EXPECT_EQ(QuenbyMatchCertHost(cert.get(), der.data(), static_cast<int32_t>(der.size()), host), 0)
            << host;
    }
}

TEST_F(QuenbyCert, CommonNameCountsOnlyWithoutSubjectAltName) {
    struct Case {
        const char* cert;
        const char* host;
        bool match;
    };
    const Case cases[] = {
        {"leafCnOnly", "cn.example.test", true},     {"leafSanOther", "other.example.test", true},
        {"leafSanOther", "www.example.test", false}, // its common name is not consulted
        {"leafWild", "x.example.test", true},        {"leafSuffixWild", "example.test", false},
    };
    for (const Case& c : cases) {
        const Bytes& der = World::get().der(c.cert);
        auto cert = parse(der);
        EXPECT_EQ(QuenbyMatchCertHost(cert.get(), der.data(), static_cast<int32_t>(der.size()), c.host) == 1,
                  c.match)
            << c.cert << " / " << c.host;
    }
}

TEST_F(QuenbyCert, CertificateMessageOutcomes) {
    ASSERT_EQ(addCA(World::get().pem("rootRsa")), 1);
    ASSERT_EQ(addCA(World::get().pem("rootEc")), 1);
    ASSERT_EQ(addCA(World::get().pem("rootEc384")), 1);
    struct Case {
        const char* name;
        std::vector<std::string> chain;
        const char* host;
        int32_t state;
        int32_t alert;
        const char* recorded; // common name recorded as the certificate information, "" = none
    };
    const int32_t ok = QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE;
    const int32_t none = QUENBY_CERT_ALERT_NONE;
    const Case cases[] = {
        {"rsa chain", {"leaf", "interRsa"}, "www.example.test", ok, none, ""},
        {"rsa chain with root sent", {"leaf", "interRsa", "rootRsa"}, "www.example.test", ok, none, ""},
        {"wildcard", {"leafWild", "interRsa"}, "api.example.test", ok, none, ""},
        {"wildcard two labels",
         {"leafWild", "interRsa"},
         "a.b.example.test",
         QUENBY_CERTMSG_FAIL_HOST,
         QUENBY_CERT_ALERT_CERTIFICATE_UNKNOWN,
         "*.example.test"},
        {"wildcard public suffix",
         {"leafSuffixWild", "interRsa"},
         "example.test",
         QUENBY_CERTMSG_FAIL_HOST,
         QUENBY_CERT_ALERT_CERTIFICATE_UNKNOWN,
         "*.test"},
        {"ec p-256 root", {"leafUnderEc"}, "ec.example.test", ok, none, ""},
        {"ec p-384 root", {"leafUnderEc384"}, "ec384.example.test", ok, none, ""},
        {"rsa-pss signature", {"leafPss"}, "pss.example.test", ok, none, ""},
        {"notAfter 9999", {"leaf9999", "interRsa"}, "www.example.test", ok, none, ""},
        {"expired leaf",
         {"leafExpired", "interRsa"},
         "www.example.test",
         QUENBY_CERTMSG_FAIL_EXPIRED,
         QUENBY_CERT_ALERT_CERTIFICATE_EXPIRED,
         ""},
        {"not yet valid",
         {"leafFuture", "interRsa"},
         "www.example.test",
         QUENBY_CERTMSG_FAIL_EXPIRED,
         QUENBY_CERT_ALERT_CERTIFICATE_EXPIRED,
         ""},
        {"wrong host",
         {"leaf", "interRsa"},
         "www.other.test",
         QUENBY_CERTMSG_FAIL_HOST,
         QUENBY_CERT_ALERT_CERTIFICATE_UNKNOWN,
         "www.example.test"},
        {"intermediate missing",
         {"leaf"},
         "www.example.test",
         QUENBY_CERTMSG_STATE_FETCHING_CA,
         QUENBY_CERT_ALERT_UNKNOWN_CA,
         "Test RSA Intermediate"},
        {"intermediate not a CA",
         {"leafUnderNotCa", "interNotCa"},
         "www.example.test",
         QUENBY_CERTMSG_STATE_FETCHING_CA,
         QUENBY_CERT_ALERT_UNKNOWN_CA,
         "Not A CA"},
        {"path length exceeded",
         {"leafDeep", "interDeep", "interRsa"},
         "www.example.test",
         QUENBY_CERTMSG_STATE_FETCHING_CA,
         QUENBY_CERT_ALERT_UNKNOWN_CA,
         "Test RSA Intermediate"},
        {"unknown critical extension",
         {"leafCritical", "interRsa"},
         "www.example.test",
         QUENBY_CERTMSG_FAIL_BAD_CERT,
         QUENBY_CERT_ALERT_BAD_CERTIFICATE,
         ""},
        {"untrusted root",
         {"leafMakers", "makersRoot"},
         "api.makers.test",
         QUENBY_CERTMSG_STATE_FETCHING_CA,
         QUENBY_CERT_ALERT_UNKNOWN_CA,
         "Makers Root"},
    };
    for (const Case& c : cases) {
        Outcome out = receive(c.chain, c.host);
        EXPECT_EQ(out.state, c.state) << c.name;
        EXPECT_EQ(out.alert, c.alert) << c.name;
        EXPECT_EQ(std::string(out.record.set ? out.record.info.ident.common : ""), c.recorded) << c.name;
    }
    // The same in the TLS 1.3 form (request context and per-entry extensions).
    EXPECT_EQ(receive({"leaf", "interRsa"}, "www.example.test", 0, true).state, ok);
    EXPECT_EQ(receive({"leafExpired", "interRsa"}, "www.example.test", 0, true).state,
              QUENBY_CERTMSG_FAIL_EXPIRED);
}

// A copy of a certificate whose extension list holds one extension twice: the first extension comes
// again with its value replaced (the signature no longer matters: such a certificate must not parse).
Bytes withRepeatedExtension(const Bytes& der, const Bytes& replacementValue) {
    struct Tlv {
        uint8_t tag;
        size_t header;
        size_t length;
    };
    auto read = [&](const Bytes& b, size_t at) {
        Tlv t{b[at], 2, b[at + 1]};
        if (b[at + 1] & 0x80) {
            size_t n = b[at + 1] & 0x7F;
            t.length = 0;
            for (size_t i = 0; i < n; ++i) {
                t.length = (t.length << 8) | b[at + 2 + i];
            }
            t.header = 2 + n;
        }
        return t;
    };
    auto encode = [](uint8_t tag, const Bytes& value) {
        Bytes out{tag};
        if (value.size() < 0x80) {
            out.push_back(static_cast<uint8_t>(value.size()));
        } else if (value.size() < 0x100) {
            out.insert(out.end(), {0x81, static_cast<uint8_t>(value.size())});
        } else {
            out.insert(out.end(),
                       {0x82, static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())});
        }
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    auto children = [&](const Bytes& b, size_t from, size_t to) {
        std::vector<Bytes> out;
        while (from < to) {
            Tlv t = read(b, from);
            out.emplace_back(b.begin() + from, b.begin() + from + t.header + t.length);
            from += t.header + t.length;
        }
        return out;
    };
    auto value = [&](const Bytes& element) {
        Tlv t = read(element, 0);
        return Bytes(element.begin() + t.header, element.end());
    };
    auto join = [](const std::vector<Bytes>& parts) {
        Bytes out;
        for (const Bytes& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    Tlv outer = read(der, 0);
    std::vector<Bytes> top = children(der, outer.header, outer.header + outer.length);
    Bytes tbsValue = value(top[0]);
    std::vector<Bytes> tbs = children(tbsValue, 0, tbsValue.size());
    for (Bytes& field : tbs) {
        if (field[0] != 0xA3) {
            continue;
        }
        Bytes listValue = value(value(field));
        std::vector<Bytes> exts = children(listValue, 0, listValue.size());
        std::vector<Bytes> parts = children(value(exts[0]), 0, value(exts[0]).size());
        parts.back() = encode(0x04, replacementValue);
        exts.push_back(encode(0x30, join(parts)));
        field = encode(0xA3, encode(0x30, join(exts)));
    }
    top[0] = encode(0x30, join(tbs));
    return encode(0x30, join(top));
}

TEST_F(QuenbyCert, ChainBuildingOutcomes) {
    World& world = World::get();
    for (int i = 0; i < World::kMazeSize; ++i) {
        (void)world.der("maze" + std::to_string(i));
    }
    const int32_t ok = QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE;
    const int32_t fetch = QUENBY_CERTMSG_STATE_FETCHING_CA;
    const int32_t none = QUENBY_CERT_ALERT_NONE;
    const int32_t unknownCa = QUENBY_CERT_ALERT_UNKNOWN_CA;
    struct Case {
        const char* name;
        std::vector<std::string> anchors;
        std::vector<std::string> chain;
        int32_t state;
        int32_t alert;
        const char* recorded; // common name asked of the CA fetch, "" = none
    };
    std::vector<std::string> maze = {"leafMaze"};
    for (int i = World::kMazeSize - 1; i >= 0; --i) {
        maze.push_back("maze" + std::to_string(i));
    }
    const Case cases[] = {
        {"forged leaf, genuine intermediate",
         {"rootRsa"},
         {"leafForged", "interRsa"},
         fetch,
         unknownCa,
         "Test RSA Intermediate"},
        {"forged leaf, its own intermediate",
         {"rootRsa"},
         {"leafForged", "interRsaImpostor"},
         fetch,
         unknownCa,
         "Test EC Root"},
        {"intermediate restricted to e-mail",
         {"rootRsa"},
         {"leafUnderEmail", "interEmail"},
         fetch,
         unknownCa,
         "Email Intermediate"},
        {"intermediate for servers", {"rootRsa"}, {"leafUnderServer", "interServer"}, ok, none, ""},
        {"leaf for clients only",
         {"rootRsa"},
         {"leafClientOnly", "interRsa"},
         QUENBY_CERTMSG_FAIL_UNTRUSTED,
         QUENBY_CERT_ALERT_UNSUPPORTED_CERTIFICATE,
         ""},
        {"unparseable alternative skipped",
         {"rootRsa"},
         {"leaf", "interRsaSha512", "interRsa"},
         ok,
         none,
         ""},
        {"unparseable alternative only",
         {"rootRsa"},
         {"leaf", "interRsaSha512"},
         fetch,
         unknownCa,
         "Test RSA Intermediate"},
        {"first candidate a dead end", {"rootRsa"}, {"leaf", "interRsaCross", "interRsa"}, ok, none, ""},
        {"cross-signed intermediate", {"rootOther"}, {"leaf", "interRsa", "interRsaCross"}, ok, none, ""},
        {"cross-signed root", {"rootEc"}, {"leaf", "interRsa", "rootRsaCross"}, ok, none, ""},
        {"cross-signed root, new root trusted",
         {"rootRsa"},
         {"leaf", "interRsa", "rootRsaCross"},
         ok,
         none,
         ""},
        {"two intermediates in order", {"rootRsa"}, {"leafLow", "interLow", "interTop"}, ok, none, ""},
        {"two intermediates root first",
         {"rootRsa"},
         {"leafLow", "rootRsa", "interTop", "interLow"},
         ok,
         none,
         ""},
        {"two intermediates reversed", {"rootRsa"}, {"leafLow", "interTop", "interLow"}, ok, none, ""},
        {"candidate issuer in the list tried", {"rootEc", "rootRsa"}, {"leaf", "interRsa"}, ok, none, ""},
        {"rsa-1024 server key",
         {"rootRsa"},
         {"leafRsa1024", "interRsa"},
         QUENBY_CERTMSG_FAIL_BAD_CERT,
         QUENBY_CERT_ALERT_BAD_CERTIFICATE,
         ""},
        {"p-521 server key",
         {"rootRsa"},
         {"leafP521", "interRsa"},
         QUENBY_CERTMSG_FAIL_BAD_CERT,
         QUENBY_CERT_ALERT_BAD_CERTIFICATE,
         ""},
        {"p-384 server key", {"rootRsa"}, {"leafP384", "interRsa"}, ok, none, ""},
        {"maze of candidate issuers", {"rootRsa"}, maze, fetch, unknownCa, "Maze CA"},
    };
    for (const Case& c : cases) {
        QuenbyCACertShutdown();
        for (const std::string& anchor : c.anchors) {
            ASSERT_EQ(addCA(world.pem(anchor)), 1) << c.name;
        }
        Outcome out = receive(c.chain, "www.example.test");
        EXPECT_EQ(out.state, c.state) << c.name;
        EXPECT_EQ(out.alert, c.alert) << c.name;
        EXPECT_EQ(std::string(out.record.set ? out.record.info.ident.common : ""), c.recorded) << c.name;
        EXPECT_LE(out.work, QUENBY_CHAIN_WORK_MAX) << c.name;
    }

    // The maze costs its full budget and no more, in either message form.
    QuenbyCACertShutdown();
    ASSERT_EQ(addCA(world.pem("rootRsa")), 1);
    for (bool tls13 : {false, true}) {
        Outcome out = receive(maze, "www.example.test", 0, tls13);
        EXPECT_EQ(out.state, fetch);
        EXPECT_GE(out.work, QUENBY_CHAIN_WORK_MAX - 2);
        EXPECT_LE(out.work, QUENBY_CHAIN_WORK_MAX);
    }
    // A short honest chain costs a few signature checks.
    EXPECT_LE(receive({"leaf", "interRsa"}, "www.example.test").work, 6);
}

// Long paths, cycles, self-issued CAs and trusted intermediates: the builder is bounded by its work, not
// by how many certificates the server sends.
TEST_F(QuenbyCert, PathBuildingCases) {
    World& world = World::get();
    const int32_t ok = QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE;
    const int32_t fetch = QUENBY_CERTMSG_STATE_FETCHING_CA;
    const int32_t expired = QUENBY_CERTMSG_FAIL_EXPIRED;
    std::vector<std::string> longPath = {"leafLong"};
    for (int i = 1; i <= World::kLongCAs; ++i) {
        longPath.push_back("long" + std::to_string(i));
    }
    std::vector<std::string> longReversed = {"leafLong"};
    longReversed.insert(longReversed.end(), longPath.rbegin(), longPath.rend() - 1);
    std::vector<std::string> maze = {"leafMaze"};
    for (int i = World::kMazeSize - 1; i >= 0; --i) {
        maze.push_back("maze" + std::to_string(i));
    }
    // 64 certificates are read: the issuer as the 64th is found, as the 65th it is not.
    std::vector<std::string> full = {"leaf"};
    full.insert(full.end(), QUENBY_CHAIN_CERTS_MAX - 2, "rootEc");
    full.push_back("interRsa");
    std::vector<std::string> overfull = full;
    overfull.insert(overfull.end() - 1, "rootEc");
    struct Case {
        const char* name;
        std::vector<std::string> anchors;        // added with QuenbySetCACert
        std::vector<std::string> trustedRecords; // added as deployment records
        std::vector<std::string> chain;
        int32_t state;
        const char* recorded; // common name asked of the CA fetch, "" = none
    };
    const Case cases[] = {
        {"35 certificates", {"rootLong"}, {}, longPath, ok, ""},
        {"35 certificates, intermediates reversed", {"rootLong"}, {}, longReversed, ok, ""},
        {"35 certificates, root unknown", {}, {}, longPath, fetch, "Long Root"},
        {"64 certificates read", {"rootRsa"}, {}, full, ok, ""},
        {"65th certificate left out", {"rootRsa"}, {}, overfull, fetch, "Test RSA Intermediate"},
        {"cycle walked into first",
         {"cycleRoot"},
         {},
         {"leafCycle", "cycleAbyB", "cycleB", "cycleA"},
         ok,
         ""},
        {"cycle without a way out",
         {"cycleRoot"},
         {},
         {"leafCycle", "cycleAbyB", "cycleB"},
         fetch,
         "Cycle A"},
        {"self-issued CA under path length 0",
         {"rootRsa"},
         {},
         {"leafRollover", "rolloverNew", "rollover"},
         ok,
         ""},
        {"trusted intermediate as the anchor", {}, {"interRsa"}, {"leaf", "interRsa", "rootRsa"}, ok, ""},
        {"trusted intermediate of an expired root",
         {"rootExpired", "interUnderExpired"},
         {},
         {"leafUnder_interUnderExpired", "interUnderExpired"},
         ok,
         ""},
        {"expired root alone",
         {"rootExpired"},
         {},
         {"leafUnder_interUnderExpired", "interUnderExpired"},
         expired,
         ""},
        {"maze of candidate issuers", {"rootRsa"}, {}, maze, fetch, "Maze CA"},
    };
    for (const Case& c : cases) {
        QuenbyCACertShutdown();
        for (const std::string& anchor : c.anchors) {
            ASSERT_EQ(addCA(world.pem(anchor)), 1) << c.name;
        }
        for (const std::string& record : c.trustedRecords) {
            std::string text = world.pem(record);
            ASSERT_EQ(QuenbyCACertAddTrusted(text.data(), static_cast<int32_t>(text.size())), 1) << c.name;
        }
        for (bool tls13 : {false, true}) {
            Outcome out = receive(c.chain, "www.example.test", 0, tls13);
            EXPECT_EQ(out.state, c.state) << c.name;
            EXPECT_EQ(std::string(out.record.set ? out.record.info.ident.common : ""), c.recorded) << c.name;
            EXPECT_LE(out.work, QUENBY_CHAIN_WORK_MAX) << c.name;
        }
    }
}

// Points 1-3 at the level of one message: weak intermediates are passed over for a sound alternative.
TEST_F(QuenbyCert, WeakCertificatesAreLeftForSoundOnes) {
    ASSERT_EQ(addCA(World::get().pem("rootRsa")), 1);
    struct Case {
        const char* name;
        std::vector<std::string> chain;
        int32_t state;
    };
    const Case cases[] = {
        {"sha-1 intermediate", {"leafUnder_interSha1", "interSha1"}, QUENBY_CERTMSG_STATE_FETCHING_CA},
        {"rsa-1024 intermediate",
         {"leafUnder_interRsa1024", "interRsa1024"},
         QUENBY_CERTMSG_STATE_FETCHING_CA},
        {"version 1 leaf", {"leafV1"}, QUENBY_CERTMSG_FAIL_BAD_CERT},
        {"ca as the leaf", {"leafCaTrue"}, QUENBY_CERTMSG_FAIL_BAD_CERT},
        {"keyCertSign leaf", {"leafCertSign"}, QUENBY_CERTMSG_FAIL_BAD_CERT},
        {"md5 leaf", {"leafMd5", "interRsa"}, QUENBY_CERTMSG_FAIL_BAD_CERT},
        {"constrained intermediate, name inside",
         {"leafNcInside", "interNc"},
         QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE},
    };
    for (const Case& c : cases) {
        const char* host =
            std::string(c.chain[0]) == "leafNcInside" ? "www.allowed.test" : "www.example.test";
        EXPECT_EQ(receive(c.chain, host).state, c.state) << c.name;
    }
    // The parser keeps what the rules need.
    auto v1 = parse(World::get().der("leafV1"));
    EXPECT_EQ(v1->version, 1);
    auto leaf = parse(World::get().der("leaf"));
    EXPECT_EQ(leaf->version, 3);
    EXPECT_EQ(leaf->keyUsagePresent, 1);
    EXPECT_EQ(leaf->keyCertSign, 0);
    auto nc = parse(World::get().der("interNc"));
    EXPECT_GT(nc->nameConstraintsLength, 0);
    EXPECT_EQ(nc->keyCertSign, 1);
}

// Name constraints against the names of a certificate: dNSName subtrees, excluded and permitted, with the
// wildcard leaf "*.example.test" and the plain leaf "www.example.test".
TEST_F(QuenbyCert, NameConstraintsOfDnsNames) {
    auto tlv = [](uint8_t tag, const Bytes& value) {
        Bytes out{tag, static_cast<uint8_t>(value.size())};
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    auto constraints = [&](uint8_t list, const std::string& base) {
        Bytes name(base.begin(), base.end());
        return tlv(0x30, tlv(list, tlv(0x30, tlv(0x82, name))));
    };
    const uint8_t permitted = 0xA0, excluded = 0xA1;
    struct Case {
        const char* cert;
        uint8_t list;
        const char* base;
        bool allowed;
    };
    const Case cases[] = {
        {"leaf", permitted, "example.test", true},
        {"leaf", permitted, ".example.test", true},
        {"leaf", permitted, "www.example.test", true},
        {"leaf", permitted, "ample.test", false},
        {"leaf", permitted, "other.test", false},
        {"leaf", excluded, "EXAMPLE.test", false},
        {"leaf", excluded, "w.example.test", true},
        {"leafWild", permitted, "example.test", true},
        {"leafWild", permitted, "www.example.test", false},
        {"leafWild", excluded, "www.example.test", false}, // the wildcard stands for it
        {"leafWild", excluded, ".www.example.test", false},
        {"leafWild", excluded, "a.b.example.test", true},
        {"leafWild", excluded, "other.test", true},
        {"leafCnOnly", permitted, "example.test", true}, // the common name counts without subjectAltName
        {"leafCnOnly", permitted, "other.test", false},
    };
    for (const Case& c : cases) {
        const Bytes& der = World::get().der(c.cert);
        auto cert = parse(der);
        Bytes nc = constraints(c.list, c.base);
        EXPECT_EQ(QuenbyNameConstraintsAllow(nc.data(), static_cast<int32_t>(nc.size()), cert.get(),
                                             der.data(), static_cast<int32_t>(der.size()), 1, nullptr) == 1,
                  c.allowed)
            << c.cert << (c.list == permitted ? " permitted " : " excluded ") << c.base;
    }
}

// The names host matching uses, as it reads them: after the skipped leading bytes, the common name only
// without subjectAltName.
TEST_F(QuenbyCert, HostNamesAreTheNamesMatchingUses) {
    struct Case {
        const char* cert;
        std::vector<std::pair<int32_t, std::string>> names;
    };
    const Case cases[] = {
        {"leafSkipByte", {{QUENBY_HOSTNAME_DNS, "victim.test"}}},
        {"leafCnIp", {{QUENBY_HOSTNAME_COMMON, "127.0.0.1"}}},
        {"leafSanOther", {{QUENBY_HOSTNAME_DNS, "other.example.test"}}},
        {"leafBarsOutside", {{QUENBY_HOSTNAME_DNS, "www.shop.test"}, {QUENBY_HOSTNAME_DNS, "127.0.0.1"}}},
    };
    for (const Case& c : cases) {
        const Bytes& der = World::get().der(c.cert);
        auto cert = parse(der);
        QuenbyHostNamesT names;
        QuenbyHostNamesBegin(&names, cert.get(), der.data(), static_cast<int32_t>(der.size()));
        std::vector<std::pair<int32_t, std::string>> seen;
        while (QuenbyHostNamesNext(&names) > 0 && seen.size() < 8) {
            seen.emplace_back(names.kind, std::string(names.name, names.length));
        }
        EXPECT_EQ(seen, c.names) << c.cert;
        EXPECT_EQ(QuenbyMatchCertHost(cert.get(), der.data(), static_cast<int32_t>(der.size()),
                                      c.names[0].second.c_str()),
                  1)
            << c.cert;
    }
}

// Hosts the connection reaches as addresses, in every form its lookup reads as one.
TEST_F(QuenbyCert, IpLiteralHostsAreReadAsTheLookupReadsThem) {
    const Bytes loopback{127, 0, 0, 1};
    Bytes mapped(16, 0);
    mapped[10] = mapped[11] = 0xFF;
    std::copy(loopback.begin(), loopback.end(), mapped.begin() + 12);
    Bytes v6one(16, 0);
    v6one[15] = 1;
    Bytes linkLocal(16, 0);
    linkLocal[0] = 0xFE;
    linkLocal[1] = 0x80;
    linkLocal[15] = 1;
    struct Case {
        const char* host;
        Bytes address; // empty: a host name
    };
    const Case cases[] = {
        {"127.0.0.1", loopback},
        {"127.1", loopback},
        {"0x7f.1", loopback},
        {"0X7F000001", loopback},
        {"017700000001", loopback},
        {"2130706433", loopback},
        {"127.0.0.01", loopback},
        {"383.0.0.1", loopback}, // four dotted parts, each cut to a byte
        {"0.0.0.0", Bytes{0, 0, 0, 0}},
        {"::1", v6one},
        {"::ffff:127.0.0.1", mapped},
        {"fe80::1%lo", linkLocal},
        {"www.example.test", {}},
        {"127.0.0.1.", {}},
        {"0x", {}},
        {"08.1.1.1", Bytes{8, 1, 1, 1}}, // four dotted parts are read as decimal
        {"08.1", {}},
        {"4294967296", {}},
        {"1.2.3.256", Bytes{1, 2, 3, 0}}, // four dotted parts again
        {"1.2.65536", {}},
        {"deadbeef", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        uint8_t address[QUENBY_HOST_ADDRESS_MAX] = {};
        int32_t length = QuenbyHostAddress(c.host, address);
        EXPECT_EQ(Bytes(address, address + length), c.address) << c.host;
    }
}

// A certificate name stands for every host it can match: an exclusion passes only when none of them falls
// under it, a permission only when all do; an IP-literal host meets the iPAddress constraints whatever
// name matched it.
TEST_F(QuenbyCert, NameConstraintsJudgeEveryHostANameCanMatch) {
    auto tlv = [](uint8_t tag, const Bytes& value) {
        Bytes out{tag, static_cast<uint8_t>(value.size())};
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    auto dns = [&](uint8_t list, const std::string& base) {
        return tlv(0x30, tlv(list, tlv(0x30, tlv(0x82, Bytes(base.begin(), base.end())))));
    };
    auto ip = [&](uint8_t list, const Bytes& range) {
        return tlv(0x30, tlv(list, tlv(0x30, tlv(0x87, range))));
    };
    const uint8_t permitted = 0xA0, excluded = 0xA1;
    const Bytes loopback8{127, 0, 0, 0, 255, 0, 0, 0};
    const Bytes ten8{10, 0, 0, 0, 255, 0, 0, 0};
    struct Case {
        const char* cert;
        Bytes nc;
        const char* host; // nullptr: none
        bool allowed;
    };
    const Case cases[] = {
        {"leafSkipByte", dns(excluded, "victim.test"), nullptr, false},
        {"leafSkipByte", dns(permitted, "victim.test"), nullptr, true},
        {"leafInLabelWild", dns(excluded, "login.shop.test"), nullptr, false},
        {"leafInLabelWild", dns(excluded, "xlogin.shop.test"), nullptr, false},
        {"leafInLabelWild", dns(excluded, "ogin.shop.test"), nullptr, true}, // the star is one or more
        {"leafInLabelWild", dns(excluded, "x.login.shop.test"), nullptr, true},
        {"leafInLabelWild", dns(excluded, "shop.test"), nullptr, false},
        {"leafInLabelWild", dns(permitted, "shop.test"), nullptr, true},
        {"leafInLabelWild", dns(permitted, "login.shop.test"), nullptr, false},
        {"leafInLabelWild", dns(permitted, ".shop.test"), nullptr, true},
        {"leafCnInLabelWild", dns(excluded, "login.shop.test"), nullptr, false},
        {"leafNcInLabelInside", dns(permitted, "allowed.test"), nullptr, true},
        {"leafNcInLabelInside", dns(permitted, "www.allowed.test"), nullptr, false},
        {"leafNcInLabelInside", dns(excluded, "www.allowed.test"), nullptr, false},
        {"leafNcInLabelInside", dns(excluded, "w.allowed.test"), nullptr, true},
        {"leafIpAsName", ip(excluded, loopback8), nullptr, true}, // no address to judge without the host
        {"leafIpAsName", ip(excluded, loopback8), "127.0.0.1", false},
        {"leafIpAsName", ip(excluded, loopback8), "::ffff:127.0.0.1", false},
        {"leafIpAsName", ip(excluded, ten8), "127.0.0.1", true},
        {"leafIpAsName", ip(permitted, loopback8), "127.0.0.1", true},
        {"leafIpAsName", ip(permitted, ten8), "127.0.0.1", false},
        {"leafIpShortAsName", ip(excluded, loopback8), "127.1", false},
        {"leafCnIp", ip(excluded, loopback8), "127.0.0.1", false},
        {"leafCnIp", ip(excluded, loopback8), "www.example.test", true},
    };
    for (const Case& c : cases) {
        const Bytes& der = World::get().der(c.cert);
        auto cert = parse(der);
        EXPECT_EQ(QuenbyNameConstraintsAllow(c.nc.data(), static_cast<int32_t>(c.nc.size()), cert.get(),
                                             der.data(), static_cast<int32_t>(der.size()), 1, c.host) == 1,
                  c.allowed)
            << c.cert << " " << (c.host != nullptr ? c.host : "-") << " row " << (&c - cases);
    }
    // The common name is a host name of the leaf only.
    const Bytes& der = World::get().der("leafCnIp");
    auto cert = parse(der);
    Bytes nc = dns(permitted, "allowed.test");
    EXPECT_EQ(QuenbyNameConstraintsAllow(nc.data(), static_cast<int32_t>(nc.size()), cert.get(), der.data(),
                                         static_cast<int32_t>(der.size()), 0, nullptr),
              1);
}

// Names times subtrees is what a peer controls: a check that would cost more than the budget allows nothing.
TEST_F(QuenbyCert, NameConstraintChecksAreBounded) {
    auto tlv = [](uint8_t tag, const Bytes& value) {
        Bytes out{tag};
        size_t n = value.size();
        if (n < 0x80) {
            out.push_back(static_cast<uint8_t>(n));
        } else {
            out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                   static_cast<uint8_t>(n)});
        }
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    // permitted: many unrelated names, then the two the leaf holds
    auto constraints = [&](int unrelated) {
        Bytes list;
        for (int i = 0; i < unrelated + 2; ++i) {
            std::string name = i == unrelated ? "allowed.test" : i > unrelated ? "example.test" : "n.test";
            Bytes subtree = tlv(0x30, tlv(0x82, Bytes(name.begin(), name.end())));
            list.insert(list.end(), subtree.begin(), subtree.end());
        }
        return tlv(0x30, tlv(0xA0, list));
    };
    const Bytes& der = World::get().der("leafNcOneOutside"); // two dNSNames and a subject
    auto cert = parse(der);
    Bytes within = constraints(QUENBY_NAME_CHECKS_MAX / 4);
    EXPECT_EQ(QuenbyNameConstraintsAllow(within.data(), static_cast<int32_t>(within.size()), cert.get(),
                                         der.data(), static_cast<int32_t>(der.size()), 1, nullptr),
              1);
    Bytes beyond = constraints(QUENBY_NAME_CHECKS_MAX / 2);
    EXPECT_EQ(QuenbyNameConstraintsAllow(beyond.data(), static_cast<int32_t>(beyond.size()), cert.get(),
                                         der.data(), static_cast<int32_t>(der.size()), 1, nullptr),
              0);
}

TEST_F(QuenbyCert, RepeatedExtensionIsMalformed) {
    ASSERT_EQ(addCA(World::get().pem("rootRsa")), 1);
    // GeneralNames { dNSName "evil.test" } as a second subjectAltName.
    const std::string evil = "evil.test";
    Bytes names{0x30, static_cast<uint8_t>(evil.size() + 2), 0x82, static_cast<uint8_t>(evil.size())};
    names.insert(names.end(), evil.begin(), evil.end());
    Bytes twice = withRepeatedExtension(World::get().der("leafSanOther"), names);
    int32_t rc = 0;
    (void)parse(twice, &rc);
    EXPECT_EQ(rc, QUENBY_CERTPARSE_EXTENSIONS);
    (void)parse(World::get().der("leafSanOther"), &rc);
    EXPECT_EQ(rc, 0);
    QuenbyCertRecordT record{};
    QuenbyCertMsgT msg{};
    msg.hostName = "evil.test";
    msg.record = &record;
    Bytes body = certificateMessage({twice, World::get().der("interRsa")}, false);
    EXPECT_EQ(QuenbyRecvCertificate(&msg, body.data(), static_cast<int32_t>(body.size())),
              QUENBY_CERTMSG_FAIL_BAD_CERT);
}

TEST_F(QuenbyCert, UntrustedRootIsTrustedOnceAdded) {
    Outcome before = receive({"leaf", "interRsa", "rootRsa"}, "www.example.test");
    EXPECT_EQ(before.state, QUENBY_CERTMSG_STATE_FETCHING_CA);
    ASSERT_TRUE(before.record.set);
    EXPECT_STREQ(before.record.info.ident.common, "Test RSA Root");
    EXPECT_EQ(before.record.info.keySize, 256);
    ASSERT_EQ(addCA(World::get().pem("rootRsa")), 1);
    EXPECT_EQ(receive({"leaf", "interRsa", "rootRsa"}, "www.example.test").state,
              QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE);
}

TEST_F(QuenbyCert, MakersCertificateAuthority) {
    std::string trusted = "Quenby-CA-Flags: 1\n" + World::get().pem("makersRoot");
    ASSERT_EQ(QuenbyCACertAddTrusted(trusted.data(), static_cast<int32_t>(trusted.size())), 1);
    ASSERT_EQ(addCA(World::get().pem("rootRsa")), 1);
    struct Case {
        const char* name;
        std::vector<std::string> chain;
        const char* host;
        int32_t state;
        int32_t alert;
        int32_t verifyResult;
    };
    const int32_t untrusted = QUENBY_CERTMSG_FAIL_UNTRUSTED;
    const int32_t unknownCa = QUENBY_CERT_ALERT_UNKNOWN_CA;
    const Case cases[] = {
        {"makers domain",
         {"leafMakers"},
         "api.makers.test",
         QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE,
         QUENBY_CERT_ALERT_NONE,
         QUENBY_VERIFY_OK},
        // no CA fetch is asked for: the chain ends with unknown_ca at once
        {"outside the makers' domains",
         {"leafMakersOutside"},
         "www.example.test",
         untrusted,
         unknownCa,
         QUENBY_VERIFY_MAKERS_DOMAIN},
        // the makers' CA does not waive the validity check
        {"expired under the makers' CA",
         {"leafMakersExpired"},
         "api.makers.test",
         QUENBY_CERTMSG_FAIL_EXPIRED,
         QUENBY_CERT_ALERT_CERTIFICATE_EXPIRED,
         QUENBY_VERIFY_OK},
        // only a CA with flag 2 vouches for the CA-fetch host
        {"fetch host without flag 2",
         {"leafMakersFetch"},
         kFetchHost,
         untrusted,
         unknownCa,
         QUENBY_VERIFY_FETCH_HOST},
        {"fetch host by a public CA",
         {"leafFetchByPublic"},
         kFetchHost,
         untrusted,
         unknownCa,
         QUENBY_VERIFY_FETCH_HOST},
        // the rules judge every name host matching may use, not the common name
        {"subjectAltName outside, common name inside",
         {"leafMakersSanOutside"},
         "localhost",
         untrusted,
         unknownCa,
         QUENBY_VERIFY_MAKERS_DOMAIN},
        {"one name of several outside",
         {"leafMakersOneOutside"},
         "api.makers.test",
         untrusted,
         unknownCa,
         QUENBY_VERIFY_MAKERS_DOMAIN},
        {"every name inside",
         {"leafMakersAllInside"},
         "makers.test",
         QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE,
         QUENBY_CERT_ALERT_NONE,
         QUENBY_VERIFY_OK},
        {"names unreadable past the matching one",
         {"leafMakersSanUnreadable"},
         "api.makers.test",
         untrusted,
         unknownCa,
         QUENBY_VERIFY_MAKERS_DOMAIN},
        // host matching takes the wildcard for the CA-fetch host too
        {"wildcard over the fetch host",
         {"leafMakersWild"},
         "api.makers.test",
         untrusted,
         unknownCa,
         QUENBY_VERIFY_FETCH_HOST},
        // a CA between the leaf and the record: the record's rules still judge the leaf's names
        {"through an intermediate, inside",
         {"leafUnderMakersInter", "makersInter"},
         "api.makers.test",
         QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE,
         QUENBY_CERT_ALERT_NONE,
         QUENBY_VERIFY_OK},
        {"through an intermediate, outside",
         {"leafUnderMakersInterOutside", "makersInter"},
         "localhost",
         untrusted,
         unknownCa,
         QUENBY_VERIFY_MAKERS_DOMAIN},
        // the intermediate's own name is no host's: "Makers Issuing CA" is judged by nothing
        {"through an intermediate named as a CA, inside",
         {"leafUnderMakersIssuing", "makersIssuing"},
         "api.makers.test",
         QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE,
         QUENBY_CERT_ALERT_NONE,
         QUENBY_VERIFY_OK},
        {"through an intermediate named as a CA, outside",
         {"leafUnderMakersIssuingOutside", "makersIssuing"},
         "localhost",
         untrusted,
         unknownCa,
         QUENBY_VERIFY_MAKERS_DOMAIN},
    };
    for (const Case& c : cases) {
        Outcome out = receive(c.chain, c.host);
        EXPECT_EQ(out.state, c.state) << c.name;
        EXPECT_EQ(out.alert, c.alert) << c.name;
        EXPECT_EQ(out.verifyResult, c.verifyResult) << c.name;
    }
    auto verify = [](const char* name) {
        const Bytes& der = World::get().der(name);
        auto cert = parse(der);
        return QuenbyVerifyCertificateChain(nullptr, cert.get(), der.data(), static_cast<int32_t>(der.size()),
                                            0);
    };
    EXPECT_EQ(verify("leafMakersOutside"), QUENBY_VERIFY_MAKERS_DOMAIN);
    EXPECT_EQ(verify("leafMakersSanOutside"), QUENBY_VERIFY_MAKERS_DOMAIN);
    EXPECT_EQ(verify("leafMakersFetch"), QUENBY_VERIFY_FETCH_HOST);
    EXPECT_EQ(verify("leafMakersWild"), QUENBY_VERIFY_FETCH_HOST);
    // A public CA's leaf that also names the CA-fetch host, through an intermediate: refused only where
    // that host is the CA-fetch service's.
    EXPECT_EQ(receive({"leafPublicInterSanFetch", "interRsa"}, "other.example").state,
              QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE);
    QuenbyCertSetMakersConfig(nullptr, vyx::test::kLocalFetchHost);
    Outcome viaPublic = receive({"leafPublicInterSanFetch", "interRsa"}, "other.example");
    EXPECT_EQ(viaPublic.state, untrusted);
    EXPECT_EQ(viaPublic.verifyResult, QUENBY_VERIFY_FETCH_HOST);
    QuenbyCertSetMakersConfig(nullptr, kFetchHost);

    // With flag 2 as well, the makers' CA vouches for the CA-fetch host.
    QuenbyCACertShutdown();
    trusted = "Quenby-CA-Flags: 3\n" + World::get().pem("makersRoot");
    ASSERT_EQ(QuenbyCACertAddTrusted(trusted.data(), static_cast<int32_t>(trusted.size())), 1);
    EXPECT_EQ(verify("leafMakersFetch"), QUENBY_VERIFY_OK);
    EXPECT_EQ(verify("leafMakersWild"), QUENBY_VERIFY_OK);
    EXPECT_EQ(verify("leafMakersSanOutside"), QUENBY_VERIFY_MAKERS_DOMAIN);
}

// A CA added below a makers' CA, fetched or given, keeps the makers' rule for what it vouches for. Its
// own name is no host's: a CA named as CAs usually are is added and vouches like one named inside the
// makers' domains.
TEST_F(QuenbyCert, CABelowTheMakersCAKeepsItsRule) {
    struct Inter {
        const char* cert;
        const char* common;
        const char* leafInside;
        const char* leafOutside;
    };
    const Inter inters[] = {
        {"makersInter", "issuing.makers.test", "leafUnderMakersInter", "leafUnderMakersInterOutside"},
        {"makersIssuing", "Makers Issuing CA", "leafUnderMakersIssuing", "leafUnderMakersIssuingOutside"},
    };
    for (const Inter& c : inters) {
        for (bool fetched : {true, false}) {
            SCOPED_TRACE(std::string(c.cert) + (fetched ? ", fetched" : ", given"));
            QuenbyCACertShutdown();
            std::string trusted = "Quenby-CA-Flags: 1\n" + World::get().pem("makersRoot");
            ASSERT_EQ(QuenbyCACertAddTrusted(trusted.data(), static_cast<int32_t>(trusted.size())), 1);
            std::string inter = World::get().pem(c.cert);
            const auto* data = reinterpret_cast<const uint8_t*>(inter.data());
            ASSERT_EQ(fetched ? QuenbySetCACertFetched(data, static_cast<int32_t>(inter.size()), nullptr)
                              : QuenbySetCACert(data, static_cast<int32_t>(inter.size())),
                      1);
            const QuenbyCACertT* added = QuenbyCACertFirst();
            while (QuenbyCACertNext(added) != nullptr) {
                added = QuenbyCACertNext(added);
            }
            EXPECT_STREQ(added->subject.common, c.common);
            EXPECT_EQ(added->flags, QUENBY_CACERT_FLAG_MAKERS);
            Outcome inside = receive({c.leafInside}, "api.makers.test");
            EXPECT_EQ(inside.state, QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE);
            Outcome outside = receive({c.leafOutside}, "localhost");
            EXPECT_EQ(outside.state, QUENBY_CERTMSG_FAIL_UNTRUSTED);
            EXPECT_EQ(outside.verifyResult, QUENBY_VERIFY_MAKERS_DOMAIN);
        }
    }
}

TEST_F(QuenbyCert, AddingCACertificates) {
    const std::string root = World::get().pem("rootRsa");
    EXPECT_EQ(addCA(root), 1);
    EXPECT_EQ(addCA(root), 0); // already in the list
    // Three blocks, the second of which does not verify (its issuer is not in the list): the first only.
    QuenbyCACertShutdown();
    std::string three =
        World::get().pem("rootEc") + World::get().pem("interDeep") + World::get().pem("rootEc384");
    EXPECT_EQ(addCA(three), 1);
    // An intermediate whose root is in the list chains to it.
    EXPECT_EQ(addCA(World::get().pem("rootRsa") + World::get().pem("interRsa")), 2);
    // Bare Base64 without markers is one certificate.
    std::string pem = World::get().pem("rootEc384");
    std::string body = pem.substr(pem.find('\n') + 1);
    body = body.substr(0, body.find("-----END"));
    EXPECT_EQ(addCA(body), 1);
    // A certificate that chains to nothing and is not self-signed is refused.
    QuenbyCACertShutdown();
    EXPECT_EQ(addCA(World::get().pem("interRsa")), QUENBY_SETCA_INVALID);
    EXPECT_EQ(addCA("not a certificate"), QUENBY_SETCA_INVALID);
    // More than 4,096 decoded bytes.
    std::string big =
        "-----BEGIN CERTIFICATE-----\n" + std::string(6000, 'A') + "\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(addCA(big), QUENBY_SETCA_TOO_LARGE);
    // Shutdown drops the added records and keeps the built-in ones.
    ASSERT_EQ(addCA(root), 1);
    QuenbyCACertShutdown();
    int count = 0;
    for (const QuenbyCACertT* ca = QuenbyCACertFirst(); ca != nullptr; ca = QuenbyCACertNext(ca)) {
        ++count;
    }
    EXPECT_EQ(count, 1);
}

TEST_F(QuenbyCert, FetchedCACertificatesMustChainToTheList) {
    auto fetched = [](const std::string& pem) {
        return QuenbySetCACertFetched(reinterpret_cast<const uint8_t*>(pem.data()),
                                      static_cast<int32_t>(pem.size()), nullptr);
    };
    // A self-signed answer never becomes a trust anchor, also when its signature is valid.
    EXPECT_EQ(fetched(World::get().pem("rootRsa")), QUENBY_SETCA_INVALID);
    EXPECT_EQ(fetched(World::get().pem("interRsa")), QUENBY_SETCA_INVALID);
    ASSERT_EQ(addCA(World::get().pem("rootRsa")), 1);
    // An intermediate that chains to a trusted root is added; a root after it stops the list.
    EXPECT_EQ(fetched(World::get().pem("interRsa") + World::get().pem("rootEc")), 1);
    EXPECT_EQ(receive({"leaf"}, "www.example.test").state, QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE);

    // Only CA certificates for servers, where their issuer's path length leaves room, become issuers.
    struct Case {
        const char* name;
        const char* cert;
        int32_t added;
    };
    const Case cases[] = {
        {"a server's own certificate", "leaf", QUENBY_SETCA_INVALID},
        {"a CA for e-mail only", "interEmail", QUENBY_SETCA_INVALID},
        {"a CA below a pathlen-0 intermediate", "interDeep", QUENBY_SETCA_INVALID},
        {"a CA for servers", "interServer", 1},
        {"a CA without purposes", "interTop", 1},
    };
    for (const Case& c : cases) {
        int32_t refused = 0;
        std::string pem = World::get().pem(c.cert);
        EXPECT_EQ(QuenbySetCACertFetched(reinterpret_cast<const uint8_t*>(pem.data()),
                                         static_cast<int32_t>(pem.size()), &refused),
                  c.added)
            << c.name;
        EXPECT_EQ(refused, c.added < 0 ? 1 : 0) << c.name;
    }
    // A fetched intermediate keeps its issuer's limit: below interRsa (pathlen 0) no CA may stand.
    EXPECT_EQ(receive({"leafDeep", "interDeep"}, "www.example.test").state, QUENBY_CERTMSG_STATE_FETCHING_CA);

    // Dates: checked when fetched (of the certificate and of its issuer) and whenever the record vouches.
    QuenbyCACertShutdown();
    ASSERT_EQ(addCA(World::get().pem("rootExpired")), 1);
    EXPECT_EQ(fetched(World::get().pem("interUnderExpired")), QUENBY_SETCA_INVALID);
    ASSERT_EQ(addCA(World::get().pem("rootRsa")), 1);
    ASSERT_EQ(fetched(World::get().pem("interRsa")), 1);
    EXPECT_EQ(receive({"leaf9999"}, "www.example.test").state, QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE);
    const int64_t after2040 = 2240611200; // 2041-01-01
    EXPECT_EQ(receive({"leaf9999"}, "www.example.test", after2040).state, QUENBY_CERTMSG_FAIL_EXPIRED);
    // A fetched CA keeps the name constraints of the CA it chains to.
    QuenbyCACertShutdown();
    ASSERT_EQ(addCA(World::get().pem("rootNc")), 1);
    ASSERT_EQ(fetched(World::get().pem("interUnderRootNc")), 1);
    EXPECT_EQ(receive({"leafUnderRootNcInter"}, "www.allowed.test").state,
              QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE);
    EXPECT_EQ(receive({"leafUnder_interUnderRootNc"}, "www.example.test").state,
              QUENBY_CERTMSG_STATE_FETCHING_CA);
}

TEST_F(QuenbyCert, ValidationCacheSkipsTheChecksForTwoHours) {
    ASSERT_EQ(addCA(World::get().pem("rootRsa")), 1);
    auto cache = std::make_unique<QuenbyCertCacheT>();
    std::memset(cache.get(), 0, sizeof(QuenbyCertCacheT));
    EXPECT_EQ(receive({"leaf", "interRsa"}, "www.example.test", 0, false, cache.get()).state,
              QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE);
    // Found again: trusted without a signature check; a host mismatch still fails.
    Outcome again = receive({"leaf", "interRsa"}, "www.example.test", 0, false, cache.get());
    EXPECT_EQ(again.state, QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE);
    EXPECT_EQ(again.work, 0);
    EXPECT_EQ(receive({"leaf", "interRsa"}, "www.other.test", 0, false, cache.get()).state,
              QUENBY_CERTMSG_FAIL_HOST);
    // With the root gone, the cached verdict no longer holds.
    QuenbyCACertShutdown();
    EXPECT_EQ(receive({"leaf", "interRsa"}, "www.example.test", 0, false, cache.get()).state,
              QUENBY_CERTMSG_STATE_FETCHING_CA);
    // The entry holds the time its path is valid: once the intermediate has expired the cached chain is
    // checked again, though its leaf lives on.
    ASSERT_EQ(addCA(World::get().pem("rootRsa")), 1);
    EXPECT_EQ(receive({"leaf9999", "interRsa"}, "www.example.test", 0, false, cache.get()).state,
              QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE);
    Outcome later = receive({"leaf9999", "interRsa"}, "www.example.test", 2240611200, false, cache.get());
    EXPECT_EQ(later.state, QUENBY_CERTMSG_FAIL_EXPIRED);
    EXPECT_GT(later.work, 0);
    EXPECT_EQ(receive({"leaf9999", "interRsa"}, "www.example.test", 0, false, cache.get()).work, 0);

    const uint8_t hash[QUENBY_CERT_CACHE_HASH_SIZE] = {1, 2, 3};
    const int64_t always = INT64_MAX;
    QuenbyCertCacheStore(cache.get(), 77, hash, 5000, 0, always);
    EXPECT_EQ(QuenbyCertCacheLookup(cache.get(), 77, hash, 5000 + QUENBY_CERT_CACHE_LIFETIME_MS, 0), 1);
    EXPECT_EQ(QuenbyCertCacheLookup(cache.get(), 78, hash, 5000, 0), 0);
    EXPECT_EQ(QuenbyCertCacheLookup(cache.get(), 77, hash, 5001 + QUENBY_CERT_CACHE_LIFETIME_MS, 0), 0);
    // Full: the oldest entry goes.
    for (uint32_t i = 0; i < QUENBY_CERT_CACHE_ENTRIES; ++i) {
        QuenbyCertCacheStore(cache.get(), static_cast<int32_t>(100 + i), hash, 10 + i, 0, always);
    }
    QuenbyCertCacheStore(cache.get(), 999, hash, 100, 0, always);
    EXPECT_EQ(QuenbyCertCacheLookup(cache.get(), 100, hash, 100, 0), 0);
    EXPECT_EQ(QuenbyCertCacheLookup(cache.get(), 101, hash, 100, 0), 1);
    EXPECT_EQ(QuenbyCertCacheLookup(cache.get(), 999, hash, 100, 0), 1);
}

// A cached verdict holds only under the trust settings it was made with: after any change the chain is
// judged again, and what the new settings accept is accepted again.
TEST_F(QuenbyCert, CachedVerdictsHoldOnlyUnderTheirTrustSettings) {
    const std::string makersRecord = "Quenby-CA-Flags: 1\n" + World::get().pem("makersRoot");
    struct Case {
        const char* name;
        std::vector<std::string> chain;
        const char* host;
        std::function<void()> change;
        int32_t state; // after the change
    };
    const std::vector<std::string> makersLeaf = {"leafMakers"};
    const std::vector<std::string> publicChain = {"leaf", "interRsa"};
    const Case cases[] = {
        {"another CA added", makersLeaf, "api.makers.test", [] { (void)addCA(World::get().pem("rootEc")); },
         QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE},
        {"the same settings set again", makersLeaf, "api.makers.test",
         [] { QuenbyCertSetMakersConfig(kMakersPatterns, kFetchHost); },
         QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE},
        {"makers' patterns without the leaf's name", makersLeaf, "api.makers.test",
         [] { QuenbyCertSetMakersConfig("*.other.test", nullptr); }, QUENBY_CERTMSG_FAIL_UNTRUSTED},
        {"CA-fetch host set to the leaf's name", makersLeaf, "api.makers.test",
         [] { QuenbyCertSetMakersConfig(nullptr, "api.makers.test"); }, QUENBY_CERTMSG_FAIL_UNTRUSTED},
        {"CA-fetch host set to a public leaf's name", publicChain, "www.example.test",
         [] { QuenbyCertSetMakersConfig(nullptr, "www.example.test"); }, QUENBY_CERTMSG_FAIL_UNTRUSTED},
        {"trusted root removed", publicChain, "www.example.test", [] { QuenbyCACertShutdown(); },
         QUENBY_CERTMSG_STATE_FETCHING_CA},
    };
    for (const Case& c : cases) {
        QuenbyCACertShutdown();
        QuenbyCertSetMakersConfig(kMakersPatterns, kFetchHost);
        ASSERT_EQ(QuenbyCACertAddTrusted(makersRecord.data(), static_cast<int32_t>(makersRecord.size())), 1);
        ASSERT_EQ(addCA(World::get().pem("rootRsa")), 1);
        auto cache = std::make_unique<QuenbyCertCacheT>();
        std::memset(cache.get(), 0, sizeof(QuenbyCertCacheT));
        EXPECT_EQ(receive(c.chain, c.host, 0, false, cache.get()).state, QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE)
            << c.name;
        EXPECT_EQ(receive(c.chain, c.host, 0, false, cache.get()).work, 0) << c.name;
        c.change();
        Outcome after = receive(c.chain, c.host, 0, false, cache.get());
        EXPECT_EQ(after.state, c.state) << c.name;
        EXPECT_GT(after.work, 0) << c.name;
    }
    QuenbyCertSetMakersConfig(kMakersPatterns, kFetchHost);
}

// Connections judge chains against one cache while the owner changes the makers' settings: no verdict
// outlives the settings it was made under (ThreadSanitizer watches the settings and the cache).
TEST_F(QuenbyCert, TrustSettingsChangeWhileChainsAreJudged) {
    const std::string makersRecord = "Quenby-CA-Flags: 1\n" + World::get().pem("makersRoot");
    ASSERT_EQ(QuenbyCACertAddTrusted(makersRecord.data(), static_cast<int32_t>(makersRecord.size())), 1);
    auto cache = std::make_unique<QuenbyCertCacheT>();
    std::memset(cache.get(), 0, sizeof(QuenbyCertCacheT));
    NetLibCritT crit = nullptr;
    ASSERT_EQ(NetLibCritInitAlways(&crit, "cert cache test"), 0);
    const Bytes body = certificateMessage({World::get().der("leafMakers")}, false);
    auto judge = [&] {
        QuenbyCertRecordT record{};
        QuenbyCertMsgT msg{};
        msg.hostName = "api.makers.test";
        msg.now = NetLibTime();
        msg.tick = 1000;
        msg.cache = cache.get();
        msg.cacheCrit = &crit;
        msg.record = &record;
        return QuenbyRecvCertificate(&msg, body.data(), static_cast<int32_t>(body.size()));
    };
    constexpr int kThreads = 2;
    constexpr int kRounds = 100;
    constexpr int kChangesMax = 1000000;
    std::atomic<int> unexpected{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                int32_t state = judge();
                if (state != QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE && state != QUENBY_CERTMSG_FAIL_UNTRUSTED) {
                    ++unexpected;
                }
            }
            ++finished;
        });
    }
    // changes go on while the threads judge
    const std::string otherRoot = World::get().pem("rootEc");
    for (int i = 0; i < kChangesMax && finished.load() < kThreads; ++i) {
        QuenbyCertSetMakersConfig(i % 2 == 0 ? "*.other.test" : kMakersPatterns,
                                  i % 3 == 0 ? "ca.other.test" : kFetchHost);
        if (i == 64) {
            (void)addCA(otherRoot);
        }
        std::this_thread::yield();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    // Whatever was cached meanwhile, the settings now in force decide.
    QuenbyCertSetMakersConfig("*.other.test", kFetchHost);
    EXPECT_EQ(judge(), QUENBY_CERTMSG_FAIL_UNTRUSTED);
    QuenbyCertSetMakersConfig(kMakersPatterns, kFetchHost);
    EXPECT_EQ(judge(), QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE);
    EXPECT_EQ(judge(), QUENBY_CERTMSG_STATE_AWAIT_HANDSHAKE);
    NetLibCritKill(&crit);
}

TEST_F(QuenbyCert, MalformedCertificateMessages) {
    const Bytes& leaf = World::get().der("leaf");
    struct Case {
        const char* name;
        Bytes body;
        int32_t state;
    };
    Bytes good = certificateMessage({leaf}, false);
    Bytes longer = good;
    longer.push_back(0);
    Bytes entryTooLong = good;
    entryTooLong[5] =
        static_cast<uint8_t>(entryTooLong[5] + 1); // the entry claims one byte more than the list
    Bytes garbage = certificateMessage({Bytes{0x30, 0x03, 0x02, 0x01, 0x00}}, false);
    const Case cases[] = {
        {"empty list", Bytes{0, 0, 0}, QUENBY_CERTMSG_FAIL_NO_CERT},
        {"three-byte list", Bytes{0, 0, 3, 0, 0, 0}, QUENBY_CERTMSG_FAIL_NO_CERT},
        {"no list length", Bytes{0, 0}, QUENBY_CERTMSG_FAIL_BAD_CERT},
        {"message longer than the list", longer, QUENBY_CERTMSG_FAIL_BAD_CERT},
        {"entry overruns the list", entryTooLong, QUENBY_CERTMSG_FAIL_BAD_CERT},
        {"unparsable certificate", garbage, QUENBY_CERTMSG_FAIL_BAD_CERT},
    };
    for (const Case& c : cases) {
        QuenbyCertRecordT record{};
        QuenbyCertMsgT msg{};
        msg.hostName = "www.example.test";
        msg.record = &record;
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.body.size() + 1]);
        std::memcpy(copy.get(), c.body.data(), c.body.size());
        EXPECT_EQ(QuenbyRecvCertificate(&msg, copy.get(), static_cast<int32_t>(c.body.size())), c.state)
            << c.name;
    }
    // Every truncation of a good TLS 1.3 message fails without reading outside it.
    Bytes good13 = certificateMessage({leaf, World::get().der("interRsa")}, true);
    for (size_t cut = 0; cut < good13.size(); ++cut) {
        QuenbyCertRecordT record{};
        QuenbyCertMsgT msg{};
        msg.hostName = "www.example.test";
        msg.tls13 = 1;
        msg.record = &record;
        std::unique_ptr<uint8_t[]> copy(new uint8_t[cut == 0 ? 1 : cut]);
        std::memcpy(copy.get(), good13.data(), cut);
        int32_t state = QuenbyRecvCertificate(&msg, copy.get(), static_cast<int32_t>(cut));
        EXPECT_TRUE(state == QUENBY_CERTMSG_FAIL_BAD_CERT || state == QUENBY_CERTMSG_FAIL_NO_CERT) << cut;
    }
}

TEST_F(QuenbyCert, PemBlocksAndPrivateKeys) {
    struct PemCase {
        std::string text;
        int32_t keyType;
        std::string body;
    };
    const PemCase pems[] = {
        {"x-----BEGIN EC PRIVATE KEY-----AB-----END EC PRIVATE KEY-----"
         "-----BEGIN CERTIFICATE-----CD-----END CERTIFICATE-----",
         QUENBY_KEYTYPE_RSA, "CD"}, // table order, not text order
        {"-----BEGIN PRIVATE KEY-----EF-----END PRIVATE KEY-----", QUENBY_KEYTYPE_RSASSA_PSS, "EF"},
        {"-----BEGIN EC PRIVATE KEY-----GH-----END EC PRIVATE KEY-----", QUENBY_KEYTYPE_EC, "GH"},
        {"-----BEGIN X509 CERTIFICATE-----IJ-----END X509 CERTIFICATE-----", QUENBY_KEYTYPE_RSA, "IJ"},
        {"-----END CERTIFICATE-----KL-----BEGIN CERTIFICATE-----", QUENBY_KEYTYPE_RSA,
         "-----END CERTIFICATE-----KL-----BEGIN CERTIFICATE-----"}, // end before begin: no block
    };
    for (const PemCase& c : pems) {
        const char* body = nullptr;
        int32_t length = 0;
        int32_t keyType = 0;
        ASSERT_GT(
            QuenbyFindPemBlock(c.text.data(), static_cast<int32_t>(c.text.size()), &body, &length, &keyType),
            0);
        EXPECT_EQ(std::string(body, length), c.body);
        EXPECT_EQ(keyType, c.keyType);
    }

    vyx::test::TempDir dir;
    Pki pki(dir.path());
    auto work = std::make_unique<uint8_t[]>(QUENBY_CERT_DECODED_MAX);
    QuenbyPrivateKeyT key;
    // An RSA key in the PKCS #1 form: its numbers match what openssl prints.
    ASSERT_TRUE(vyx::test::runQuietly("openssl genrsa -traditional -out " + pki.path("pkcs1.key") + " 1024"));
    Bytes pkcs1Bytes = Pki::readBytes(pki.path("pkcs1.key"));
    std::string pkcs1(pkcs1Bytes.begin(), pkcs1Bytes.end());
    ASSERT_EQ(QuenbyParsePrivateKey(&key, pkcs1.data(), static_cast<int32_t>(pkcs1.size()), work.get(),
                                    QUENBY_CERT_DECODED_MAX),
              0);
    EXPECT_EQ(key.keyType, QUENBY_KEYTYPE_RSA);
    EXPECT_EQ(key.modulus.length, 128);
    ASSERT_EQ(key.publicExponent.length, 3);
    EXPECT_EQ(key.publicExponent.data[0], 0x01);
    EXPECT_EQ(key.p.length, 64);
    EXPECT_EQ(key.q.length, 64);
    EXPECT_GT(key.qInv.length, 0);
    // An EC key in the SEC 1 form.
    ASSERT_TRUE(
        vyx::test::runQuietly("openssl ecparam -name prime256v1 -genkey -noout -out " + pki.path("ec.key")));
    Bytes ecBytes = Pki::readBytes(pki.path("ec.key"));
    std::string ec(ecBytes.begin(), ecBytes.end());
    ASSERT_EQ(QuenbyParsePrivateKey(&key, ec.data(), static_cast<int32_t>(ec.size()), work.get(),
                                    QUENBY_CERT_DECODED_MAX),
              0);
    EXPECT_EQ(key.keyType, QUENBY_KEYTYPE_EC);
    EXPECT_EQ(key.ecPrivate.length, 32);
    // PKCS #8 with rsaEncryption is refused: only an RSASSA-PSS wrapper is taken.
    ASSERT_TRUE(vyx::test::runQuietly("openssl pkcs8 -topk8 -nocrypt -in " + pki.path("pkcs1.key") +
                                      " -out " + pki.path("pkcs8.key")));
    Bytes p8Bytes = Pki::readBytes(pki.path("pkcs8.key"));
    std::string p8(p8Bytes.begin(), p8Bytes.end());
    EXPECT_EQ(QuenbyParsePrivateKey(&key, p8.data(), static_cast<int32_t>(p8.size()), work.get(),
                                    QUENBY_CERT_DECODED_MAX),
              QUENBY_KEYPARSE_WRAPPER_ALG);
    // A PKCS #8 RSASSA-PSS key is unwrapped.
    ASSERT_TRUE(vyx::test::runQuietly(
        "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -out " + pki.path("pss.key")));
    Bytes pssBytes = Pki::readBytes(pki.path("pss.key"));
    std::string pss(pssBytes.begin(), pssBytes.end());
    ASSERT_EQ(QuenbyParsePrivateKey(&key, pss.data(), static_cast<int32_t>(pss.size()), work.get(),
                                    QUENBY_CERT_DECODED_MAX),
              0);
    EXPECT_EQ(key.modulus.length, 128);
    // Nothing decodable.
    EXPECT_EQ(QuenbyParsePrivateKey(&key, "", 0, work.get(), QUENBY_CERT_DECODED_MAX),
              QUENBY_KEYPARSE_DECODE);
    EXPECT_EQ(QuenbyParsePrivateKey(&key, "!!!!", 4, work.get(), QUENBY_CERT_DECODED_MAX),
              QUENBY_KEYPARSE_DECODE);
}

} // namespace
