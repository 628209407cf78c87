#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/core/WorkQueue.h"

namespace vyx::services::graphql {

// Lets another thread give up a blocking send(): its exchange is closed at once and send() returns
// empty with status 0. One per send; shared by the sender and whoever may give the request up.
class SendCancel {
public:
    void cancel();
    bool cancelled() const;

private:
    friend class GraphQLRequest;
    // Runs `close` at once when already cancelled, else keeps it for cancel(); empty: forget it.
    void onCancel(std::function<void()> close);

    mutable Vey::Thread::StdMutex mMutex;
    bool mCancelled VEY_GUARDED_BY(mMutex) = false;
    std::function<void()> mClose VEY_GUARDED_BY(mMutex);
};

// A GraphQL document with its variables and extra headers, sent as one HTTP POST. The caller
// blocks until the answer is there and parses it itself.
class GraphQLRequest {
public:
    struct GraphQLResponse {
        std::string body; // unparsed
        int32_t statusCode = 0;
        int64_t elapsedMs = 0;
    };

    GraphQLRequest(std::string key, std::string document)
        : key(std::move(key)), document(std::move(document)) {}

    void setHeader(const std::string& name, const std::string& value) { headers[name] = value; }
    void addVariable(const std::string& name, const std::string& value) {
        variables.emplace_back(name, value);
    }

    // Blocks until the exchange has ended; the time-out bounds the HTTP exchange. Without an
    // installed requestor, when the HTTP client drops the request, or once `cancel` is cancelled,
    // the answer is empty with status 0.
    GraphQLResponse send(std::chrono::seconds timeout, SendCancel* cancel = nullptr) const;
    // Compact JSON: {"<key>": document[, "variables": {name: value, ...}]} with sorted members.
    std::string buildBody() const;

    std::string key;
    std::string document;
    std::vector<std::pair<std::string, std::string>> variables;
    std::unordered_map<std::string, std::string> headers;
};

using GraphQLCallback = std::function<void(GraphQLRequest::GraphQLResponse)>;
// Closes the exchange a requestor started, from any thread (empty: nothing to close).
using Closer = std::function<void()>;
using Requestor = std::function<Closer(
    std::string body, const std::unordered_map<std::string, std::string>& headers,
    std::chrono::seconds timeout, foundation::WorkQueueHandle queue, GraphQLCallback callback)>;

// Replaces the process requestor and the queue its completions run on.
void installRequestor(Requestor requestor, foundation::WorkQueueHandle queue);
foundation::WorkQueueHandle callbackQueue();

// The requestor of the programs: a POST to `url` through the HTTP client.
Closer graphQlRequestor(const std::string& url, std::string body,
                        const std::unordered_map<std::string, std::string>& headers,
                        std::chrono::seconds timeout, foundation::WorkQueueHandle queue,
                        GraphQLCallback callback);

} // namespace vyx::services::graphql

namespace vyx::apps {

// Releases the installed requestor; its queue handle becomes -1.
void releaseGlobalCallback();

namespace graphql {
// Installs the requestor for "graphql.url" with completions on `graphqlQueue` and creates the
// subscription connection manager.
void init(foundation::WorkQueueHandle graphqlQueue);
// releaseGlobalCallback, then shutdownGraphQlSubscriptions.
void term();
} // namespace graphql

} // namespace vyx::apps
