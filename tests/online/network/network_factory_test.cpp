/*
 * Exercises the network layer's three parts: the rule that decides which answers may be written to
 * disk, the proxy lookup with its time budget, and the factory that joins both with extra CA
 * certificates. The cache rule is checked first as a plain function on metadata, then through a
 * real cache directory. The proxy tests pass in a lambda as the system lookup, so the test decides
 * how slow it is. The fixture gives a test its own folder under /tmp and removes it afterwards.
 * The certificate test changes the process-wide default SSL configuration, so it compares against
 * a count taken beforehand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QUrl>

#include "online/network/NetworkAccessManagerFactory.h"
#include "online/support/OnlineTestSupport.h"

using namespace vyx::services;

namespace {

class NetworkFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first call creates the QCoreApplication and the workers, later calls return the same
        // object; so a test of this fixture can run alone or in any order.
        vyx::testing::OnlineProcess::instance();
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/online-net-XXXXXX";
        mFolder = mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf '" + mFolder + "'").c_str()); }

    std::string mFolder;
};

// Gives each named header the same value "v", so a differing outcome can only come from the header
// names, the URL or the save flag.
QNetworkCacheMetaData metaData(const char* url, bool saveToDisk, std::vector<const char*> headerNames) {
    QNetworkCacheMetaData meta;
    meta.setUrl(QUrl(QString::fromLatin1(url)));
    meta.setSaveToDisk(saveToDisk);
    QNetworkCacheMetaData::RawHeaderList headers;
    for (const char* name : headerNames) {
        headers.append({QByteArray(name), QByteArray("v")});
    }
    meta.setRawHeaders(headers);
    return meta;
}

// Over https the save flag survives only beside an ETag, Last-Modified or Cache-Control header,
// whatever the letter case: Content-Type with Content-Length turns true into false, while "etag"
// alone keeps true. Over http no such header is needed. The filter never raises the flag: https
// with ETag but save=false stays false.
TEST(SslSafeNetworkDiskCache, HttpsAnswersNeedAValidatorOrCachingDirective) {
    struct Case {
        const char* url;
        bool save;
        std::vector<const char*> headers;
        bool expected;
    };
    const Case cases[] = {
        {"https://example.test/a", true, {"Content-Type", "Content-Length"}, false},
        {"https://example.test/a", true, {"Content-Type", "ETag"}, true},
        {"HTTPS://example.test/a", true, {"etag"}, true},
        {"https://example.test/a", true, {"Last-Modified"}, true},
        {"https://example.test/a", true, {"CACHE-CONTROL"}, true},
        {"https://example.test/a", false, {"ETag"}, false},
        {"http://example.test/a", true, {"Content-Type"}, true},
        {"http://example.test/a", false, {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SslSafeNetworkDiskCache::filterMetaData(metaData(c.url, c.save, c.headers)).saveToDisk(),
                  c.expected)
            << c.url << " " << c.headers.size();
    }
}

TEST_F(NetworkFactoryTest, DiskCacheStoresOnlyWhatTheRuleAllows) {
    SslSafeNetworkDiskCache cache;
    cache.setCacheDirectory(QString::fromStdString(mFolder));
    // A refused entry shows as a null device, which callers of prepare() have to expect.
    QIODevice* refused = cache.prepare(metaData("https://example.test/plain", true, {"Content-Type"}));
    EXPECT_EQ(refused, nullptr);
    QIODevice* stored = cache.prepare(metaData("https://example.test/tagged", true, {"ETag"}));
    ASSERT_NE(stored, nullptr);
    stored->write("body");
    // The device belongs to the cache, so the test does not delete it; the entry can be looked up
    // only after insert() has taken it back.
    cache.insert(stored);
    EXPECT_TRUE(cache.metaData(QUrl("https://example.test/tagged")).isValid());
    EXPECT_FALSE(cache.metaData(QUrl("https://example.test/plain")).isValid());
}

TEST_F(NetworkFactoryTest, FastSystemLookupMeansSystemProxies) {
    const QNetworkProxy system(QNetworkProxy::HttpProxy, "proxy.test", 3128);
    NetworkProxyFactory factory([system](const QNetworkProxyQuery&) { return QList<QNetworkProxy>{system}; },
                                2000);
    // The lookup answers at once, well inside the 2000 ms budget, so the system's list comes back
    // unchanged.
    const auto answer = factory.queryProxy(QNetworkProxyQuery(QUrl("http://example.test/")));
    ASSERT_EQ(answer.size(), 1);
    EXPECT_EQ(answer[0].hostName(), "proxy.test");
    EXPECT_TRUE(factory.scoutSucceeded());
}

TEST_F(NetworkFactoryTest, SlowSystemLookupMeansNoProxyAfterTheBudget) {
    const QNetworkProxy system(QNetworkProxy::HttpProxy, "proxy.test", 3128);
    NetworkProxyFactory factory(
        [system](const QNetworkProxyQuery&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            return QList<QNetworkProxy>{system};
        },
        150);
    // Timing starts after construction, when part of the 150 ms may already be used up; that is
    // why the lower bound below is 100 and not 150.
    const auto begin = std::chrono::steady_clock::now();
    const auto during = factory.queryProxy(QNetworkProxyQuery(QUrl("http://example.test/")));
    const auto waited = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(during.size(), 1);
    EXPECT_EQ(during[0].type(), QNetworkProxy::NoProxy);
    EXPECT_GE(waited, std::chrono::milliseconds(100)); // waited for the rest of the budget
    EXPECT_LT(waited, std::chrono::milliseconds(700)); // but not for the lookup itself
    // A missed budget is not granted again: this query also gets NoProxy, although the lookup is
    // still running.
    const auto after = factory.queryProxy(QNetworkProxyQuery(QUrl("http://example.test/")));
    EXPECT_EQ(after[0].type(), QNetworkProxy::NoProxy);
    EXPECT_FALSE(factory.scoutSucceeded());
    std::this_thread::sleep_for(std::chrono::milliseconds(750)); // let the scout end before the factory
    // About 150 + 750 = 900 ms have passed, so the 800 ms lookup has returned; its late answer
    // must not count as success.
    EXPECT_FALSE(factory.scoutSucceeded());
}

TEST_F(NetworkFactoryTest, ExtraCertificatesJoinTheDefaultTrustListDuplicatesIncluded) {
    const std::string cert = mFolder + "/ca.crt";
    const std::string key = mFolder + "/ca.key";
    ASSERT_EQ(
        std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=online-test-ca -keyout '" +
                     key + "' -out '" + cert + "' 2>/dev/null")
                        .c_str()),
        0);
    std::ifstream in(cert);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int before = QSslConfiguration::defaultConfiguration().caCertificates().size();

    NetworkAccessManagerFactory::Options options;
    options.cacheDirectory = mFolder + "/cache";
    options.proxyResolver = [](const QNetworkProxyQuery&) {
        return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)};
    };
    // The same certificate twice plus a text that is none: the garbage adds nothing and the
    // duplicate is kept, so a default list of 140 would grow to 142.
    NetworkAccessManagerFactory factory({pem, pem, "garbage"}, options);
    std::unique_ptr<QNetworkAccessManager> manager(factory.create());
    ASSERT_NE(manager, nullptr);
    EXPECT_NE(manager->cache(), nullptr);
    EXPECT_EQ(factory.certificates().size(), 2);
    const auto authorities = QSslConfiguration::defaultConfiguration().caCertificates();
    EXPECT_EQ(authorities.size(), before + 2);
    EXPECT_EQ(authorities.count(factory.certificates()[0]), 2);
    // rfind(prefix, 0) == 0 tests for a prefix, so a trailing slash or a subfolder in the cache
    // path does no harm.
    EXPECT_EQ(factory.cache()->cacheDirectory().toStdString().rfind(mFolder + "/cache", 0), 0u);
}

TEST_F(NetworkFactoryTest, DefaultCacheFolderIsUnderLocalApplicationData) {
    setenv("XDG_DATA_HOME", mFolder.c_str(), 1);
    EXPECT_EQ(NetworkAccessManagerFactory::defaultCacheDirectory(), mFolder + "/Pallack/Web Cache");
}

} // namespace
