#pragma once

#include <QAbstractNetworkCache>
#include <QElapsedTimer>
#include <QList>
#include <QNetworkDiskCache>
#include <QNetworkProxyFactory>
#include <QObject>
#include <QSslCertificate>
#include <QThread>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QNetworkAccessManager;

namespace vyx::services {

// Disk cache that keeps https answers off the disk unless they carry a validator or a caching
// directive.
class SslSafeNetworkDiskCache : public QNetworkDiskCache {
public:
    using QNetworkDiskCache::QNetworkDiskCache;
    QIODevice* prepare(const QNetworkCacheMetaData& metaData) override;
    // The caching rule alone: the metadata handed on to the disk cache.
    static QNetworkCacheMetaData filterMetaData(const QNetworkCacheMetaData& metaData);
};

// Per-manager front of the shared disk cache; every call runs under the factory's cache mutex.
class QNetworkCacheProxy : public QAbstractNetworkCache {
public:
    QNetworkCacheProxy(std::mutex* mutex, QAbstractNetworkCache* cache) : mMutex(mutex), mCache(cache) {}

    QNetworkCacheMetaData metaData(const QUrl& url) override;
    void updateMetaData(const QNetworkCacheMetaData& metaData) override;
    QIODevice* data(const QUrl& url) override;
    bool remove(const QUrl& url) override;
    qint64 cacheSize() const override;
    QIODevice* prepare(const QNetworkCacheMetaData& metaData) override;
    void insert(QIODevice* device) override;
    void clear() override;

private:
    template <typename Fn>
    auto locked(Fn&& fn) const;

    std::mutex* mMutex;
    QAbstractNetworkCache* mCache;
};

class NetworkProxyFactory;

// Per-manager front of the shared proxy factory.
class QNetworkProxyFactoryProxy : public QNetworkProxyFactory {
public:
    explicit QNetworkProxyFactoryProxy(NetworkProxyFactory* factory) : mFactory(factory) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

private:
    NetworkProxyFactory* mFactory;
};

class SystemProxyScoutThread;

// Uses the system's proxies only when the system answers quickly: a scout thread times one
// system lookup at start-up, and a lookup taking the whole budget or longer means no proxy for
// the rest of the process.
class NetworkProxyFactory : public QObject, public QNetworkProxyFactory {
public:
    using Resolver = std::function<QList<QNetworkProxy>(const QNetworkProxyQuery&)>;
    static constexpr int64_t kScoutBudgetMs = 5000;

    // `resolver` answers system lookups (the system's own when empty).
    explicit NetworkProxyFactory(Resolver resolver = {}, int64_t budgetMs = kScoutBudgetMs);
    ~NetworkProxyFactory() override;

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;
    bool scoutSucceeded() const;

    // State shared with the scout thread; outlives the factory while the scout still runs.
    struct ScoutState {
        std::atomic<bool> succeeded{false};
        std::mutex timerMutex;
        QElapsedTimer timer;
        Resolver resolver;
        int64_t budgetMs = kScoutBudgetMs;
    };

private:
    void scoutThreadFinished();
    QList<QNetworkProxy> systemProxies(const QNetworkProxyQuery& query) const;

    std::shared_ptr<ScoutState> mState;
    std::mutex mScoutMutex;
    SystemProxyScoutThread* mScout = nullptr;
};

class SystemProxyScoutThread : public QThread {
public:
    explicit SystemProxyScoutThread(std::shared_ptr<NetworkProxyFactory::ScoutState> state);
    // Only ever deleted once the thread has ended.
    ~SystemProxyScoutThread() override;

protected:
    void run() override;

private:
    std::shared_ptr<NetworkProxyFactory::ScoutState> mState;
};

// Owns what every access manager of the process shares: the disk cache, the proxy decision and
// the extra trusted CA certificates.
class NetworkAccessManagerFactory {
public:
    struct Options {
        NetworkProxyFactory::Resolver proxyResolver; // empty: the system's
        int64_t proxyBudgetMs = NetworkProxyFactory::kScoutBudgetMs;
        std::string cacheDirectory; // empty: the local application-data web cache folder
    };

    explicit NetworkAccessManagerFactory(std::vector<std::string> pemTexts);
    NetworkAccessManagerFactory(std::vector<std::string> pemTexts, Options options);
    ~NetworkAccessManagerFactory();
    NetworkAccessManagerFactory(const NetworkAccessManagerFactory&) = delete;
    NetworkAccessManagerFactory& operator=(const NetworkAccessManagerFactory&) = delete;

    // A new manager for the calling thread, once the certificates are installed; the caller owns it.
    QNetworkAccessManager* create();

    // The certificates parsed from the texts; valid once create() has returned.
    const QList<QSslCertificate>& certificates() const { return mCertificates; }
    NetworkProxyFactory* proxyFactory() const { return mProxyFactory.get(); }
    SslSafeNetworkDiskCache* cache() const { return mCache.get(); }

    static std::string defaultCacheDirectory();

private:
    void installCaCertificates();

    std::unique_ptr<SslSafeNetworkDiskCache> mCache;
    std::unique_ptr<NetworkProxyFactory> mProxyFactory;
    QList<QSslCertificate> mCertificates;
    std::shared_future<void> mStartTask;
    std::mutex mCacheMutex;
    std::vector<std::string> mPemTexts;
};

} // namespace vyx::services
