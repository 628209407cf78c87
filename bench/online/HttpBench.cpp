// HTTP client send and sendWait against a bare QNetworkAccessManager on its own thread, both
// talking to the same keep-alive loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QThread>

#include <benchmark/benchmark.h>

#include "foundation/core/WorkQueue.h"
#include "foundation/core/WorkerPool.h"
#include "online/http/HttpClient.h"

using namespace vyx;
using namespace vyx::services;

namespace {

// Answers every request on a connection with a fixed 200; one thread per connection.
class LoopbackServer {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // socket is already listening when the constructor returns, so a client may connect before the
    // acceptor thread has run.
    LoopbackServer() {
        mListen = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(mListen, 64);
        socklen_t length = sizeof address;
        getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        mAcceptor = std::thread([this] { acceptLoop(); });
    }
    // The order matters. Shutting the listener down wakes the blocked accept, and the acceptor is
    // joined before the lock is taken, since it may need that lock to finish adding a connection.
    // After that neither list can grow. Shutting the connections down makes each blocked read
    // return, so the workers can be joined.
    ~LoopbackServer() {
        mStop = true;
        shutdown(mListen, SHUT_RDWR);
        close(mListen);
        mAcceptor.join();
        std::lock_guard<std::mutex> lock(mMutex);
        for (int fd : mConnections) {
            shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : mWorkers) {
            t.join();
        }
    }
    int port() const { return mPort; }

private:
    void acceptLoop() {
        while (!mStop) {
            const int fd = accept(mListen, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The descriptor and its thread are recorded under one lock, which the destructor also
            // takes to walk both lists.
            std::lock_guard<std::mutex> lock(mMutex);
            mConnections.push_back(fd);
            mWorkers.emplace_back([fd] { serve(fd); });
        }
    }
    static void serve(int fd) {
        // HTTP/1.1 without a Connection: close header keeps the connection open for the next
        // request. Content-Length must match the body, here the 5 bytes of "hello".
        static const char kReply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            // A request ends at its blank line, which holds only for requests without a body.
            // Several requests in one read each get a reply, and a partial one waits in pending
            // for more bytes: after a full request followed by "GET /b", one reply is sent and
            // "GET /b" stays.
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                pending.erase(0, end + 4);
                if (write(fd, kReply, sizeof kReply - 1) < 0) {
                    close(fd);
                    return;
                }
            }
        }
        close(fd);
    }

    int mListen = -1;
    int mPort = 0;
    // Atomic because the destructor's thread sets it while the acceptor reads it.
    std::atomic<bool> mStop{false};
    std::thread mAcceptor;
    std::mutex mMutex;
    std::vector<int> mConnections;
    std::vector<std::thread> mWorkers;
};

LoopbackServer* gServer = nullptr;

std::string serverUrl() {
    return "http://127.0.0.1:" + std::to_string(gServer->port()) + "/bench";
}

// A countdown the completions tick off.
struct Countdown {
    std::mutex mutex;
    std::condition_variable done;
    int left = 0;
    void arm(int n) {
        std::lock_guard<std::mutex> lock(mutex);
        left = n;
    }
    void tick() {
        // The notification is sent with the lock held, so the waiter cannot leave wait() and
        // destroy a Countdown on its stack while tick() is still using it.
        std::lock_guard<std::mutex> lock(mutex);
        if (--left == 0) {
            done.notify_all();
        }
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers completions that came before the wait began as well as spurious
        // wakeups.
        done.wait(lock, [&] { return left <= 0; });
    }
};

// The baseline: one access manager on a thread of its own, completions signalled straight
// from the finished handler.
class BareManager {
public:
    // With a cache folder the manager gets a plain disk cache there, as the client's has.
    explicit BareManager(const std::string& cacheFolder = std::string()) {
        // Work invoked on the anchor runs on its thread. That is how the manager gets created,
        // used and deleted on one thread, as Qt requires of it.
        mAnchor.moveToThread(&mThread);
        mThread.start();
        // Blocks until the manager exists, so get() can rely on mManager as soon as the
        // constructor returns.
        QMetaObject::invokeMethod(
            &mAnchor,
            [this, cacheFolder] {
                mManager = new QNetworkAccessManager();
                if (!cacheFolder.empty()) {
                    // setCache hands the cache to the manager, which deletes it along with itself.
                    auto* cache = new QNetworkDiskCache();
                    cache->setCacheDirectory(QString::fromStdString(cacheFolder));
                    mManager->setCache(cache);
                }
            },
            Qt::BlockingQueuedConnection);
    }
    ~BareManager() {
        // The manager is deleted on its own thread while the event loop still runs; only then is
        // the loop told to quit. The other way round, this blocking call would never be served.
        QMetaObject::invokeMethod(
            &mAnchor, [this] { delete mManager; }, Qt::BlockingQueuedConnection);
        mThread.quit();
        mThread.wait();
    }
    void get(const QUrl& url, Countdown& countdown) {
        // Only queues the request and returns. The countdown is captured by reference, so the
        // caller must wait for it before letting it go out of scope.
        QMetaObject::invokeMethod(
            &mAnchor,
            [this, url, &countdown] {
                QNetworkReply* reply = mManager->get(QNetworkRequest(url));
                QObject::connect(reply, &QNetworkReply::finished, [reply, &countdown] {
                    (void)reply->readAll();
                    // The reply is still emitting its signal here, so its deletion is left to the
                    // event loop.
                    reply->deleteLater();
                    countdown.tick();
                });
            },
            Qt::QueuedConnection);
    }

private:
    QThread mThread;
    QObject mAnchor;
    QNetworkAccessManager* mManager = nullptr;
};

BareManager* gBare = nullptr;
BareManager* gBareCached = nullptr;

void BM_HttpClientSendWait(benchmark::State& state) {
    HttpRequest request;
    request.url = serverUrl();
    int64_t failures = 0;
    for (auto _ : state) {
        // Each call gets its own copy, so the template request stays intact. The copying is part
        // of the measured time.
        HttpRequest copy = request;
        // The callback writes a plain local counter, which relies on it having finished by the
        // time sendWait returns.
        HttpClient::sendWait(
            copy, [&](HttpRequest, HttpResponse response) { failures += response.statusCode != 200; });
    }
    state.counters["failures"] = static_cast<double>(failures);
    state.SetItemsProcessed(state.iterations());
}

void BM_BareManagerSendWait(benchmark::State& state) {
    BareManager* bare = state.range(0) != 0 ? gBareCached : gBare;
    const QUrl url(QString::fromStdString(serverUrl()));
    Countdown countdown;
    for (auto _ : state) {
        countdown.arm(1);
        bare->get(url, countdown);
        countdown.wait();
    }
    state.SetItemsProcessed(state.iterations());
}

// One iteration sends a whole batch and waits for the last completion, so requests overlap. Items
// are counted per request: 10 iterations with a batch of 64 give 640. A completion counts whatever
// its status.
void BM_HttpClientSend(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    HttpRequest request;
    request.url = serverUrl();
    const auto queue = foundation::WorkQueueHandle::fromName("callbacks");
    Countdown countdown;
    for (auto _ : state) {
        countdown.arm(batch);
        for (int i = 0; i < batch; ++i) {
            HttpClient::send(request, queue, [&](HttpRequest, HttpResponse) { countdown.tick(); });
        }
        countdown.wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_BareManagerSend(benchmark::State& state) {
    BareManager* bare = state.range(1) != 0 ? gBareCached : gBare;
    const int batch = static_cast<int>(state.range(0));
    const QUrl url(QString::fromStdString(serverUrl()));
    Countdown countdown;
    for (auto _ : state) {
        countdown.arm(batch);
        for (int i = 0; i < batch; ++i) {
            bare->get(url, countdown);
        }
        countdown.wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(BM_HttpClientSendWait)->UseRealTime();
// Argument: 0 bare, 1 with a disk cache like the client's.
BENCHMARK(BM_BareManagerSendWait)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_HttpClientSend)->Arg(64)->UseRealTime();
// The first argument is the batch size, the second picks the manager without (0) or with (1) a
// disk cache.
BENCHMARK(BM_BareManagerSend)->Args({64, 0})->Args({64, 1})->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    (void)foundation::initWorkQueues({{"http-wait", 0}, {"callbacks", 0}});
    foundation::WorkerPool pool;
    pool.reserve(4);
    pool.start(foundation::WorkQueueHandle::fromName("http-wait"), 2);
    pool.start(foundation::WorkQueueHandle::fromName("callbacks"), 2);

    char pattern[] = "/tmp/online-bench-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    // Declared before the clients, so it is destroyed after them and still answers while they shut
    // down.
    LoopbackServer server;
    gServer = &server;
    HttpClient client;
    client.factoryOptions.cacheDirectory = folder + "/client-cache";
    // The client's own callbacks use a different queue from the one BM_HttpClientSend names for
    // its completions.
    client.callbackQueue = foundation::WorkQueueHandle::fromName("http-wait");
    // Keeps any proxy set on the machine out of the loopback traffic.
    client.factoryOptions.proxyResolver = [](const QNetworkProxyQuery&) {
        return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)};
    };
    client.init();
    {
        // The inner scope ends both managers before the client is shut down and before the folder
        // with their caches is removed.
        BareManager bare;
        BareManager bareCached(folder + "/bare-cache");
        gBare = &bare;
        gBareCached = &bareCached;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        gBare = nullptr;
        gBareCached = nullptr;
    }
    HttpClient::term();
    // Workers asleep on an empty queue would not notice the stop request, so they are woken after
    // it is made and before the bounded wait.
    foundation::stopAcceptingWork();
    pool.requestStop();
    foundation::wakeAllWorkQueues();
    pool.waitForExit(2000);
    pool.release();
    std::system(("rm -rf '" + folder + "'").c_str());
    return 0;
}
