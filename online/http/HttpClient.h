#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QThread>

#include "foundation/core/WorkQueue.h"
#include "online/http/HttpTypes.h"
#include "online/network/NetworkAccessManagerFactory.h"

namespace vyx::services {

// The HTTP client's own thread; its one access manager lives there.
class NetworkThread : public QThread {
protected:
    void run() override;
};

// The process-wide HTTP client. All requests are issued and completed on "HttpServiceThread";
// transport failures come back inside the response as HTTP-like status codes.
class HttpClient {
public:
    std::vector<std::string> caCertificates;   // PEM texts trusted besides the system's
    foundation::WorkQueueHandle callbackQueue; // where blocking sends are completed
    NetworkAccessManagerFactory::Options factoryOptions;

    // Starts the client; returns once the network thread's access manager exists. Ignored while
    // the client runs.
    void init();
    // Stops the client; returns once the network thread has ended.
    static void term();

    // Queues the request and returns its id at once; `callback` later runs on `queue`.
    static int32_t send(HttpRequest request, foundation::WorkQueueHandle queue, ResponseCallback callback);
    // Ends request `id` of send() if it has not completed: its connection is closed and its callback
    // does not run. A callback already on its way to its queue still runs; callers that cancel also
    // ignore late answers.
    static void cancel(int32_t id);
    // Blocks until the exchange has ended, then calls `callback` on this thread; `request` then
    // holds the request as sent. Bounded by the request's time-out, or by term() when it has none.
    // `callback` always runs: without a running client, or when it stops during the wait, at once
    // with an empty response (status 0).
    static void sendWait(HttpRequest& request, const ResponseCallback& callback);

    // 0 none, 1 running, 2 terminating, 3 terminated.
    static int32_t state();
};

// Reply headers with lower-cased names; of two with the same lower-cased name the later wins.
// (Qt itself already joins repeated header lines of one reply with ", ".)
HttpHeaders lowerCaseHeaders(const QList<QPair<QByteArray, QByteArray>>& rawHeaders);

// The resource certificates meant for HTTPS trust: every "*.cer"/"*.crt" resource except the
// private roots of the bridge and the IPC ("app.httpsTrustExcludes", comma separated paths).
std::vector<std::string> httpsTrustCertificates();

// Start-up and shutdown of the process-wide client by the application shell.
void startHttpService(foundation::WorkQueueHandle callbackQueue);
void stopHttpService();

} // namespace vyx::services
