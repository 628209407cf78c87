/*
 * Runs HTTP requests on one Qt network thread and brings the responses back through work queues.
 * send and sendWait pack a request into a Task, queueTask posts it to the access manager,
 * dispatchRequestAndAttachHandler starts it there, and onHttpRequestCompletion posts the callback
 * to the task's queue. sendWait blocks on a WaitState, which its callback, the loss of that
 * callback or term completes. init has to run before requests are sent, and term aborts what is in
 * flight before it joins the thread. The manager pointer and the table of waits are shared under
 * locks; the reply tables belong to the network thread.
 */
#include "online/http/HttpClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <QFile>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "base/thread/HandOff.h"
#include "base/thread/ThreadStartHooks.h"
#include "foundation/core/QueuedCall.h"
#include "foundation/errors/ErrorAccumulator.h"
#include "foundation/logging/Log.h"
#include "foundation/strings/StringUtils.h"
#include "online/platform/ThreadApartment.h"
#include "shell/config/ConfigSystem.h"
#include "shell/config/ReadFileToString.h"
#include "shell/config/ResourceBundles.h"

namespace vyx::services {

namespace {

// init starts from kNone or kTerminated, so the service can be started again after term. sendWait
// insists on kRunning, while dispatch turns requests away just in the two terminating states.
enum State : int32_t { kNone = 0, kRunning = 1, kTerminating = 2, kTerminated = 3 };

// Margin over a blocking send's own time-out for the hand-over through the callback queue.
constexpr int64_t kWaitGraceMs = 2000;

// Outcome of one blocking send, shared by the waiter and whatever completes it.
struct WaitState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool delivered = false; // false: dropped or swept, the response is empty
    HttpRequest request;
    HttpResponse response;

    // The first call wins and later ones change nothing. That matters because several can come for
    // one send: the callback delivers, then the completer's destructor calls again with nulls, and
    // term may sweep the same wait. Both pointers must be given for the wait to count as
    // delivered; their contents are moved out.
    void finish(HttpRequest* sent, HttpResponse* received) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (finished) {
                return;
            }
            finished = true;
            if (sent != nullptr && received != nullptr) {
                delivered = true;
                request = std::move(*sent);
                response = std::move(*received);
            }
        }
        done.notify_all();
    }
};

// Completes the wait with an empty response when the last copy of a blocking send's callback
// goes without having been called: the request was dropped somewhere on its way.
struct WaitCompleter {
    explicit WaitCompleter(std::shared_ptr<WaitState> s) : state(std::move(s)) {}
    WaitCompleter(const WaitCompleter&) = delete;
    WaitCompleter& operator=(const WaitCompleter&) = delete;
    ~WaitCompleter() { state->finish(nullptr, nullptr); }

    std::shared_ptr<WaitState> state;
};

// Moves by value from the sender to the network thread, where the reply's finished handler then
// keeps it. The id is the key of the reply in gInFlight.
struct Task {
    HttpRequest request;
    int32_t id = 0;
    foundation::WorkQueueHandle queue;
    ResponseCallback callback;
};

std::atomic<int32_t> gState{kNone};
std::atomic<int32_t> gNextId{0};
// Index of the queue that blocking sends complete on; -1 while the service is not running.
std::atomic<int64_t> gCallbackQueue{-1};

std::mutex gHandshakeMutex;
std::condition_variable gHandshake;
// Guarded by gHandshakeMutex; tells init that the network thread has published its manager.
bool gManagerReady = false;

// Neither pointer has a lock: init sets them and term clears them, so those two must not overlap.
// The network thread reads gFactory, which therefore has to outlive it.
std::unique_ptr<NetworkThread> gThread;
std::unique_ptr<NetworkAccessManagerFactory> gFactory;

// Guards the pointer, not the manager: posting to it must not race its deletion.
std::mutex gManagerMutex;
QNetworkAccessManager* gManager = nullptr;

std::unordered_map<int32_t, QNetworkReply*> gInFlight; // network thread only
std::unordered_set<int32_t> gCancelled;                // network thread only: aborted by cancel()

// Lets term reach senders that are still blocked. Guards the table alone; each WaitState has its
// own mutex.
std::mutex gWaitMutex;
std::unordered_map<int32_t, std::shared_ptr<WaitState>> gWaits;

// Logs carry the size of a body, such as "<12 bytes>", and none of its content.
std::string bodySummary(const std::string& body) {
    return fmt::format("<{} bytes>", body.size());
}

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

static void dispatchRequestAndAttachHandler(Task task);

// False when there is no manager or the post fails. A task that is not queued is destroyed along
// with its callback, which is what releases a blocking sender.
static bool queueTask(Task task) {
    std::lock_guard<std::mutex> lock(gManagerMutex);
    if (gManager == nullptr) {
        return false;
    }
    return foundation::postQueued(
        gManager, [task = std::move(task)]() mutable { dispatchRequestAndAttachHandler(std::move(task)); });
}

// Runs on the network thread when the reply finishes, which includes being aborted by cancel, by
// the time-out or by term.
static void onHttpRequestCompletion(QNetworkReply* reply, Task& task, int64_t startNs) {
    // Erasing both tests and clears the mark that cancel set. An abort by the time-out leaves no
    // mark and goes on below as a failure.
    if (gCancelled.erase(task.id) != 0) {
        // Its sender gave it up: no failure to report and nobody to tell.
        VYX_LOG_DEBUG("HttpRequest cancelled: url=%s", redactUrl(task.request.url));
        gInFlight.erase(task.id);
        // The reply is still emitting its finished signal, so it must not be deleted before
        // control is back in the event loop.
        reply->deleteLater();
        task.callback = nullptr;
        return;
    }
    HttpResponse response;
    response.url = reply->url().toString().toStdString();
    // Stays 0 when no HTTP response arrived, as the attribute is then unset.
    response.statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.elapsedMs = static_cast<int64_t>(static_cast<int32_t>((steadyNowNs() - startNs) / 1000000));

    if (reply->error() != QNetworkReply::NoError) {
        const int32_t mapped = statusForNetworkError(static_cast<int>(reply->error()));
        // An error without a mapping keeps the HTTP status the server sent.
        if (mapped != 0) {
            response.statusCode = mapped;
        }
        // Error texts quote the URL; its query may carry codes or tokens.
        std::string message = reply->errorString().toStdString();
        if (message.empty()) {
            // Some failures come without a text: the error's name says what happened.
            const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
            message =
                name != nullptr ? name : "network error " + std::to_string(static_cast<int>(reply->error()));
        }
        message = foundation::replaceAll(message, task.request.url, redactUrl(task.request.url));
        // The reply's URL can differ from the requested text, through parsing or a redirect, so it
        // is redacted separately.
        if (!response.url.empty()) {
            message = foundation::replaceAll(message, response.url, redactUrl(response.url));
        }
        VYX_LOG_WARN("HttpRequest send failed: msg=%s url=%s status=%d", message, redactUrl(task.request.url),
                     response.statusCode);
        response.errorText = std::move(message);
        if (IErrorAccumulator* accumulator = gErrorAccumulator) {
            accumulator->reportEvent(ErrorSeverity::Minor);
        }
    }

    // Read after failures too: Qt reports a status such as 404 as an error, yet its headers and
    // body still go to the caller.
    response.headers = lowerCaseHeaders(reply->rawHeaderPairs());
    response.body = reply->isReadable() ? reply->readAll().toStdString() : std::string();

    gInFlight.erase(task.id);
    reply->deleteLater();

    // Once term has left kRunning, the replies it aborts post nothing; their blocking senders are
    // released without a response.
    if (gState.load() == kRunning && task.callback) {
        const auto posted =
            task.queue.post([callback = std::move(task.callback), request = std::move(task.request),
                             response = std::move(response)]() mutable {
                callback(std::move(request), std::move(response));
            });
        if (posted != foundation::PostResult::Posted) {
            VYX_LOG_DEBUG("Response callback dropped: its queue no longer accepts work");
        }
    }
    // The finished handler holds the task until the reply is deleted. Clearing the callback lets
    // go of its captures now, and for a blocking send that was not posted this ends the wait.
    task.callback = nullptr;
}

// Streams the file as the request body. Just Post and Put can carry one; another method, or a file
// that does not open, gives null, and the QFile is deleted here.
static QNetworkReply* sendFileRequest(QNetworkAccessManager& manager, const QNetworkRequest& networkRequest,
                                      const HttpRequest& request) {
    auto* file = new QFile(QString::fromStdString(request.filePath));
    if (!file->open(QIODevice::ReadOnly)) {
        VYX_LOG_WARN("Cannot find file: %s", request.filePath);
        delete file;
        return nullptr;
    }
    QNetworkReply* reply = nullptr;
    if (request.method == HttpRequest::Post) {
        reply = manager.post(networkRequest, file);
    } else if (request.method == HttpRequest::Put) {
        reply = manager.put(networkRequest, file);
    }
    if (reply == nullptr) {
        delete file;
        return nullptr;
    }
    // Qt reads the file while it uploads, so it has to live as long as the reply; as its child it
    // is deleted with it.
    file->setParent(reply);
    return reply;
}

// Runs on the network thread. Each early return destroys the task and with it the callback, which
// is not called.
static void dispatchRequestAndAttachHandler(Task task) {
    // Checked again here because the service may have begun to stop while the task sat in the
    // queue.
    const int32_t state = gState.load();
    if (state == kTerminating || state == kTerminated) {
        VYX_LOG_DEBUG(
            "Ignoring the http request, the client has been shutdown, request.url:%s request.body:%s",
            redactUrl(task.request.url), bodySummary(task.request.body));
        return;
    }
    QNetworkAccessManager* manager = gManager; // this thread owns it
    if (manager == nullptr) {
        return;
    }
    // Has to come before the network request is built, which copies the URL and headers.
    addImageResolutionHint(task.request.url, task.request.headers);

    QNetworkRequest networkRequest(QUrl(QString::fromStdString(task.request.url), QUrl::TolerantMode));
    for (const auto& [name, value] : task.request.headers) {
        networkRequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    switch (task.request.priority) {
    case HttpRequest::Low:
        networkRequest.setPriority(QNetworkRequest::LowPriority);
        break;
    case HttpRequest::Normal:
        networkRequest.setPriority(QNetworkRequest::NormalPriority);
        break;
    case HttpRequest::High:
        networkRequest.setPriority(QNetworkRequest::HighPriority);
        break;
    default:
        break;
    }

    QNetworkReply* reply = nullptr;
    // A file path takes precedence: the body is then not sent.
    if (!task.request.filePath.empty()) {
        reply = sendFileRequest(*manager, networkRequest, task.request);
    } else {
        const QByteArray body = QByteArray::fromStdString(task.request.body);
        switch (task.request.method) {
        case HttpRequest::Get:
            reply = manager->get(networkRequest);
            break;
        case HttpRequest::Head:
            reply = manager->head(networkRequest);
            break;
        case HttpRequest::Post:
            reply = manager->post(networkRequest, body);
            break;
        case HttpRequest::Put:
            reply = manager->put(networkRequest, body);
            break;
        case HttpRequest::Delete:
            reply = manager->deleteResource(networkRequest);
            break;
        default:
            break;
        }
    }
    if (reply == nullptr) {
        VYX_LOG_ERROR("HttpRequest send failed: url=%s", redactUrl(task.request.url));
        return; // the task dies here; a blocking sender is released by its completer
    }

    // The callback and time-out are copied out, and the start time taken, before the task is moved
    // into `pending` below.
    auto progress = task.request.progressCallback;
    gInFlight[task.id] = reply;
    const int64_t startNs = steadyNowNs();
    const int64_t timeoutMs = task.request.timeoutMs;
    // Shared, because the handler's captures are const while completion has to move the request
    // and callback out of the task.
    auto pending = std::make_shared<Task>(std::move(task));
    QObject::connect(reply, &QNetworkReply::finished,
                     [reply, pending, startNs]() { onHttpRequestCompletion(reply, *pending, startNs); });
    if (progress) {
        QObject::connect(reply, &QNetworkReply::uploadProgress,
                         [progress](qint64 done, qint64 total) { progress(done, total); });
        QObject::connect(reply, &QNetworkReply::downloadProgress,
                         [progress](qint64 done, qint64 total) { progress(done, total); });
    }
    if (timeoutMs > 0) {
        // A child of the reply, so it goes away with it and cannot fire late. The time counts from
        // dispatch, not from send. QTimer takes an int, hence the cap: 5000 stays 5000, while
        // 3000000000 becomes 2147483647.
        auto* timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
        timer->start(static_cast<int>(std::min<int64_t>(timeoutMs, INT32_MAX)));
    }
}

static void abortInFlight() {
    // abort() emits finished at once, and the handler erases the entry from gInFlight; looping
    // over the table itself would invalidate the iterator.
    const auto copy = gInFlight;
    for (const auto& entry : copy) {
        entry.second->abort();
    }
}

// Creates the manager on this thread, so that it and its replies belong here, then serves the
// event loop until term calls quit. Clean-up goes in reverse, with the apartment left last.
void NetworkThread::run() {
    Vey::Thread::RunThreadStartHooks();
    platform::enterSingleThreadedApartment();
    {
        std::lock_guard<std::mutex> handshake(gHandshakeMutex);
        QNetworkAccessManager* manager = gFactory->create();
        {
            std::lock_guard<std::mutex> lock(gManagerMutex);
            gManager = manager;
        }
        gManagerReady = true;
    }
    gHandshake.notify_all();
    exec();
    QNetworkAccessManager* manager = nullptr;
    {
        // The pointer is cleared under the lock before the manager is deleted, so queueTask and
        // cancel either post to a live manager or find none.
        std::lock_guard<std::mutex> lock(gManagerMutex);
        manager = gManager;
        gManager = nullptr;
    }
    delete manager;
    // Replies are children of the manager and went with it, so the pointers left in the table must
    // not be used again.
    gInFlight.clear();
    gCancelled.clear();
    platform::leaveApartment();
    // QThread::wait() joins through Qt, out of the thread checker's sight.
    Vey::Thread::HandOver(this);
}

// Callers can look a header up by its lower-case name. Two raw names that differ just in case
// share one key, and the later value stands.
HttpHeaders lowerCaseHeaders(const QList<QPair<QByteArray, QByteArray>>& rawHeaders) {
    HttpHeaders headers;
    for (const auto& header : rawHeaders) {
        headers[header.first.toLower().toStdString()] = header.second.toStdString();
    }
    return headers;
}

int32_t HttpClient::state() {
    return gState.load();
}

// Returns once the network thread has its manager, so a send right after it finds one. The
// certificates and factory options are moved out of this client.
void HttpClient::init() {
    const int32_t state = gState.load();
    if (state == kRunning || state == kTerminating || gThread) {
        VYX_LOG_WARN("Http Service already initialized");
        return;
    }
    VYX_LOG_DEBUG("Initializing Http Service");
    gFactory =
        std::make_unique<NetworkAccessManagerFactory>(std::move(caCertificates), std::move(factoryOptions));
    gThread = std::make_unique<NetworkThread>();
    gThread->setObjectName(QStringLiteral("HttpServiceThread"));
    {
        // The lock is held from the reset of the flag until the wait releases it, so the new
        // thread cannot signal readiness before this one listens.
        std::unique_lock<std::mutex> lock(gHandshakeMutex);
        gManagerReady = false;
        gThread->start(QThread::InheritPriority);
        gHandshake.wait(lock, [] { return gManagerReady; });
    }
    // Stored before kRunning, so that a sendWait that sees the service running also finds its
    // queue.
    gCallbackQueue.store(callbackQueue.index());
    gState.store(kRunning);
}

void HttpClient::term() {
    // Comes first, so that tasks still queued are turned away and the aborts below post no
    // callbacks.
    gState.store(kTerminating);
    VYX_LOG_DEBUG("Uninitializing Http Service");
    // Replies and gInFlight belong to the network thread, so the aborts are run there and waited
    // for.
    QNetworkAccessManager* manager = nullptr;
    {
        std::lock_guard<std::mutex> lock(gManagerMutex);
        manager = gManager;
    }
    // Only this thread ends the network thread, so the manager outlives the call.
    if (manager != nullptr && gThread && QThread::currentThread() != gThread.get()) {
        (void)foundation::callBlocking(manager, [] { abortInFlight(); });
    }
    {
        // Releases senders whose task or callback is still in some queue. A wait already finished
        // is left as it was.
        std::lock_guard<std::mutex> lock(gWaitMutex);
        for (auto& entry : gWaits) {
            entry.second->finish(nullptr, nullptr);
        }
    }
    if (gThread) {
        gThread->quit();
        gThread->wait();
        Vey::Thread::TakeOver(gThread.get());
        gThread.reset();
    }
    // After the join, because the network thread creates its manager from the factory.
    gFactory.reset();
    gCallbackQueue.store(-1);
    gState.store(kTerminated);
}

// The id is returned even if the task was refused; its callback is then dropped uncalled.
int32_t HttpClient::send(HttpRequest request, foundation::WorkQueueHandle queue, ResponseCallback callback) {
    const int32_t id = ++gNextId;
    Task task;
    task.request = std::move(request);
    task.id = id;
    task.queue = queue;
    task.callback = std::move(callback);
    queueTask(std::move(task));
    return id;
}

void HttpClient::cancel(int32_t id) {
    std::lock_guard<std::mutex> lock(gManagerMutex);
    if (gManager == nullptr) {
        return;
    }
    // Queued behind the request's own dispatch, which was queued before send() returned.
    (void)foundation::postQueued(gManager, [id]() {
        const auto it = gInFlight.find(id);
        if (it == gInFlight.end()) {
            return; // completed, or never sent
        }
        // The mark has to be set before abort(), which runs the completion handler before it
        // returns.
        gCancelled.insert(id);
        it->second->abort();
    });
}

// Blocks until the response, the time-out or a stop, then runs the callback on the calling thread.
// It must not be called on the network thread or on the one serving the callback queue, since the
// completion has to pass through both.
void HttpClient::sendWait(HttpRequest& request, const ResponseCallback& callback) {
    if (gState.load() != kRunning) {
        VYX_LOG_DEBUG(
            "Ignoring the http request, the client has been shutdown, request.url:%s request.body:%s",
            redactUrl(request.url), bodySummary(request.body));
        // Callers wait for their completion to learn the outcome: it always runs.
        if (callback) {
            callback(request, HttpResponse());
        }
        return;
    }
    auto wait = std::make_shared<WaitState>();
    const int32_t id = ++gNextId;
    const int64_t timeoutMs = request.timeoutMs;
    {
        // Registered before the task is queued, so that term can find the wait from the start.
        std::lock_guard<std::mutex> lock(gWaitMutex);
        gWaits[id] = wait;
    }
    Task task;
    // Copied, not moved: if nothing is delivered, the callback below still gets the caller's
    // request.
    task.request = request;
    task.id = id;
    task.queue = foundation::WorkQueueHandle(gCallbackQueue.load());
    // Shared, as std::function needs a copyable callable; the wait is given up when the last copy
    // of the callback goes.
    auto completer = std::make_shared<WaitCompleter>(wait);
    task.callback = [completer](HttpRequest sent, HttpResponse received) {
        completer->state->finish(&sent, &received);
    };
    // This function's own reference must go before the wait: while it lasted, a dropped request
    // would not run the completer's destructor and the sender would stay blocked.
    completer.reset();
    queueTask(std::move(task)); // refused or dropped: the completer releases the wait

    bool expired = false;
    {
        std::unique_lock<std::mutex> lock(wait->mutex);
        // With a time-out of 5000 the wait lasts up to 7000 ms: the reply is aborted about 5000 ms
        // after dispatch, which leaves the rest for that outcome to arrive. Zero or less waits
        // without limit.
        if (timeoutMs > 0) {
            expired = !wait->done.wait_for(lock, std::chrono::milliseconds(timeoutMs + kWaitGraceMs),
                                           [&] { return wait->finished; });
        } else {
            wait->done.wait(lock, [&] { return wait->finished; });
        }
    }
    {
        std::lock_guard<std::mutex> lock(gWaitMutex);
        gWaits.erase(id);
    }
    // A stop during the wait ends it undelivered: the callback gets the empty response (status 0).
    HttpResponse response;
    {
        // After an expired wait the callback may still be running elsewhere, so the state is read
        // under its lock.
        std::lock_guard<std::mutex> lock(wait->mutex);
        if (wait->delivered) {
            request = wait->request;
            response = wait->response;
        }
    }
    // Set when even the grace ran out. A request aborted by its own timer normally arrives as a
    // delivered response, with its error text.
    if (expired) {
        response.statusCode = 408;
    }
    if (callback) {
        callback(request, std::move(response));
    }
}

// Picks the bundled certificates that HTTPS trusts by leaving out those on the exclude list. The
// list names files but the match is on their whole text, so a certificate is left out under
// whatever name it was loaded.
std::vector<std::string> httpsTrustCertificates() {
    static const char* const kDefaultExcludes =
        ":/certs/portavo-CA.crt,:/certs/ipcclient.crt,:/certs/ipcserver.pem,:/certs/portavo-server.pem,"
        ":/certs/debug.crt";
    std::string excludes = kDefaultExcludes;
    if (auto* config = settings::gConfigSystem) {
        // A configured list replaces the default one instead of adding to it.
        excludes = config->get("app.httpsTrustExcludes", kDefaultExcludes);
    }
    std::unordered_set<std::string> privateTexts;
    for (const std::string& path : foundation::split(excludes, ',')) {
        const std::string trimmed = foundation::trim(path);
        if (!trimmed.empty()) {
            std::string text = apps::readFileToString(trimmed);
            // An excluded file that yields no text is skipped and excludes nothing.
            if (!text.empty()) {
                privateTexts.insert(std::move(text));
            }
        }
    }
    std::vector<std::string> result;
    for (std::string& text : apps::loadResourceCertificates()) {
        if (privateTexts.count(text) == 0) {
            result.push_back(std::move(text));
        }
    }
    return result;
}

void startHttpService(foundation::WorkQueueHandle callbackQueue) {
    // May be a local: init moves its certificates into the factory and keeps the queue's index in
    // a global.
    HttpClient client;
    client.caCertificates = httpsTrustCertificates();
    client.callbackQueue = callbackQueue;
    client.init();
}

void stopHttpService() {
    HttpClient::term();
}

} // namespace vyx::services
