/*
 * Builds access managers that share one disk cache, one proxy decision and one set of trusted
 * certificates. Construction starts two pieces of background work: a scout thread that times a
 * system proxy lookup, and a pool task that installs the certificates. create() waits for the
 * certificates but not for the scout; a proxy query made early waits for that one instead. Each
 * manager gets thin front objects that forward to the shared cache and proxy factory, so the
 * shared objects must outlive the managers.
 */
#include "online/network/NetworkAccessManagerFactory.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QThreadPool>
#include <QUrl>

#include "base/thread/HandOff.h"
#include "base/thread/ThreadStartHooks.h"
#include "foundation/core/QueuedCall.h"
#include "foundation/paths/AppFolders.h"

namespace vyx::services {

namespace {

// Root of a download host of the previous game client; only timed, never contacted.
const char* const kScoutProbeUrl = "http://download.pallack.com/";

} // namespace

// ---- SslSafeNetworkDiskCache -------------------------------------------------------------------

QNetworkCacheMetaData SslSafeNetworkDiskCache::filterMetaData(const QNetworkCacheMetaData& metaData) {
    // Other schemes, and entries already barred from the disk, pass through unchanged.
    if (metaData.url().scheme().toLower() != QLatin1String("https") || !metaData.saveToDisk()) {
        return metaData;
    }
    bool keep = false;
    for (const auto& header : metaData.rawHeaders()) {
        const QByteArray name = header.first.toLower();
        if (name == "etag" || name == "last-modified" || name == "cache-control") {
            keep = true;
            break;
        }
    }
    // An https answer with only a content-type header ends up with saveToDisk false, and the disk
    // cache then declines to store it; one that also has an ETag is kept.
    QNetworkCacheMetaData copy = metaData;
    copy.setSaveToDisk(keep);
    return copy;
}

QIODevice* SslSafeNetworkDiskCache::prepare(const QNetworkCacheMetaData& metaData) {
    return QNetworkDiskCache::prepare(filterMetaData(metaData));
}

// ---- QNetworkCacheProxy ------------------------------------------------------------------------

template <typename Fn>
auto QNetworkCacheProxy::locked(Fn&& fn) const {
    // A null mutex means the cache is not shared and needs no locking. Otherwise the lock covers
    // one forwarded call, so calls from other managers may run between a prepare() and its
    // insert().
    if (mMutex == nullptr) {
        return fn();
    }
    std::lock_guard<std::mutex> lock(*mMutex);
    return fn();
}

QNetworkCacheMetaData QNetworkCacheProxy::metaData(const QUrl& url) {
    return locked([&] { return mCache->metaData(url); });
}

void QNetworkCacheProxy::updateMetaData(const QNetworkCacheMetaData& metaData) {
    locked([&] { mCache->updateMetaData(metaData); });
}

QIODevice* QNetworkCacheProxy::data(const QUrl& url) {
    return locked([&] { return mCache->data(url); });
}

bool QNetworkCacheProxy::remove(const QUrl& url) {
    return locked([&] { return mCache->remove(url); });
}

qint64 QNetworkCacheProxy::cacheSize() const {
    return locked([&] { return mCache->cacheSize(); });
}

QIODevice* QNetworkCacheProxy::prepare(const QNetworkCacheMetaData& metaData) {
    return locked([&] { return mCache->prepare(metaData); });
}

void QNetworkCacheProxy::insert(QIODevice* device) {
    locked([&] { mCache->insert(device); });
}

void QNetworkCacheProxy::clear() {
    locked([&] { mCache->clear(); });
}

// ---- QNetworkProxyFactoryProxy -----------------------------------------------------------------

QList<QNetworkProxy> QNetworkProxyFactoryProxy::queryProxy(const QNetworkProxyQuery& query) {
    return mFactory->queryProxy(query);
}

// ---- NetworkProxyFactory and its scout ---------------------------------------------------------

SystemProxyScoutThread::SystemProxyScoutThread(std::shared_ptr<NetworkProxyFactory::ScoutState> state)
    : mState(std::move(state)) {
    setObjectName(QStringLiteral("SystemProxyScoutThread"));
}

void SystemProxyScoutThread::run() {
    Vey::Thread::RunThreadStartHooks();
    const QNetworkProxyQuery query(QUrl(QString::fromLatin1(kScoutProbeUrl)), QNetworkProxyQuery::UrlRequest);
    // The answer does not matter: the time it takes does.
    (void)mState->resolver(query);
    {
        std::lock_guard<std::mutex> lock(mState->timerMutex);
        // The comparison is strict: with a budget of 5000 ms, a lookup done after 4999 ms succeeds
        // and one done after 5000 ms does not. The flag is set before the thread ends, so whoever
        // has waited for the thread reads the final answer.
        mState->succeeded.store(mState->timer.elapsed() < mState->budgetMs);
    }
    // The thread's end reaches whoever deletes this object through Qt, out of the thread checker's sight.
    Vey::Thread::HandOver(this);
}

SystemProxyScoutThread::~SystemProxyScoutThread() {
    Vey::Thread::TakeOver(this);
}

NetworkProxyFactory::NetworkProxyFactory(Resolver resolver, int64_t budgetMs)
    : mState(std::make_shared<ScoutState>()) {
    // The resolver is kept in the shared state because the scout may still be inside it after the
    // factory is gone. It runs on the scout thread and later on the threads that query, so it must
    // not depend on one particular thread.
    mState->resolver = resolver ? std::move(resolver) : [](const QNetworkProxyQuery& query) {
        return QNetworkProxyFactory::systemProxyForQuery(query);
    };
    mState->budgetMs = budgetMs;
    mScout = new SystemProxyScoutThread(mState);
    // Connected before the start so that the signal cannot be missed. With the factory as context,
    // the handler runs in the factory's thread, through its event loop, and not on the scout.
    QObject::connect(mScout, &QThread::finished, this, [this] { scoutThreadFinished(); });
    {
        std::lock_guard<std::mutex> lock(mState->timerMutex);
        // Started before the thread, so the measured time includes the thread's own start-up.
        mState->timer.start();
    }
    mScout->start(QThread::InheritPriority);
}

NetworkProxyFactory::~NetworkProxyFactory() {
    std::lock_guard<std::mutex> lock(mScoutMutex);
    if (mScout == nullptr) {
        return;
    }
    // From here on the handler can no longer compete with this destructor for the scout object.
    QObject::disconnect(mScout, nullptr, this, nullptr);
    if (mScout->wait(0) || mScout->isFinished()) {
        delete mScout;
    } else {
        // A thread object must not die while it runs: a lookup that hangs keeps its thread and
        // the shared state (not this factory) until the process ends.
        SystemProxyScoutThread* orphan = mScout;
        QObject::connect(orphan, &QThread::finished, orphan, &QObject::deleteLater);
    }
    mScout = nullptr;
}

bool NetworkProxyFactory::scoutSucceeded() const {
    return mState->succeeded.load();
}

QList<QNetworkProxy> NetworkProxyFactory::systemProxies(const QNetworkProxyQuery& query) const {
    return mState->resolver(query);
}

// Once the scout has succeeded, queries go straight to the system. Until then a query waits for
// the scout, but only for what is left of the budget: with 5000 ms allowed and 1200 ms gone, at
// most 3800 ms. A failed or late scout leads to a direct connection.
QList<QNetworkProxy> NetworkProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    if (mState->succeeded.load()) {
        return systemProxies(query);
    }
    {
        // Held during the wait so that the scout object cannot be deleted meanwhile. Queries
        // queueing here measure against the same timer, so their waits do not add up to several
        // budgets.
        std::unique_lock<std::mutex> lock(mScoutMutex);
        if (mScout != nullptr) {
            int64_t elapsed = 0;
            {
                std::lock_guard<std::mutex> timerLock(mState->timerMutex);
                elapsed = mState->timer.elapsed();
            }
            const int64_t left = mState->budgetMs - elapsed;
            // The check for a positive remainder also protects the cast: a negative value would
            // turn into a huge unsigned wait.
            if (left > 0 && mScout->wait(static_cast<unsigned long>(left)) && mState->succeeded.load()) {
                // The lookup can be slow and no longer needs the scout, so other queries are let
                // in first.
                lock.unlock();
                return systemProxies(query);
            }
        }
    }
    return {QNetworkProxy(QNetworkProxy::NoProxy)};
}

void NetworkProxyFactory::scoutThreadFinished() {
    std::lock_guard<std::mutex> lock(mScoutMutex);
    if (mScout != nullptr) {
        // The finished signal is emitted shortly before the thread has really ended; deleting the
        // object without this wait could destroy a running thread.
        mScout->wait();
        delete mScout;
        mScout = nullptr;
    }
}

// ---- NetworkAccessManagerFactory ---------------------------------------------------------------

std::string NetworkAccessManagerFactory::defaultCacheDirectory() {
    std::string folder = foundation::getSpecialPath(foundation::kFolderLocalAppData, nullptr, nullptr, false);
    if (folder.empty()) {
        return std::string();
    }
    // Appended without a separator, so the folder has to end with one.
    return folder + "Pallack/Web Cache";
}

NetworkAccessManagerFactory::NetworkAccessManagerFactory(std::vector<std::string> pemTexts)
    : NetworkAccessManagerFactory(std::move(pemTexts), Options()) {}

NetworkAccessManagerFactory::NetworkAccessManagerFactory(std::vector<std::string> pemTexts, Options options)
    : mPemTexts(std::move(pemTexts)) {
    mCache = std::make_unique<SslSafeNetworkDiskCache>();
    const std::string directory =
        options.cacheDirectory.empty() ? defaultCacheDirectory() : options.cacheDirectory;
    // With no directory the disk cache stays unconfigured and stores nothing; requests still work.
    if (!directory.empty()) {
        const QString path = QString::fromStdString(directory);
        QDir().mkpath(path);
        mCache->setCacheDirectory(path);
    }
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    mProxyFactory =
        std::make_unique<NetworkProxyFactory>(std::move(options.proxyResolver), options.proxyBudgetMs);
    // Held through a shared pointer because a promise cannot be copied, while the task's callable
    // may have to be.
    auto done = std::make_shared<std::promise<void>>();
    mStartTask = done->get_future().share();
    foundation::startInPool(*QThreadPool::globalInstance(), [this, done] {
        Vey::Thread::RunThreadStartHooks();
        installCaCertificates();
        done->set_value();
    });
}

NetworkAccessManagerFactory::~NetworkAccessManagerFactory() {
    // The task reads the texts and fills the list: it must be done before they go.
    mStartTask.wait();
}

void NetworkAccessManagerFactory::installCaCertificates() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The default list is empty while Qt loads the system's CAs on demand, and setting a list turns
    // that loading off: the system's CAs are taken explicitly so they stay trusted.
    QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
    for (const std::string& text : mPemTexts) {
        // One text may hold several certificates, and all are added; a text without a readable one
        // adds nothing.
        mCertificates.append(QSslCertificate::fromData(QByteArray::fromStdString(text), QSsl::Pem));
    }
    authorities.append(mCertificates);
    configuration.setCaCertificates(authorities);
    // This changes the default for the whole process, which is why create() holds managers back
    // until it is done.
    QSslConfiguration::setDefaultConfiguration(configuration);
}

QNetworkAccessManager* NetworkAccessManagerFactory::create() {
    // A shared future can be waited on repeatedly, so later calls pass at once.
    mStartTask.wait();
    auto* manager = new QNetworkAccessManager();
    // The manager takes ownership of both front objects and deletes them with itself; the cache
    // and proxy factory behind them stay with this factory.
    manager->setCache(new QNetworkCacheProxy(&mCacheMutex, mCache.get()));
    manager->setProxyFactory(new QNetworkProxyFactoryProxy(mProxyFactory.get()));
    return manager;
}

} // namespace vyx::services
