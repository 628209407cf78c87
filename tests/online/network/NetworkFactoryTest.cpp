/*
 * Tests the parts that shape the application's network access: which answers the disk cache may
 * store, how long a proxy query waits for the system's lookup, and which certificate authorities
 * are trusted once the factory has run. The trust tests work on Qt's process-wide TLS defaults.
 * The check that system and bundle authorities both stay trusted therefore starts this same test
 * program again as a child with its own certificate store, and reads the result from the child's
 * output.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <unistd.h>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include "online/network/NetworkAccessManagerFactory.h"
#include "online/support/OnlineTestSupport.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"

using namespace vyx::services;

namespace {

class NetworkFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        vyx::testing::OnlineProcess::instance();
        char pattern[] = "/tmp/online-net-XXXXXX";
        mFolder = mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf '" + mFolder + "'").c_str()); }

    std::string mFolder;
};

// Each header gets the same value "v", so the results in the tests rest on the URL, the save flag
// and the header names alone.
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

// The filter can turn saving off but turns it on in no row: an https answer that was not to be
// saved stays unsaved even with an ETag. Plain http passes without a validator. The rows in other
// letter case show that neither the scheme nor the header names are compared by case.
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
    // A null device is how a Qt network cache says that it will not store an answer, so the
    // filter's decision has to show here and not only in the metadata.
    QIODevice* refused = cache.prepare(metaData("https://example.test/plain", true, {"Content-Type"}));
    EXPECT_EQ(refused, nullptr);
    QIODevice* stored = cache.prepare(metaData("https://example.test/tagged", true, {"ETag"}));
    ASSERT_NE(stored, nullptr);
    stored->write("body");
    // The entry can be looked up only once insert() has taken the written device back. The cache
    // owns the device, so the test does not delete it.
    cache.insert(stored);
    EXPECT_TRUE(cache.metaData(QUrl("https://example.test/tagged")).isValid());
    EXPECT_FALSE(cache.metaData(QUrl("https://example.test/plain")).isValid());
}

// The resolver answers at once, well within the budget of 2000 ms, so its list is passed on
// unchanged.
TEST_F(NetworkFactoryTest, FastSystemLookupMeansSystemProxies) {
    const QNetworkProxy system(QNetworkProxy::HttpProxy, "proxy.test", 3128);
    NetworkProxyFactory factory([system](const QNetworkProxyQuery&) { return QList<QNetworkProxy>{system}; },
                                2000);
    const auto answer = factory.queryProxy(QNetworkProxyQuery(QUrl("http://example.test/")));
    ASSERT_EQ(answer.size(), 1);
    EXPECT_EQ(answer[0].hostName(), "proxy.test");
    EXPECT_TRUE(factory.scoutSucceeded());
}

TEST_F(NetworkFactoryTest, SlowSystemLookupMeansNoProxyAfterTheBudget) {
    const QNetworkProxy system(QNetworkProxy::HttpProxy, "proxy.test", 3128);
    // The lookup is held until the test lets it go, so a query that returns did not wait for it.
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the resolver and waited on more than once, which a plain
    // future does not allow.
    const std::shared_future<void> opened = gate->get_future().share();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    const auto begin = std::chrono::steady_clock::now(); // the budget starts after this
    // The resolver holds its state by value, so the gate and the flag stay valid for it even if
    // the lookup outlasts the query.
    NetworkProxyFactory factory(
        [system, opened, returned](const QNetworkProxyQuery&) {
            opened.wait();
            returned->store(true);
            return QList<QNetworkProxy>{system};
        },
        150);
    const auto during = factory.queryProxy(QNetworkProxyQuery(QUrl("http://example.test/")));
    const auto waited = std::chrono::steady_clock::now() - begin;
    // Opened only after the query has returned; a query that waited for the lookup itself would
    // never get here.
    gate->set_value();
    ASSERT_EQ(during.size(), 1);
    EXPECT_EQ(during[0].type(), QNetworkProxy::NoProxy);
    EXPECT_GE(waited, std::chrono::milliseconds(100)); // waited for the rest of the budget
    // The answer stays NoProxy after the budget is spent, whether or not the released lookup has
    // ended by now.
    const auto after = factory.queryProxy(QNetworkProxyQuery(QUrl("http://example.test/")));
    EXPECT_EQ(after[0].type(), QNetworkProxy::NoProxy);
    // A lookup that ends after the budget does not make the scout a success.
    for (int i = 0; i < 1000 && !returned->load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(returned->load());
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the scout end before the factory
    EXPECT_FALSE(factory.scoutSucceeded());
}

// The same valid certificate is passed twice along with a text that is none. Both copies are kept
// and the text is dropped, so the default list grows by exactly two.
TEST_F(NetworkFactoryTest, ExtraCertificatesJoinTheDefaultTrustListDuplicatesIncluded) {
    const std::string cert = mFolder + "/ca.crt";
    const std::string key = mFolder + "/ca.key";
    ASSERT_EQ(
        std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=online-test-ca -keyout '" +
                     key + "' -out '" + cert + "' 2>/dev/null")
                        .c_str()),
        0);
    std::ifstream in(cert);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Counted before the factory is made, because the factory changes the default TLS
    // configuration of the whole process.
    const int before = QSslConfiguration::systemCaCertificates().size();

    NetworkAccessManagerFactory::Options options;
    options.cacheDirectory = mFolder + "/cache";
    // Answers at once without asking the system, which keeps the machine's own proxy settings out
    // of the test.
    options.proxyResolver = [](const QNetworkProxyQuery&) {
        return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)};
    };
    NetworkAccessManagerFactory factory({pem, pem, "garbage"}, options);
    std::unique_ptr<QNetworkAccessManager> manager(factory.create());
    ASSERT_NE(manager, nullptr);
    EXPECT_NE(manager->cache(), nullptr);
    EXPECT_EQ(factory.certificates().size(), 2);
    const auto authorities = QSslConfiguration::defaultConfiguration().caCertificates();
    EXPECT_EQ(authorities.size(), before + 2);
    EXPECT_EQ(authorities.count(factory.certificates()[0]), 2);
    // Compares only the start of the path, since QNetworkDiskCache gives its folder back with a
    // slash at the end.
    EXPECT_EQ(factory.cache()->cacheDirectory().toStdString().rfind(mFolder + "/cache", 0), 0u);
}

// Set (to the folder of the certificates) only in the child that runs in its own mount namespace.
const char* const kTrustChildVariable = "VEY_TRUST_CHILD_FOLDER";

// A CA and a server certificate for 127.0.0.1 signed by it, as <folder>/<name>-ca.pem,
// <name>.pem and <name>.key.
bool makeChain(const std::string& folder, const std::string& name) {
    // Opens a single quote that each use closes after its suffix: base + ".csr'" becomes
    // '<folder>/system.csr' in the shell.
    const std::string base = "'" + folder + "/" + name;
    // Makes the CA, then a key and signing request for the server, then signs the request with the
    // CA. The address goes through an extension file at the signing step, because that is where it
    // enters the certificate. The steps are joined by &&, so the first one that fails ends the
    // chain.
    return vyx::test::runQuietly(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + "-ca -keyout " + base +
        "-ca.key' -out " + base +
        "-ca.pem' && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + base +
        ".key' -out " + base + ".csr' && printf 'subjectAltName=IP:127.0.0.1\n' > " + base +
        ".ext' && openssl x509 -req -days 2 -in " + base + ".csr' -CA " + base + "-ca.pem' -CAkey " + base +
        "-ca.key' -CAcreateserial -extfile " + base + ".ext' -out " + base + ".pem'");
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The system's CAs and the bundle's both stay trusted once the bundle's are installed. The
// system store of the child is a folder holding only a CA of the test, mounted over the real one.
TEST(NetworkFactoryTrust, SystemAndBundleAuthoritiesStayTrusted) {
    if (geteuid() != 0 || !vyx::test::runQuietly("unshare -m true")) {
        GTEST_SKIP() << "needs root and unshare to give the child a private CA store";
    }
    vyx::test::TempDir folder;
    ASSERT_TRUE(makeChain(folder.path(), "system"));
    ASSERT_TRUE(makeChain(folder.path(), "bundle"));
    const std::string store = folder.file("store");
    // OpenSSL finds authorities in a folder by links named after a hash of the subject; rehash
    // creates them, and without them the copied CA would not be found.
    ASSERT_TRUE(vyx::test::runQuietly("mkdir '" + store + "' && cp '" + folder.file("system-ca.pem") + "' '" +
                                      store + "/system-ca.pem' && openssl rehash '" + store + "'"));
    char self[4096] = {};
    // readlink adds no terminator, so one byte is held back and the zeroed buffer provides it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // OpenSSL keeps a random generator for each thread that used it until that thread ends; Qt's
    // network threads may still be winding down when the child ends, and OpenSSL is built without
    // frame pointers, so its allocations can only be named by the library. The child makes HTTPS
    // requests through Qt alone.
    const std::string suppressions = folder.file("lsan.supp");
    {
        std::ofstream out(suppressions);
        out << readText(std::string(VEY_TEST_SOURCE_DIR) + "/scripts/lsan.supp")
            << "\nleak:libcrypto.so\nleak:libssl.so\n";
    }
    // The mount is visible only in the new mount namespace and goes away with it. exec puts this
    // same program in the shell's place, so the exit status is that of the child's tests, and the
    // filter limits it to the one child test.
    const std::string line = "unshare -m sh -c \"mount --bind '" + store + "' /etc/ssl/certs && " +
                             "LSAN_OPTIONS='suppressions=" + suppressions + ":print_suppressions=0' " +
                             kTrustChildVariable + "='" + folder.path() + "' exec '" + self +
                             "' --gtest_filter=NetworkFactoryTrustChild.*\"";
    // The status is appended to the output so that one string holds both results. Status 0 alone
    // would not do, because a child that skipped its test also exits with 0; the line about 1
    // passed test rules that out.
    const std::string output = vyx::test::commandOutput(line + " 2>&1; echo \"exit=$?\"");
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_NE(output.find("exit=0"), std::string::npos) << output;
}

// Does the requests for the test above. In a normal run the variable is not set and the test is
// skipped.
TEST(NetworkFactoryTrustChild, RequestsToBothChainsSucceed) {
    const char* variable = std::getenv(kTrustChildVariable);
    if (variable == nullptr) {
        GTEST_SKIP() << "runs only as the child of SystemAndBundleAuthoritiesStayTrusted";
    }
    const std::string folder = variable;
    vyx::testing::OnlineProcess::instance();
    NetworkAccessManagerFactory::Options options;
    options.cacheDirectory = folder + "/cache";
    options.proxyResolver = [](const QNetworkProxyQuery&) {
        return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)};
    };
    // Only the bundle's CA is handed over; the system's has to come from the mounted store.
    NetworkAccessManagerFactory factory({readText(folder + "/bundle-ca.pem")}, options);
    std::unique_ptr<QNetworkAccessManager> manager(factory.create());
    // Both requests use the same manager, so one configuration has to accept both chains.
    for (const std::string name : {"system", "bundle"}) {
        vyx::testing::PeerProcess server({"/usr/bin/python3", vyx::testing::supportFile("http_server.py"),
                                          folder + "/" + name + ".pem", folder + "/" + name + ".key"});
        ASSERT_GT(server.port(), 0) << name;
        QNetworkRequest request(QUrl(QString("https://127.0.0.1:%1/ok").arg(server.port())));
        std::unique_ptr<QNetworkReply> reply(manager->get(request));
        QList<QSslError> sslErrors;
        // The errors are only recorded for the failure message. Nothing tells the reply to ignore
        // them, so a chain that is not trusted still fails the request.
        QObject::connect(reply.get(), &QNetworkReply::sslErrors,
                         [&sslErrors](const QList<QSslError>& errors) { sslErrors = errors; });
        ASSERT_TRUE(vyx::testing::waitFor([&] { return reply->isFinished(); }, 30000)) << name;
        EXPECT_EQ(reply->error(), QNetworkReply::NoError)
            << name << ": " << reply->errorString().toStdString() << " "
            << (sslErrors.isEmpty() ? std::string() : sslErrors.first().errorString().toStdString());
        EXPECT_EQ(reply->readAll().toStdString(), "hello") << name;
    }
}

// Qt takes the local data folder from this variable on Linux, so pointing it at the test's folder
// makes the expected path predictable on any machine.
TEST_F(NetworkFactoryTest, DefaultCacheFolderIsUnderLocalApplicationData) {
    setenv("XDG_DATA_HOME", mFolder.c_str(), 1);
    EXPECT_EQ(NetworkAccessManagerFactory::defaultCacheDirectory(), mFolder + "/Pallack/Web Cache");
}

} // namespace
