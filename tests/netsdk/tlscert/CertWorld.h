#pragma once

// The keys and certificates of the certificate tests, made with openssl once per build folder.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "netsdk/tlscert/TestPki.h"

namespace vyx::test {

inline constexpr const char* kMakersPatterns = "*.makers.test,makers.test";
inline constexpr const char* kFetchHost = "ca.makers.test";
// The CA-fetch service's host where a test serves it on the loopback interface.
inline constexpr const char* kLocalFetchHost = "localhost";

// Keys and certificates of the tests, made on first use (once per process).
class World {
public:
    static World& get() {
        static World world;
        return world;
    }

    const Bytes& der(const std::string& name) {
        auto it = mDer.find(name);
        if (it == mDer.end()) {
            it = mDer.emplace(name, mPki->der(name)).first;
        }
        return it->second;
    }
    std::string pem(const std::string& name) { return mPki->pem(name); }
    // Path of a made file: "<cert>.pem", "<key>.key".
    std::string file(const std::string& name) { return mPki->path(name); }

private:
    World() {
        define();
        // Made once per build folder and shared by the test processes; the folder's name changes
        // with the recipes.
        std::string recipe;
        for (const auto& [name, kind] : mKeyKinds) {
            recipe += name + "=" + kind + ";";
        }
        for (const auto& [name, s] : mSpecs) {
            recipe += name + "|" + s.subject + "|" + s.key + "|" + s.issuer + "|" + std::to_string(s.ca) +
                      "|" + std::to_string(s.pathLen) + "|" + s.pathLenText + "|" + s.san + "|" + s.start +
                      "|" + s.end + "|" + s.md + "|" + s.sigopt + "|" + s.extra + "|" + std::to_string(s.v1) +
                      ";";
        }
        char hex[32];
        std::snprintf(hex, sizeof(hex), "%016zx", std::hash<std::string>{}(recipe));
        const std::string base = std::string(VEY_TEST_BINARY_DIR) + "/tlscert-pki-" + hex;
        if (!std::ifstream(base + "/complete").good()) {
            // One process makes them while the others wait on the lock (released when it exits).
            int lock = open((base + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
            if (lock >= 0) {
                (void)flock(lock, LOCK_EX);
            }
            if (!std::ifstream(base + "/complete").good()) {
                build(base);
            }
            if (lock >= 0) {
                (void)flock(lock, LOCK_UN);
                close(lock);
            }
        }
        mPki = std::make_unique<Pki>(base);
    }

    void build(const std::string& base) {
        std::string pattern = base + ".XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Pki pki(pattern);
        pki.init();
        std::map<std::string, bool> made;
        std::function<void(const std::string&)> make = [&](const std::string& name) {
            if (made.count(name) != 0) {
                return;
            }
            const CertSpec& spec = mSpecs.at(name);
            if (!spec.issuer.empty()) {
                make(spec.issuer);
            }
            if (made.count("key:" + spec.key) == 0) {
                ASSERT_TRUE(pki.key(spec.key, mKeyKinds.at(spec.key))) << spec.key;
                made["key:" + spec.key] = true;
            }
            ASSERT_TRUE(pki.cert(name, spec)) << name;
            made[name] = true;
        };
        for (const auto& entry : mSpecs) {
            make(entry.first);
        }
        pki.write("complete", "");
        // Another test process may have finished first: then its folder is used.
        if (std::rename(pattern.c_str(), base.c_str()) != 0) {
            vyx::test::runQuietly("rm -rf '" + pattern + "'");
        }
    }

    void define() {
        mKeyKinds = {{"rootRsa", "rsa2048"}, {"interRsa", "rsa2048"}, {"leafRsa", "rsa2048"},
                     {"rootEc", "p256"},     {"rootEc384", "p384"},   {"leafEc", "p256"},
                     {"makers", "p256"},     {"other", "p256"},       {"leafRsa1024", "rsa1024"},
                     {"leafP521", "p521"},   {"top", "p256"},         {"low", "p256"},
                     {"maze", "p256"},       {"weak512", "rsa512"},   {"long", "p256"},
                     {"cycleRoot", "p256"},  {"cycleA", "p256"},      {"cycleB", "p256"},
                     {"fetch", "p256"}};
        auto leaf = [](const std::string& issuer, const std::string& cn, const std::string& san) {
            CertSpec s;
            s.subject = "/C=US/O=Vey Test/CN=" + cn;
            s.key = "leafEc";
            s.issuer = issuer;
            s.san = san;
            return s;
        };
        CertSpec rootRsa;
        rootRsa.subject = "/C=US/O=Vey Test/OU=Roots/OU=Lab/CN=Test RSA Root";
        rootRsa.key = "rootRsa";
        rootRsa.ca = true;
        mSpecs["rootRsa"] = rootRsa;
        CertSpec interRsa;
        interRsa.subject = "/C=US/ST=Somewhere/L=Town/O=Vey Test/CN=Test RSA Intermediate";
        interRsa.key = "interRsa";
        interRsa.issuer = "rootRsa";
        interRsa.ca = true;
        interRsa.pathLen = 0;
        mSpecs["interRsa"] = interRsa;
        mSpecs["leaf"] = leaf("interRsa", "www.example.test", "DNS:www.example.test");
        mSpecs["leaf"].key = "leafRsa";
        CertSpec expired = leaf("interRsa", "www.example.test", "DNS:www.example.test");
        expired.start = "20100101000000Z";
        expired.end = "20110101000000Z";
        mSpecs["leafExpired"] = expired;
        CertSpec future = leaf("interRsa", "www.example.test", "DNS:www.example.test");
        future.start = "20450101000000Z";
        future.end = "20460101000000Z";
        mSpecs["leafFuture"] = future;
        CertSpec forever = leaf("interRsa", "www.example.test", "DNS:www.example.test");
        forever.end = "99991231235959Z";
        mSpecs["leaf9999"] = forever;
        mSpecs["leafWild"] = leaf("interRsa", "*.example.test", "DNS:*.example.test");
        mSpecs["leafSuffixWild"] = leaf("interRsa", "*.test", "");
        mSpecs["leafCnOnly"] = leaf("interRsa", "cn.example.test", "");
        mSpecs["leafSanOther"] = leaf("interRsa", "www.example.test", "DNS:other.example.test");
        CertSpec critical = leaf("interRsa", "www.example.test", "DNS:www.example.test");
        critical.extra = "1.3.6.1.4.1.55555.1 = critical,ASN1:UTF8String:must understand\n";
        mSpecs["leafCritical"] = critical;
        CertSpec noncritical = leaf("interRsa", "www.example.test", "DNS:www.example.test");
        noncritical.extra = "1.3.6.1.4.1.55555.1 = ASN1:UTF8String:may ignore\n";
        mSpecs["leafNoncritical"] = noncritical;

        CertSpec rootEc;
        rootEc.subject = "/C=US/O=Vey Test/CN=Test EC Root";
        rootEc.key = "rootEc";
        rootEc.ca = true;
        mSpecs["rootEc"] = rootEc;
        mSpecs["leafUnderEc"] = leaf("rootEc", "ec.example.test", "DNS:ec.example.test");
        mSpecs["leafUnderEc"].key = "leafRsa";
        CertSpec sha512 = leaf("rootEc", "ec.example.test", "DNS:ec.example.test");
        sha512.md = "sha512";
        mSpecs["leafSha512"] = sha512;
        CertSpec rootEc384;
        rootEc384.subject = "/C=US/O=Vey Test/CN=Test EC P-384 Root";
        rootEc384.key = "rootEc384";
        rootEc384.ca = true;
        rootEc384.md = "sha384";
        mSpecs["rootEc384"] = rootEc384;
        CertSpec under384 = leaf("rootEc384", "ec384.example.test", "DNS:ec384.example.test");
        under384.md = "sha384";
        mSpecs["leafUnderEc384"] = under384;

        CertSpec pss = leaf("rootRsa", "pss.example.test", "DNS:pss.example.test");
        pss.sigopt = "rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32";
        mSpecs["leafPss"] = pss;

        CertSpec notCa = leaf("rootRsa", "Not A CA", "");
        notCa.key = "other";
        mSpecs["interNotCa"] = notCa;
        mSpecs["leafUnderNotCa"] = leaf("interNotCa", "www.example.test", "DNS:www.example.test");

        CertSpec bigPath;
        bigPath.subject = "/C=US/O=Vey Test/CN=Big Path Intermediate";
        bigPath.key = "other";
        bigPath.issuer = "rootRsa";
        bigPath.ca = true;
        bigPath.pathLenText = "4294967296";
        mSpecs["interBigPath"] = bigPath;
        // interRsa has pathlen 0: a CA below it may not issue further.
        CertSpec deep;
        deep.subject = "/C=US/O=Vey Test/CN=Too Deep";
        deep.key = "other";
        deep.issuer = "interRsa";
        deep.ca = true;
        mSpecs["interDeep"] = deep;
        mSpecs["leafDeep"] = leaf("interDeep", "www.example.test", "DNS:www.example.test");

        CertSpec makers;
        makers.subject = "/C=US/O=Makers/CN=Makers Root";
        makers.key = "makers";
        makers.ca = true;
        mSpecs["makersRoot"] = makers;
        mSpecs["leafMakers"] = leaf("makersRoot", "api.makers.test", "DNS:api.makers.test");
        mSpecs["leafMakersOutside"] = leaf("makersRoot", "www.example.test", "DNS:www.example.test");
        CertSpec makersExpired = leaf("makersRoot", "api.makers.test", "DNS:api.makers.test");
        makersExpired.start = "20100101000000Z";
        makersExpired.end = "20110101000000Z";
        mSpecs["leafMakersExpired"] = makersExpired;
        mSpecs["leafMakersFetch"] = leaf("makersRoot", kFetchHost, std::string("DNS:") + kFetchHost);
        mSpecs["leafFetchByPublic"] = leaf("rootRsa", kFetchHost, std::string("DNS:") + kFetchHost);
        defineChains(leaf);
    }

    // Chains with more than one way up, odd orders, purposes and server keys.
    template <typename Leaf>
    void defineChains(const Leaf& leaf) {
        auto ca = [](const std::string& subject, const std::string& key, const std::string& issuer) {
            CertSpec s;
            s.subject = subject;
            s.key = key;
            s.issuer = issuer;
            s.ca = true;
            return s;
        };
        const std::string interSubject = mSpecs["interRsa"].subject;
        // The intermediate's key again, under another root: a cross-signed intermediate.
        mSpecs["rootOther"] = ca("/C=US/O=Vey Test/CN=Other Root", "other", "");
        mSpecs["interRsaCross"] = ca(interSubject, "interRsa", "rootOther");
        mSpecs["interRsaCross"].pathLen = 0;
        // The RSA root's name and key, vouched for by the EC root.
        mSpecs["rootRsaCross"] = ca(mSpecs["rootRsa"].subject, "rootRsa", "rootEc");
        // The intermediate's name and key signed with an algorithm outside the module's table.
        mSpecs["interRsaSha512"] = ca(interSubject, "interRsa", "rootEc");
        mSpecs["interRsaSha512"].md = "sha512";
        // The intermediate's name with another key: leaves under it are forgeries of interRsa's.
        mSpecs["interRsaImpostor"] = ca(interSubject, "other", "rootEc");
        mSpecs["leafForged"] = leaf("interRsaImpostor", "www.example.test", "DNS:www.example.test");
        // Two intermediates: root -> top -> low -> leaf.
        mSpecs["interTop"] = ca("/C=US/O=Vey Test/CN=Top Intermediate", "top", "rootRsa");
        mSpecs["interLow"] = ca("/C=US/O=Vey Test/CN=Low Intermediate", "low", "interTop");
        mSpecs["leafLow"] = leaf("interLow", "www.example.test", "DNS:www.example.test");
        // Purposes.
        mSpecs["interEmail"] = ca("/C=US/O=Vey Test/CN=Email Intermediate", "low", "rootRsa");
        mSpecs["interEmail"].extra = "extendedKeyUsage = emailProtection\n";
        mSpecs["leafUnderEmail"] = leaf("interEmail", "www.example.test", "DNS:www.example.test");
        mSpecs["interServer"] = ca("/C=US/O=Vey Test/CN=Server Intermediate", "top", "rootRsa");
        mSpecs["interServer"].extra = "extendedKeyUsage = serverAuth\n";
        mSpecs["leafUnderServer"] = leaf("interServer", "www.example.test", "DNS:www.example.test");
        mSpecs["leafClientOnly"] = leaf("interRsa", "www.example.test", "DNS:www.example.test");
        mSpecs["leafClientOnly"].extra = "extendedKeyUsage = clientAuth\n";
        // Server keys.
        mSpecs["leafRsa1024"] = leaf("interRsa", "www.example.test", "DNS:www.example.test");
        mSpecs["leafRsa1024"].key = "leafRsa1024";
        mSpecs["leafP521"] = leaf("interRsa", "www.example.test", "DNS:www.example.test");
        mSpecs["leafP521"].key = "leafP521";
        mSpecs["leafP384"] = leaf("interRsa", "www.example.test", "DNS:www.example.test");
        mSpecs["leafP384"].key = "rootEc384";
        // A maze: self-issued CAs of one name and key, each of which verifies every other.
        for (int i = 0; i < kMazeSize; ++i) {
            mSpecs["maze" + std::to_string(i)] = ca("/C=US/O=Vey Test/CN=Maze CA", "maze", "");
        }
        mSpecs["leafMaze"] = leaf("maze0", "www.example.test", "DNS:www.example.test");
        defineStrictness(leaf, ca);
        definePaths(leaf, ca);
        defineHostNames(leaf, ca);
        defineCARules(leaf, ca);
    }

    // Every certificate of a path: key sizes, signature hashes, roles, versions, dates and names.
    template <typename Leaf, typename Ca>
    void defineStrictness(const Leaf& leaf, const Ca& ca) {
        const std::string host = "www.example.test";
        const std::string san = "DNS:www.example.test";
        auto under = [&](const std::string& name, const std::string& subject, const std::string& key,
                         const std::string& issuer) {
            mSpecs[name] = ca("/C=US/O=Vey Test/CN=" + subject, key, issuer);
            mSpecs["leafUnder_" + name] = leaf(name, host, san);
        };
        under("interRsa512", "RSA-512 Intermediate", "weak512", "rootRsa");
        under("interRsa1024", "RSA-1024 Intermediate", "leafRsa1024", "rootRsa");
        under("interP521", "P-521 Intermediate", "leafP521", "rootRsa");
        under("rootRsa1024", "RSA-1024 Root", "leafRsa1024", "");
        under("rootP521", "P-521 Root", "leafP521", "");
        under("interSha1", "SHA-1 Intermediate", "top", "rootRsa");
        mSpecs["interSha1"].md = "sha1";
        // a root's own self-signature may be SHA-1: nothing rests on it
        under("rootSha1", "SHA-1 Root", "rootRsa", "");
        mSpecs["rootSha1"].md = "sha1";
        mSpecs["leafMd5"] = leaf("interRsa", host, san);
        mSpecs["leafMd5"].md = "md5";
        mSpecs["leafSha1"] = leaf("interRsa", host, san);
        mSpecs["leafSha1"].md = "sha1";
        // CA certificates in the leaf's place, and version 1 certificates
        mSpecs["leafCaTrue"] = leaf("rootRsa", host, san);
        mSpecs["leafCaTrue"].ca = true;
        mSpecs["leafCertSign"] = leaf("rootRsa", host, san);
        mSpecs["leafCertSign"].extra = "keyUsage = critical,digitalSignature,keyCertSign\n";
        mSpecs["leafV1"] = leaf("rootRsa", host, "");
        mSpecs["leafV1"].v1 = true;
        under("interV1", "Version 1 Intermediate", "top", "rootRsa");
        mSpecs["interV1"].v1 = true;
        // an expired root, and an intermediate of it
        under("rootExpired", "Expired Root", "top", "");
        mSpecs["rootExpired"].start = "20100101000000Z";
        mSpecs["rootExpired"].end = "20110101000000Z";
        under("interUnderExpired", "Intermediate Of An Expired Root", "low", "rootExpired");
        // name constraints on an intermediate and on a root
        under("interNc", "Constrained Intermediate", "top", "rootRsa");
        mSpecs["interNc"].extra = "nameConstraints = critical,permitted;DNS:allowed.test\n";
        mSpecs["leafNcInside"] = leaf("interNc", "www.allowed.test", "DNS:www.allowed.test");
        mSpecs["leafNcOneOutside"] = leaf("interNc", "www.allowed.test", "DNS:www.allowed.test," + san);
        mSpecs["leafNcCommonName"] = leaf("interNc", host, "");
        under("interNcExcluded", "Excluding Intermediate", "top", "rootRsa");
        mSpecs["interNcExcluded"].extra = "nameConstraints = critical,excluded;DNS:example.test\n";
        mSpecs["leafNcWildcard"] = leaf("interNcExcluded", "*.test", "DNS:*.example.test");
        under("interNcIp", "IP-Constrained Intermediate", "top", "rootRsa");
        mSpecs["interNcIp"].extra = "nameConstraints = critical,permitted;IP:198.51.100.0/255.255.255.0\n";
        mSpecs["leafNcIpOutside"] = leaf("interNcIp", host, san + ",IP:203.0.113.7");
        mSpecs["leafNcIpInside"] = leaf("interNcIp", host, san + ",IP:198.51.100.7");
        under("rootNc", "Constrained Root", "rootEc384", "");
        mSpecs["rootNc"].extra = "nameConstraints = critical,permitted;DNS:allowed.test\n";
        mSpecs["leafUnderRootNcInside"] = leaf("rootNc", "www.allowed.test", "DNS:www.allowed.test");
        under("interUnderRootNc", "Intermediate Of A Constrained Root", "low", "rootNc");
        mSpecs["leafUnderRootNcInter"] = leaf("interUnderRootNc", "www.allowed.test", "DNS:www.allowed.test");
    }

    // Paths: a long one, a cycle of cross-signed CAs, a self-issued CA under a path length.
    template <typename Leaf, typename Ca>
    void definePaths(const Leaf& leaf, const Ca& ca) {
        mSpecs["rootLong"] = ca("/C=US/O=Vey Test/CN=Long Root", "long", "");
        std::string above = "rootLong";
        for (int i = kLongCAs; i >= 1; --i) {
            std::string name = "long" + std::to_string(i);
            mSpecs[name] = ca("/C=US/O=Vey Test/CN=Long CA " + std::to_string(i), "long", above);
            above = name;
        }
        mSpecs["leafLong"] = leaf("long1", "www.example.test", "DNS:www.example.test");
        // A under the root, B under A, A again under B: A and B sign each other.
        mSpecs["cycleRoot"] = ca("/C=US/O=Vey Test/CN=Cycle Root", "cycleRoot", "");
        mSpecs["cycleA"] = ca("/C=US/O=Vey Test/CN=Cycle A", "cycleA", "cycleRoot");
        mSpecs["cycleB"] = ca("/C=US/O=Vey Test/CN=Cycle B", "cycleB", "cycleA");
        mSpecs["cycleAbyB"] = ca("/C=US/O=Vey Test/CN=Cycle A", "cycleA", "cycleB");
        mSpecs["leafCycle"] = leaf("cycleA", "www.example.test", "DNS:www.example.test");
        // a CA with path length 0 and a self-issued successor with a new key (a key rollover)
        mSpecs["rollover"] = ca("/C=US/O=Vey Test/CN=Rollover CA", "top", "rootRsa");
        mSpecs["rollover"].pathLen = 0;
        mSpecs["rolloverNew"] = ca("/C=US/O=Vey Test/CN=Rollover CA", "low", "rollover");
        mSpecs["leafRollover"] = leaf("rolloverNew", "www.example.test", "DNS:www.example.test");
    }

    // Name constraints against the names host matching uses: a leading byte it skips, a wildcard inside
    // a label, a common name, and hosts that are IP literals.
    template <typename Leaf, typename Ca>
    void defineHostNames(const Leaf& leaf, const Ca& ca) {
        mSpecs["interNcBars"] = ca("/C=US/O=Vey Test/CN=Barring Intermediate", "top", "rootRsa");
        mSpecs["interNcBars"].extra = "nameConstraints = critical,excluded;DNS:victim.test,"
                                      "excluded;DNS:login.shop.test,excluded;IP:127.0.0.0/255.0.0.0\n";
        // dNSName "\x01victim.test"
        mSpecs["leafSkipByte"] = leaf("interNcBars", "Skip Byte", "");
        mSpecs["leafSkipByte"].extra =
            "subjectAltName = DER:30:0e:82:0c:01:76:69:63:74:69:6d:2e:74:65:73:74\n";
        mSpecs["leafInLabelWild"] = leaf("interNcBars", "In-Label Wildcard", "DNS:*ogin.shop.test");
        mSpecs["leafCnInLabelWild"] = leaf("interNcBars", "*ogin.shop.test", "");
        mSpecs["leafIpAsName"] = leaf("interNcBars", "Loopback As A Name", "DNS:127.0.0.1");
        mSpecs["leafIpShortAsName"] = leaf("interNcBars", "Short Loopback As A Name", "DNS:127.1");
        mSpecs["leafCnIp"] = leaf("interNcBars", "127.0.0.1", "");
        mSpecs["leafBarsOutside"] = leaf("interNcBars", "Shop", "DNS:www.shop.test,DNS:127.0.0.1");
        // permits a subtree; permits the loopback range only; permits another range only
        mSpecs["leafNcWildInside"] = leaf("interNc", "Wildcard Inside", "DNS:*.allowed.test");
        mSpecs["leafNcInLabelInside"] = leaf("interNc", "In-Label Wildcard Inside", "DNS:w*.allowed.test");
        mSpecs["interNcLoopback"] = ca("/C=US/O=Vey Test/CN=Loopback Intermediate", "top", "rootRsa");
        mSpecs["interNcLoopback"].extra = "nameConstraints = critical,permitted;IP:127.0.0.0/255.0.0.0\n";
        mSpecs["leafLoopbackName"] = leaf("interNcLoopback", "Loopback", "DNS:127.0.0.1");
        mSpecs["interNcTen"] = ca("/C=US/O=Vey Test/CN=Ten Intermediate", "top", "rootRsa");
        mSpecs["interNcTen"].extra = "nameConstraints = critical,permitted;IP:10.0.0.0/255.0.0.0\n";
        mSpecs["leafTenName"] = leaf("interNcTen", "Loopback Under Ten", "DNS:127.0.0.1");
    }

    // The makers' domain rule and the CA-fetch host rule against the names host matching uses: a name
    // of the subjectAltName where the common name says another, a CA between the leaf and the record,
    // a wildcard, and a name list that cannot be read to its end.
    template <typename Leaf, typename Ca>
    void defineCARules(const Leaf& leaf, const Ca& ca) {
        mSpecs["makersInter"] = ca("/C=US/O=Makers/CN=issuing.makers.test", "low", "makersRoot");
        mSpecs["leafMakersSanOutside"] = leaf("makersRoot", "svc.makers.test", "DNS:localhost");
        mSpecs["leafMakersOneOutside"] =
            leaf("makersRoot", "api.makers.test", "DNS:api.makers.test,DNS:localhost");
        mSpecs["leafMakersAllInside"] =
            leaf("makersRoot", "svc.makers.test", "DNS:svc.makers.test,DNS:makers.test");
        mSpecs["leafMakersWild"] = leaf("makersRoot", "Makers Wildcard", "DNS:*.makers.test");
        // dNSName "api.makers.test", then an entry longer than the list
        mSpecs["leafMakersSanUnreadable"] = leaf("makersRoot", "api.makers.test", "");
        mSpecs["leafMakersSanUnreadable"].extra =
            "subjectAltName = DER:30:15:82:0f:61:70:69:2e:6d:61:6b:65:72:73:"
            "2e:74:65:73:74:82:05:61:62\n";
        mSpecs["leafUnderMakersInter"] = leaf("makersInter", "api.makers.test", "DNS:api.makers.test");
        mSpecs["leafUnderMakersInterOutside"] = leaf("makersInter", "svc.makers.test", "DNS:localhost");
        // CAs named as CAs usually are, and one named like the CA-fetch host: no host is named by them
        mSpecs["makersIssuing"] = ca("/C=US/O=Makers/CN=Makers Issuing CA", "low", "makersRoot");
        mSpecs["leafUnderMakersIssuing"] = leaf("makersIssuing", "api.makers.test", "DNS:api.makers.test");
        mSpecs["leafUnderMakersIssuingOutside"] = leaf("makersIssuing", "svc.makers.test", "DNS:localhost");
        mSpecs["interFetchNamed"] =
            ca(std::string("/C=US/O=Vey Test/CN=") + kLocalFetchHost, "top", "rootRsa");
        mSpecs["leafUnderInterFetchNamed"] = leaf("interFetchNamed", "other.example", "DNS:other.example");
        mSpecs["fetchRoot"] = ca("/C=US/O=Vey Test/CN=Fetch Service Root", "fetch", "");
        mSpecs["leafFetchAllowed"] =
            leaf("fetchRoot", "Fetch Service", std::string("DNS:") + kLocalFetchHost);
        mSpecs["leafPublicSanFetch"] =
            leaf("rootRsa", "other.example", std::string("DNS:") + kLocalFetchHost);
        mSpecs["leafPublicInterSanFetch"] =
            leaf("interRsa", "other.example", std::string("DNS:other.example,DNS:") + kLocalFetchHost);
        mSpecs["leafPublicOther"] = leaf("rootRsa", "other.example", "DNS:other.example");
        mSpecs["leafPublicCnFetch"] = leaf("rootRsa", kLocalFetchHost, "");
    }

public:
    static constexpr int kMazeSize = 12;
    // CAs between the long root and its leaf: the leaf and they make a message of 35 certificates.
    static constexpr int kLongCAs = 34;

private:
    std::unique_ptr<Pki> mPki;
    std::map<std::string, std::string> mKeyKinds;
    std::map<std::string, CertSpec> mSpecs;
    std::map<std::string, Bytes> mDer;
};

} // namespace vyx::test
