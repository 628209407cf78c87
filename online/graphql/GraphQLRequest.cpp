/*
 * Sends GraphQL documents over HTTP and lets the calling thread wait for the answer. send() copies
 * the process-wide requestor and queue, passes the requestor a JSON body and a callback, and
 * blocks on a future which that callback, a cancellation or the loss of the callback fulfils.
 * init() must install a requestor first, either one that posts to the configured address or one
 * that answers empty at once; term() removes it again. SendCancel links a waiting send() with the
 * thread that wants to give it up.
 */
#include "online/graphql/GraphQLRequest.h"

#include <future>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/datastore/DataStore.h"
#include "foundation/logging/Log.h"
#include "online/graphql/SubscriptionConnectionManager.h"
#include "online/graphql/SubscriptionTransport.h"
#include "online/http/HttpClient.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::services::graphql {

namespace {

// Extra wait over a request's own time-out for the completion's hop through the queue.
constexpr std::chrono::seconds kCompletionGrace{5};

// Guards the requestor and its queue as a pair, so that a reader cannot get the requestor of one
// installation with the queue of another.
std::mutex gRequestorMutex;
Requestor gRequestor;
foundation::WorkQueueHandle gCallbackQueue;

std::string compact(const nlohmann::json& value) {
    // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Fulfils the caller's promise exactly once: with the answer, or empty with status 0 when the
// completion is dropped without having run.
struct Completion {
    std::promise<GraphQLRequest::GraphQLResponse> promise;
    std::once_flag once;

    void fulfil(GraphQLRequest::GraphQLResponse response) {
        // The answer, a cancellation and the destructor can each get here, and a second set_value
        // on the same promise would throw; the flag lets just the first one through.
        std::call_once(once, [&] { promise.set_value(std::move(response)); });
    }
    ~Completion() { fulfil(GraphQLRequest::GraphQLResponse{}); }
};

bool dumpEnabled() {
    auto* config = settings::gConfigSystem;
    return config != nullptr && config->getBool("qa.dumpGraphql", false);
}

// The body for a log line: variable values may carry personal data, so they are masked.
std::string bodyForLog(const std::string& body) {
    // With exceptions turned off, text that does not parse gives a discarded value. That is not an
    // object, so the text is returned unchanged.
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object()) {
        return body;
    }
    auto variables = parsed.find("variables");
    if (variables != parsed.end() && variables->is_object()) {
        for (auto& value : *variables) {
            value = "***";
        }
    }
    return compact(parsed);
}

// The document part of a body, for the timing line.
std::string operationText(const std::string& body) {
    // The members are sorted, so with the key "query" the document comes before the variables and
    // the cut leaves it whole. The pattern cannot match inside the document text, because quotes
    // are escaped there.
    const size_t variables = body.find(",\"variables\":");
    return variables == std::string::npos ? body : body.substr(0, variables);
}

} // namespace

std::string GraphQLRequest::buildBody() const {
    nlohmann::json body = nlohmann::json::object();
    body[key] = document;
    if (!variables.empty()) {
        nlohmann::json values = nlohmann::json::object();
        for (const auto& [name, value] : variables) {
            // Values go out as JSON strings, so x = 1 is sent as "x":"1". When a name was added
            // twice, the later value wins.
            values[name] = value;
        }
        body["variables"] = std::move(values);
    }
    return compact(body);
}

void SendCancel::cancel() {
    std::function<void()> close;
    {
        Vey::Thread::LockGuard lock(mMutex);
        if (mCancelled) {
            return;
        }
        mCancelled = true;
        // The closure is moved out under the lock and run after it is released. It wakes the
        // sender, whose onCancel(nullptr) needs the same mutex, and the cancelled flag keeps a
        // second cancel() from running it again.
        close = std::move(mClose);
        mClose = nullptr;
    }
    if (close) {
        close();
    }
}

bool SendCancel::cancelled() const {
    Vey::Thread::LockGuard lock(mMutex);
    return mCancelled;
}

void SendCancel::onCancel(std::function<void()> close) {
    {
        Vey::Thread::LockGuard lock(mMutex);
        if (!mCancelled) {
            mClose = std::move(close);
            return;
        }
    }
    // Reached only when cancel() came first. Running the closure here keeps a cancellation that
    // arrives before the registration from being lost.
    if (close) {
        close();
    }
}

GraphQLRequest::GraphQLResponse GraphQLRequest::send(std::chrono::seconds timeout, SendCancel* cancel) const {
    Requestor requestor;
    foundation::WorkQueueHandle queue;
    {
        // The copies let this send go on with its own requestor and queue when installRequestor()
        // replaces the globals meanwhile.
        std::lock_guard<std::mutex> lock(gRequestorMutex);
        requestor = gRequestor;
        queue = gCallbackQueue;
    }
    if (!requestor || (cancel != nullptr && cancel->cancelled())) {
        return GraphQLResponse{};
    }
    auto completion = std::make_shared<Completion>();
    std::future<GraphQLResponse> answer = completion->promise.get_future();
    Closer close = requestor(buildBody(), headers, timeout, queue, [completion](GraphQLResponse response) {
        completion->fulfil(std::move(response));
    });
    if (cancel != nullptr) {
        // A strong pointer here would keep the completion alive inside the cancel object. Its
        // destructor could then not end the wait when the client drops the callback.
        std::weak_ptr<Completion> waiting = completion;
        cancel->onCancel([close = std::move(close), waiting] {
            if (close) {
                close();
            }
            // Closing the exchange need not run its callback, so the promise is fulfilled here as
            // well. If the answer came first, this has no effect.
            if (auto pending = waiting.lock()) {
                pending->fulfil(GraphQLResponse{});
            }
        });
    }
    // When the callback is destroyed without having run, the last reference goes with it and the
    // destructor answers with status 0. A reference held here would leave the caller waiting for
    // the time-out, or without end when there is none.
    completion.reset(); // from here the requestor's copies alone keep it
    GraphQLResponse response;
    // A time-out of 30 s waits for at most 35 s and then reports 408 itself. Zero or less means no
    // limit here: get() blocks until the completion is fulfilled.
    if (timeout.count() > 0 && answer.wait_for(timeout + kCompletionGrace) != std::future_status::ready) {
        response.statusCode = 408;
    } else {
        response = answer.get();
    }
    if (cancel != nullptr) {
        // The exchange has ended: nothing is left to close.
        cancel->onCancel(nullptr);
    }
    return response;
}

void installRequestor(Requestor requestor, foundation::WorkQueueHandle queue) {
    std::lock_guard<std::mutex> lock(gRequestorMutex);
    gRequestor = std::move(requestor);
    gCallbackQueue = queue;
}

foundation::WorkQueueHandle callbackQueue() {
    std::lock_guard<std::mutex> lock(gRequestorMutex);
    return gCallbackQueue;
}

static void graphQlResponseHandler(const GraphQLCallback& callback, const HttpRequest& request,
                                   const HttpResponse& response) {
    if (response.statusCode == 408) {
        VYX_LOG_WARN("GraphQL query timeout.");
    }
    VYX_LOG_DEBUG("GraphQL operation [{:.50}] took [{}]", operationText(request.body), response.elapsedMs);
    if (dumpEnabled()) {
        VYX_LOG_VERBOSE("GraphQL response:\n{}", response.body);
    }
    GraphQLRequest::GraphQLResponse answer;
    answer.body = response.body;
    answer.statusCode = response.statusCode;
    answer.elapsedMs = response.elapsedMs;
    callback(std::move(answer));
}

Closer graphQlRequestor(const std::string& url, std::string body,
                        const std::unordered_map<std::string, std::string>& headers,
                        std::chrono::seconds timeout, foundation::WorkQueueHandle queue,
                        GraphQLCallback callback) {
    HttpRequest request;
    request.url = url;
    request.method = HttpRequest::Post;
    request.priority = HttpRequest::Normal;
    request.timeoutMs = static_cast<int64_t>(timeout.count()) * 1000;
    request.headers = headers;
    // Set after the caller's headers are copied, so these values win over a caller's entry under
    // the same key.
    request.headers["Content-Type"] = "application/json";
    request.headers["Accept-Encoding"] = "";
    request.headers["Accept"] = "application/json";
    request.headers["Connection"] = "keep-alive";
    request.headers["x-client-id"] = "VYX-QUARRO-CLIENT";
    if (auto* config = settings::gConfigSystem) {
        const std::string previewKey = config->get("qa.previewKey", "");
        if (!previewKey.empty()) {
            request.headers["preview-auth"] = previewKey;
        }
        // A setting of "US" sends "country-code=US"; an empty setting adds no header.
        const std::string location = config->get("qa.locationOverride", "");
        if (!location.empty()) {
            request.headers["x-akamai-edgescape-override"] = fmt::format("country-code={}", location);
        }
    }
    request.body = std::move(body);
    if (dumpEnabled()) {
        VYX_LOG_VERBOSE("GraphQL request:\n{}", bodyForLog(request.body));
    }
    const int32_t id = HttpClient::send(
        std::move(request), queue, [callback = std::move(callback)](HttpRequest sent, HttpResponse received) {
            graphQlResponseHandler(callback, sent, received);
        });
    // The closer holds only the request's id, not the request, so keeping it does not keep the
    // callback alive.
    return [id] { HttpClient::cancel(id); };
}

} // namespace vyx::services::graphql

namespace vyx::apps {

void releaseGlobalCallback() {
    // With a null requestor, send() returns empty with status 0 without building a body.
    services::graphql::installRequestor(nullptr, foundation::WorkQueueHandle());
}

namespace graphql {

void init(foundation::WorkQueueHandle graphqlQueue) {
    std::string environment;
    if (auto* store = foundation::gDataStore) {
        environment = store->environment();
    }
    const std::string envKey = "url." + environment;
    VYX_LOG_INFO("GraphQL env = %s", envKey);
    std::string url;
    if (auto* config = services::settings::gConfigSystem) {
        url = config->get("graphql.url", "");
    }
    VYX_LOG_INFO("GraphQL url = %s", url);
    if (url.empty()) {
        // Off: every request fails at once, without a send or a line of its own.
        VYX_LOG_INFO("GraphQL service has no address (graphql.url): GraphQL requests are not sent");
        services::graphql::installRequestor(
            [](std::string, const std::unordered_map<std::string, std::string>&, std::chrono::seconds,
               foundation::WorkQueueHandle queue, services::graphql::GraphQLCallback callback) {
                auto answer = [callback]() {
                    callback(services::graphql::GraphQLRequest::GraphQLResponse{});
                };
                // When the queue does not take the answer it is given on the calling thread, so
                // the waiting send() is completed either way.
                if (queue.post(answer) != foundation::PostResult::Posted) {
                    answer();
                }
                return services::graphql::Closer();
            },
            graphqlQueue);
    } else {
        services::graphql::installRequestor(
            [url](std::string body, const std::unordered_map<std::string, std::string>& headers,
                  std::chrono::seconds timeout, foundation::WorkQueueHandle queue,
                  services::graphql::GraphQLCallback callback) {
                return services::graphql::graphQlRequestor(url, std::move(body), headers, timeout, queue,
                                                           std::move(callback));
            },
            graphqlQueue);
    }
    // Done whether or not there is an address for requests: the subscription manager has a
    // transport of its own.
    services::graphql::createSubscriptionManager(
        std::make_unique<services::graphql::WebsocketSubscriptionTransport>());
    VYX_LOG_INFO("GraphQL service configured.");
}

void term() {
    // Goes first so that a send() started during the shutdown finds no requestor. Sends already
    // under way hold their own copy.
    releaseGlobalCallback();
    services::graphql::shutdownGraphQlSubscriptions();
}

} // namespace graphql

} // namespace vyx::apps
