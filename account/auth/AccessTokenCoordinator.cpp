/*
 * Runs an OAuth code exchange and the refreshes that follow it as a state machine with the states
 * idle, retrieveAccessToken and accessTokenRefresh. Public calls, the refresh timer and HTTP
 * completions feed it events; update() drains them, and the transitions' actions send requests,
 * parse answers and call listeners. They share one FsmHost, which holds the session, the timer and
 * the numbers of the exchange and refresh in flight. A queued event or a late answer can outlive
 * what it was for, so these numbers are compared before it acts. The work queue is read at each
 * send and has to be set by then.
 */
#include "account/auth/AccessTokenCoordinator.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include <QUrlQuery>

#include "account/auth/ClientSecrets.h"
#include "account/auth/LogRedaction.h"
#include "account/auth/TokenParsing.h"
#include "foundation/fsm/Fsm.h"
#include "foundation/logging/Log.h"
#include "foundation/system/SystemUtils.h"
#include "online/http/HttpClient.h"
#include "shell/config/ConfigSystem.h"

namespace vyx {

using domain::model::session::AccessToken;
using domain::model::session::LoginSession;

namespace {

// build() ties each event to a payload type, and whoever posts one must construct exactly that
// type in the memory it gets.
enum EventId : uint32_t {
    EventAccessTokenRequested = 0x57912483,
    EventAccessTokenRetrieved = 0xF1CF14B9,
    EventAccessTokenRefresh = 0xC5FBA246,
    EventRetrieveRefreshToken = 0xB8481117,
    EventStopTokenRefresh = 0x350AE039,
    EventRefreshTokenRetrieved = 0xB0F8C46B,
    EventAdjustRefreshTokenTimer = 0x3193B5F1,
    EventAccessTokenError = 0x1092F1AF,
    EventAccessTokenCancelled = 0x6D2B41E5,
};

// The payloads of an exchange carry its number, so that nothing of an exchange given up or replaced
// acts on the one that followed it.
struct ExchangeRequest {
    uint64_t exchange = 0;
    std::string code;
    std::string idToken;
    std::string codeVerifier;
};
struct ExchangeAnswer {
    uint64_t exchange = 0;
    std::string body;
};
// Moves the machine on to accessTokenRefresh. After a real exchange `given` is null and the
// session already parsed into the host stays; with the test settings it brings the session along.
struct ExchangeDone {
    uint64_t exchange = 0;
    std::shared_ptr<LoginSession> given; // a session from the test settings, without an exchange
};
struct TokenFailure {
    int32_t error = 0;
    uint64_t exchange = 0; // 0: a refresh of the session
};

// Sent together with the code. OAuth expects the same redirect_uri here as in the authorization
// request that produced the code, so the two have to change together.
constexpr const char* kRedirectUri = "qrc:///html/login_successful.html";
// A browser-style product token, then the legacy client names and version (51 characters).
constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0) Pallack2/10.6.0.00000";
constexpr int64_t kTokenTimeoutMs = 10000;
constexpr int64_t kRefreshTimeoutMs = 15000;
// The six retries wait 1, 2, 4, 8, 16 and 32 seconds, 63 in all; the seventh failure in a row ends
// the session.
constexpr int32_t kMaxRefreshRetries = 6;
// A refresh whose answer has not come by then never will (its client stopped or lost it): it is
// forgotten so that the session does not go without refreshes for good.
constexpr int64_t kRefreshAbandonMs = 2 * kRefreshTimeoutMs;
// Delays past this are not meant; it keeps the deadline arithmetic in range.
constexpr int64_t kMaxDelayMs = 100'000'000'000;

// Gives "" both for a missing setting and while there is no config system, so callers cannot tell
// unset from empty.
std::string config(const char* key) {
    const auto* store = services::settings::gConfigSystem;
    return store != nullptr ? store->get(key, "") : std::string();
}

std::string formBody(const QUrlQuery& query) {
    return query.toString(QUrl::FullyEncoded).toStdString();
}

void destroyString(void* payload) {
    static_cast<std::string*>(payload)->~basic_string();
}

// Runs the destructor and nothing else: payloads are built by placement new in memory from
// postEvent, so they must not be deleted.
template <typename T>
void destroyPayload(void* payload) {
    static_cast<T*>(payload)->~T();
}

} // namespace

// The state that the machine's actions work on. Its address is given to the machine and captured
// by the timer and HTTP callbacks, so the object must stay where it was created.
class AccessTokenCoordinator::FsmHost {
public:
    FsmHost(AccessTokenCoordinator& owner, Services services)
        : coordinator(owner), mServices(std::move(services)) {
        if (!mServices.steadyNowNs) {
            mServices.steadyNowNs = &foundation::PeriodicTimer::steadyNowNs;
        }
        if (!mServices.send) {
            mServices.send = &services::HttpClient::send;
            if (!mServices.cancel) {
                mServices.cancel = &services::HttpClient::cancel;
            }
        }
        // Comes last because it starts the machine, whose actions use the services filled in
        // above.
        build();
    }
    ~FsmHost() { *mAlive = false; }

    AccessTokenCoordinator& coordinator;
    std::string idToken;
    LoginSession session;
    // A negative periodMs means stopped; doUpdateTimer then leaves the timer alone.
    foundation::PeriodicTimer refreshTimer;
    int32_t retryCount = 0;
    std::string codeVerifier;
    foundation::Fsm fsm;

    // Identifies the refresh request in flight (0: none), so that a second one never starts and
    // a late answer of a forgotten session is not taken for the current one.
    uint64_t refreshInFlight = 0;
    // Incremented before use and never reset, so a number is not given out twice and 0 stays free
    // for "none".
    uint64_t nextRefreshId = 0;
    int64_t refreshStartedNs = 0;
    int32_t refreshHttpId = 0;

    // The code exchange under way (0: none) and its HTTP request (0: none sent).
    uint64_t exchange = 0;
    uint64_t nextExchange = 0;
    int32_t exchangeHttpId = 0;

    void post(uint32_t id) { (void)fsm.postEvent(id); }
    // T must be the type registered for `id` in build(), since size, alignment and destructor come
    // from there. If postEvent gives no memory, the payload is dropped.
    template <typename T>
    void postPayload(uint32_t id, T payload) {
        if (void* memory = fsm.postEvent(id)) {
            new (memory) T(std::move(payload));
        }
    }
    // The id is cleared even when no cancel service exists. The request then runs on, and the
    // number check in its callback is what drops the answer.
    void cancelHttp(int32_t& httpId) {
        if (httpId != 0 && mServices.cancel) {
            mServices.cancel(httpId);
        }
        httpId = 0;
    }
    // Gives up the exchange under way, if any: its request ends and its late events find no match.
    void endExchange() {
        exchange = 0;
        cancelHttp(exchangeHttpId);
    }
    // Ends the previous exchange first, so from here on its queued events and late answers carry a
    // number that no longer matches.
    uint64_t beginExchange() {
        endExchange();
        exchange = ++nextExchange;
        return exchange;
    }
    // 0 never matches: it marks a refresh failure in TokenFailure and "no exchange" in the host.
    bool isCurrent(uint64_t number) const { return number != 0 && number == exchange; }
    void postString(uint32_t id, std::string text) {
        if (void* memory = fsm.postEvent(id)) {
            new (memory) std::string(std::move(text));
        }
    }
    void postError(AccessTokenError error, uint64_t failedExchange = 0) {
        postPayload(EventAccessTokenError, TokenFailure{static_cast<int32_t>(error), failedExchange});
    }
    void postDelay(int64_t delayMs) {
        if (void* memory = fsm.postEvent(EventAdjustRefreshTokenTimer)) {
            new (memory) int64_t(delayMs);
        }
    }

    void armTimer(int64_t delayMs) {
        // Capped at 1e11 ms, the product below is 1e17 ns, well inside int64_t; from about 9.2e12
        // ms on it would overflow.
        delayMs = std::min(delayMs, kMaxDelayMs);
        // Only queues an event, so the timer and a call of retrieveRefreshToken() take the same
        // path through the transitions.
        refreshTimer.pendingCallback = [this]() { post(EventRetrieveRefreshToken); };
        refreshTimer.periodMs = delayMs;
        refreshTimer.deadline = mServices.steadyNowNs() + delayMs * 1'000'000;
    }

    // The exchange's own number is left alone: a newer request may already wait in the queue.
    void doCleanUp() {
        // Entry action of idle, so every way back there drops the tokens and ends a refresh still
        // in flight.
        idToken.clear();
        session = LoginSession{};
        refreshTimer = foundation::PeriodicTimer{};
        retryCount = 0;
        codeVerifier.clear();
        refreshInFlight = 0;
        cancelHttp(refreshHttpId);
    }
    // Has to run before doRequestAccessToken, which reads the id token, code and verifier stored
    // here. Tokens of an earlier session are gone from this point, even if the new exchange fails
    // later.
    void doTakeRequest(ExchangeRequest& request) {
        idToken = std::move(request.idToken);
        session = LoginSession{};
        session.authCode = std::move(request.code);
        codeVerifier = std::move(request.codeVerifier);
    }
    void doTakeGivenSession(ExchangeDone& done) {
        if (done.given) {
            session = std::move(*done.given);
        }
    }
    // Entry action of accessTokenRefresh; without a token the delay is worked out from a lifetime
    // of 0.
    void doStartTimer() {
        armTimer(auth::refreshDelayMs(session.accessToken ? session.accessToken->expiresInMs : 0));
    }
    void doAdjustRefreshTokenTimer(int64_t delayMs) { armTimer(delayMs); }
    void doUpdateTimer() {
        if (refreshTimer.periodMs >= 0) {
            refreshTimer.pollAt(mServices.steadyNowNs());
        }
    }
    void doStopTimer() { refreshTimer.periodMs = -1; }

    // Sends the code exchange. It runs on entering retrieveAccessToken, and again as a transition
    // action when a newer code arrives in that state.
    void doRequestAccessToken() {
        // The session a refresh was for is being replaced.
        refreshInFlight = 0;
        cancelHttp(refreshHttpId);
        // A failure here is only logged, because the exchange itself does not need the data taken
        // from the id token.
        if (!auth::extractIdTokenData(idToken, session)) {
            VYX_LOG_WARN("Could not extract idToken data. Offline functionality may not work as expected.");
        }
        services::HttpRequest request;
        request.url = fmt::format("{}{}", config("app.login.url"), "/connect/token");
        request.method = services::HttpRequest::Post;
        request.timeoutMs = kTokenTimeoutMs;
        request.headers["User-Agent"] = kUserAgent;
        request.headers["content-type"] = "application/x-www-form-urlencoded";
        QUrlQuery form;
        form.addQueryItem("grant_type", "authorization_code");
        form.addQueryItem("code", QString::fromStdString(session.authCode));
        // A sign-in without PKCE has no verifier, and the field is then left out rather than sent
        // empty.
        if (!codeVerifier.empty()) {
            form.addQueryItem("code_verifier", QString::fromStdString(codeVerifier));
        }
        form.addQueryItem("client_id", QString::fromStdString(config("app.clientId")));
        form.addQueryItem("client_secret", QString::fromStdString(auth::clientSecretForCurrentEnvironment()));
        form.addQueryItem("redirect_uri", kRedirectUri);
        request.body = formBody(form);
        std::weak_ptr<bool> alive = mAlive;
        // Copied for the callback: by the time the answer comes, `exchange` may belong to a newer
        // request.
        const uint64_t number = exchange;
        cancelHttp(exchangeHttpId);
        // The completion is expected later, from the work queue. Run inside send, it would clear
        // exchangeHttpId before this assignment stored the finished request's id.
        exchangeHttpId = mServices.send(
            std::move(request), coordinator.mWorkQueue,
            [this, alive, number](services::HttpRequest, services::HttpResponse response) {
                // The order matters: when the host is gone, the first test keeps isCurrent from
                // touching it.
                if (alive.expired() || !isCurrent(number)) {
                    return; // given up or replaced
                }
                // The request has finished, so a later endExchange must not cancel it by its id.
                exchangeHttpId = 0;
                if (response.statusCode == 200) {
                    postPayload(EventAccessTokenRetrieved, ExchangeAnswer{number, std::move(response.body)});
                } else {
                    VYX_LOG_ERROR("Access Token HTTP request error: [{}]", auth::bodyForLog(response.body));
                    // A failed exchange is not retried, unlike a refresh; the number sends the
                    // machine back to idle if this exchange is still current by then.
                    postError(AccessTokenError::TokenRequestFailed, number);
                }
            });
    }

    // Sends one refresh at a time. With the limit of 30000 ms, an attempt 20 s after an unanswered
    // one is dropped, and an attempt after 30 s replaces it.
    void doRetrieveRefreshToken() {
        if (refreshInFlight != 0) {
            if (mServices.steadyNowNs() - refreshStartedNs < kRefreshAbandonMs * 1'000'000) {
                VYX_LOG_DEBUG("A token refresh is still outstanding; no second one is started");
                return;
            }
            // Its late answer, if any, no longer matches and is dropped.
            VYX_LOG_WARN("A token refresh got no answer within {} ms; starting another", kRefreshAbandonMs);
            refreshInFlight = 0;
        }
        services::HttpRequest request;
        request.url = fmt::format("{}{}", config("app.login.url"), "/connect/token");
        request.method = services::HttpRequest::Post;
        request.timeoutMs = kRefreshTimeoutMs;
        request.headers["content-type"] = "application/x-www-form-urlencoded";
        QUrlQuery form;
        form.addQueryItem("client_id", QString::fromStdString(config("app.clientId")));
        form.addQueryItem("grant_type", "refresh_token");
        form.addQueryItem("refresh_token", QString::fromStdString(
                                               session.accessToken ? session.accessToken->refreshToken : ""));
        form.addQueryItem("client_secret", QString::fromStdString(auth::clientSecretForCurrentEnvironment()));
        request.body = formBody(form);
        const uint64_t id = ++nextRefreshId;
        // Set before sending, so that the callback finds its number in place.
        refreshInFlight = id;
        refreshStartedNs = mServices.steadyNowNs();
        std::weak_ptr<bool> alive = mAlive;
        refreshHttpId =
            mServices.send(std::move(request), coordinator.mWorkQueue,
                           [this, alive, id](services::HttpRequest, services::HttpResponse response) {
                               if (alive.expired() || refreshInFlight != id) {
                                   return; // the session it belonged to is gone
                               }
                               // Cleared before the answer is handled, so the retry or the next
                               // refresh is not held back as a second one.
                               refreshInFlight = 0;
                               refreshHttpId = 0;
                               onHttpRefreshTokenDone(response);
                           });
    }

    // Turns the outcome into events: the body on 200, otherwise a delay for the next try or, with
    // the retries used up, an error. The error carries exchange 0, which isRefreshFailure takes as
    // the end of the session.
    void onHttpRefreshTokenDone(services::HttpResponse& response) {
        if (response.statusCode == 200) {
            postString(EventRefreshTokenRetrieved, std::move(response.body));
            // Reset on the status alone, before the body is parsed; a body that cannot be used
            // ends the session without a retry.
            retryCount = 0;
            return;
        }
        VYX_LOG_ERROR("Access (refresh) Token HTTP request error: [{}]", auth::bodyForLog(response.body));
        if (retryCount >= kMaxRefreshRetries) {
            postError(AccessTokenError::RefreshGaveUp);
            return;
        }
        // Worked out before retryCount goes up: the first failure shifts by 0 and waits 1000 ms,
        // the sixth shifts by 5 and waits 32000 ms.
        const int64_t delayMs = (int64_t{1} << retryCount) * 1000;
        postDelay(delayMs);
        ++retryCount;
        VYX_LOG_INFO("Retrying Refresh Token request in [{}] milliseconds", delayMs);
    }

    // Fills the session but leaves the state alone. The outcome is posted as another event with
    // the same number, so a cancel or a newer request made meanwhile still wins.
    void doParseAccessTokenResponse(const ExchangeAnswer& answer) {
        auto token = std::make_shared<AccessToken>();
        if (!auth::parseRequestTokensResponse(answer.body, *token)) {
            postError(AccessTokenError::ResponseNotUsable, answer.exchange);
            return;
        }
        session.accessToken = token;
        // The session shares this token object, so the assignment shows there too. The id token
        // kept is the one from the sign-in, whatever the answer held.
        token->idToken = idToken;
        session.loginSessionId = foundation::createUuidString();
        // All four values are required; without the refresh token, for instance, the session could
        // not be kept alive, so the exchange counts as failed.
        if (!token->accessToken.empty() && !token->idToken.empty() && !token->tokenType.empty() &&
            !token->refreshToken.empty()) {
            postPayload(EventAccessTokenRefresh, ExchangeDone{answer.exchange, nullptr});
        } else {
            postError(AccessTokenError::ResponseNotUsable, answer.exchange);
        }
    }

    // Parses into the session's existing token object, so copies of the session that share it see
    // the new values. The login session id stays the same across refreshes.
    void doParseRefreshTokenResponse(const std::string& body) {
        if (!session.accessToken) {
            session.accessToken = std::make_shared<AccessToken>();
        }
        if (!auth::parseRequestTokensResponse(body, *session.accessToken)) {
            postError(AccessTokenError::ResponseNotUsable);
            return;
        }
        coordinator.mSessionRefreshedListeners.notifyListeners(session);
        // Posted after the listeners have run: if one of them called stopTokenRefresh(), that
        // event comes first and this delay reaches idle, where no transition takes it.
        postDelay(auth::refreshDelayMs(session.accessToken->expiresInMs));
    }

    void doNotifyAccessTokenRetrieved() {
        // Cleared before the listeners run, so exchanging() is already false for them and a new
        // request made by a listener keeps its number.
        exchange = 0;
        exchangeHttpId = 0;
        coordinator.mLoginCompleteListeners.notifyListeners(session);
    }
    void doNotifyAccessTokenError(const TokenFailure& failure) {
        // A refresh failure leaves the exchange alone, as a new request may already be queued
        // behind it.
        if (failure.exchange != 0) {
            exchange = 0;
            exchangeHttpId = 0;
        }
        coordinator.mErrorListeners.notifyListeners(static_cast<AccessTokenError>(failure.error));
    }

private:
    void build();

    Services mServices;
    // The HTTP callbacks hold this weakly. It expires with the host, and they test it before using
    // `this`; no lock is taken, because completions and destruction are expected on one thread.
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

namespace {

using Host = AccessTokenCoordinator::FsmHost;

Host& host(void* h) {
    return *static_cast<Host*>(h);
}

} // namespace

void AccessTokenCoordinator::FsmHost::build() {
    fsm.setHost(this);
    fsm.setName("AccessTokenCoordinatorFSM");
    // Payloads that own strings or a session need their destructor registered, or that memory
    // would leak. Events without a payload are registered below as one byte with no destructor.
    fsm.registerEvent(EventAccessTokenRequested, sizeof(ExchangeRequest), alignof(ExchangeRequest),
                      &destroyPayload<ExchangeRequest>, "vyx::EventAccessTokenRequested",
                      "EventAccessTokenRequested");
    fsm.registerEvent(EventAccessTokenRetrieved, sizeof(ExchangeAnswer), alignof(ExchangeAnswer),
                      &destroyPayload<ExchangeAnswer>, "vyx::EventAccessTokenRetrieved",
                      "EventAccessTokenRetrieved");
    fsm.registerEvent(EventAccessTokenRefresh, sizeof(ExchangeDone), alignof(ExchangeDone),
                      &destroyPayload<ExchangeDone>, "vyx::EventAccessTokenRefresh",
                      "EventAccessTokenRefresh");
    fsm.registerEvent(EventRetrieveRefreshToken, 1, 1, nullptr, "vyx::EventRetrieveRefreshToken",
                      "EventRetrieveRefreshToken");
    fsm.registerEvent(EventStopTokenRefresh, 1, 1, nullptr, "vyx::EventStopTokenRefresh",
                      "EventStopTokenRefresh");
    fsm.registerEvent(EventRefreshTokenRetrieved, sizeof(std::string), alignof(std::string), &destroyString,
                      "vyx::EventRefreshTokenRetrieved", "EventRefreshTokenRetrieved");
    fsm.registerEvent(EventAdjustRefreshTokenTimer, sizeof(int64_t), alignof(int64_t), nullptr,
                      "vyx::EventAdjustRefreshTokenTimer", "EventAdjustRefreshTokenTimer");
    fsm.registerEvent(EventAccessTokenError, sizeof(TokenFailure), alignof(TokenFailure), nullptr,
                      "vyx::EventAccessTokenError", "EventAccessTokenError");
    fsm.registerEvent(EventAccessTokenCancelled, 1, 1, nullptr, "vyx::EventAccessTokenCancelled",
                      "EventAccessTokenCancelled");

    // An action that reads its payload names the event it comes from, and its cast must match the
    // type registered for that event; 0 marks the actions that read none.
    auto cleanUp = fsm.addAction("doCleanUp", 0, [](void* h, void*) { host(h).doCleanUp(); });
    auto startTimer = fsm.addAction("doStartTimer", 0, [](void* h, void*) { host(h).doStartTimer(); });
    auto adjustTimer =
        fsm.addAction("doAdjustRefreshTokenTimer", EventAdjustRefreshTokenTimer,
                      [](void* h, void* p) { host(h).doAdjustRefreshTokenTimer(*static_cast<int64_t*>(p)); });
    auto updateTimer = fsm.addAction("doUpdateTimer", 0, [](void* h, void*) { host(h).doUpdateTimer(); });
    auto stopTimer = fsm.addAction("doStopTimer", 0, [](void* h, void*) { host(h).doStopTimer(); });
    auto requestToken =
        fsm.addAction("doRequestAccessToken", 0, [](void* h, void*) { host(h).doRequestAccessToken(); });
    auto retrieveRefresh =
        fsm.addAction("doRetrieveRefreshToken", 0, [](void* h, void*) { host(h).doRetrieveRefreshToken(); });
    auto parseToken =
        fsm.addAction("doParseAccessTokenResponse", EventAccessTokenRetrieved, [](void* h, void* p) {
            host(h).doParseAccessTokenResponse(*static_cast<ExchangeAnswer*>(p));
        });
    auto takeRequest = fsm.addAction("doTakeRequest", EventAccessTokenRequested, [](void* h, void* p) {
        host(h).doTakeRequest(*static_cast<ExchangeRequest*>(p));
    });
    auto takeGiven = fsm.addAction("doTakeGivenSession", EventAccessTokenRefresh, [](void* h, void* p) {
        host(h).doTakeGivenSession(*static_cast<ExchangeDone*>(p));
    });
    // The guards check again what the HTTP callback checked, since an event can go stale in the
    // queue. Two requests made before one update() queue exchanges 1 and 2; only 2 passes.
    auto currentRequest = fsm.addGuard("isCurrentRequest", EventAccessTokenRequested, [](void* h, void* p) {
        return host(h).isCurrent(static_cast<ExchangeRequest*>(p)->exchange);
    });
    auto currentAnswer = fsm.addGuard("isCurrentAnswer", EventAccessTokenRetrieved, [](void* h, void* p) {
        return host(h).isCurrent(static_cast<ExchangeAnswer*>(p)->exchange);
    });
    auto currentDone = fsm.addGuard("isCurrentDone", EventAccessTokenRefresh, [](void* h, void* p) {
        return host(h).isCurrent(static_cast<ExchangeDone*>(p)->exchange);
    });
    // Also turns away a refresh failure still queued when a new exchange took over: its number is
    // 0, which is never current.
    auto exchangeFailed = fsm.addGuard("isExchangeFailure", EventAccessTokenError, [](void* h, void* p) {
        return host(h).isCurrent(static_cast<TokenFailure*>(p)->exchange);
    });
    auto refreshFailed = fsm.addGuard("isRefreshFailure", EventAccessTokenError, [](void*, void* p) {
        return static_cast<TokenFailure*>(p)->exchange == 0;
    });
    auto parseRefresh =
        fsm.addAction("doParseRereshTokenResponse", EventRefreshTokenRetrieved, [](void* h, void* p) {
            host(h).doParseRefreshTokenResponse(*static_cast<std::string*>(p));
        });
    auto notifyRetrieved = fsm.addAction("doNotifyAccessTokenRetrieved", 0,
                                         [](void* h, void*) { host(h).doNotifyAccessTokenRetrieved(); });
    auto notifyError = fsm.addAction("doNotifyAccessTokenError", EventAccessTokenError, [](void* h, void* p) {
        host(h).doNotifyAccessTokenError(*static_cast<TokenFailure*>(p));
    });

    auto idle = fsm.addState("idle");
    auto retrieve = fsm.addState("retrieveAccessToken");
    auto refresh = fsm.addState("accessTokenRefresh");
    fsm.setEntryActions(idle, {cleanUp});
    fsm.setEntryActions(retrieve, {requestToken});
    fsm.setEntryActions(refresh, {startTimer});
    // The timer is polled in this state only, and leaving the state stops it.
    fsm.setUpdateActions(refresh, {updateTimer});
    fsm.setExitActions(refresh, {stopTimer});

    // Several transitions lead back to their own state and count on entry and exit actions not
    // running again; otherwise doStartTimer would overwrite the delay set by
    // doAdjustRefreshTokenTimer.
    const foundation::Fsm::Handle none;
    fsm.addTransition(idle, EventAccessTokenRequested, currentRequest, {takeRequest}, retrieve);
    // A session from the test settings needs no exchange and goes straight from idle to
    // refreshing.
    fsm.addTransition(idle, EventAccessTokenRefresh, currentDone, {takeGiven, notifyRetrieved}, refresh);
    // Stays here until the event posted by doParseAccessTokenResponse decides between refreshing
    // and idle.
    fsm.addTransition(retrieve, EventAccessTokenRetrieved, currentAnswer, {parseToken}, retrieve);
    fsm.addTransition(retrieve, EventAccessTokenError, exchangeFailed, {notifyError}, idle);
    fsm.addTransition(retrieve, EventAccessTokenRefresh, currentDone, {takeGiven, notifyRetrieved}, refresh);
    // A newer code replaces the one being exchanged; its own request goes out at once.
    fsm.addTransition(retrieve, EventAccessTokenRequested, currentRequest, {takeRequest, requestToken},
                      retrieve);
    // Given up: nobody is told.
    fsm.addTransition(retrieve, EventAccessTokenCancelled, none, {}, idle);
    fsm.addTransition(refresh, EventRetrieveRefreshToken, none, {retrieveRefresh}, refresh);
    fsm.addTransition(refresh, EventRefreshTokenRetrieved, none, {parseRefresh}, refresh);
    fsm.addTransition(refresh, EventAdjustRefreshTokenTimer, none, {adjustTimer}, refresh);
    fsm.addTransition(refresh, EventAccessTokenError, refreshFailed, {notifyError}, idle);
    fsm.addTransition(refresh, EventStopTokenRefresh, none, {}, idle);
    // A new sign-in replaces the running session; doRequestAccessToken, on entry, also ends a
    // refresh in flight.
    fsm.addTransition(refresh, EventAccessTokenRequested, currentRequest, {takeRequest}, retrieve);
    fsm.setInitialState(idle);
    fsm.start();
}

AccessTokenCoordinator::AccessTokenCoordinator() : AccessTokenCoordinator(Services{}) {}

// The coordinator is still being constructed when the host starts its machine. That works because
// entering idle runs only doCleanUp, which uses no member of the coordinator.
AccessTokenCoordinator::AccessTokenCoordinator(Services services)
    : mHost(std::make_unique<FsmHost>(*this, std::move(services))) {}

// Defined here because the unique_ptr needs the complete FsmHost to destroy it.
AccessTokenCoordinator::~AccessTokenCoordinator() = default;

int32_t AccessTokenCoordinator::addLoginCompleteListener(std::function<SessionListener> listener) {
    return mLoginCompleteListeners.addListener(std::move(listener));
}
int32_t AccessTokenCoordinator::addSessionRefreshedListener(std::function<SessionListener> listener) {
    return mSessionRefreshedListeners.addListener(std::move(listener));
}
int32_t AccessTokenCoordinator::addErrorListener(std::function<ErrorListener> listener) {
    return mErrorListeners.addListener(std::move(listener));
}

void AccessTokenCoordinator::requestAccessToken(const AuthData& data) {
    FsmHost& h = *mHost;
    // Takes effect at once, while the state changes only in update(): the old request is cancelled
    // and exchanging() is true when this call returns.
    const uint64_t exchange = h.beginExchange();
    const std::string testToken = config("qa.accessToken");
    if (!testToken.empty()) {
        auto token = std::make_shared<AccessToken>();
        token->accessToken = testToken;
        token->tokenType = config("qa.tokenType");
        const std::string expires = config("qa.expiresIn");
        char* end = nullptr;
        const long long seconds = std::strtoll(expires.c_str(), &end, 10);
        // The whole text has to be a number: "3600" gives 3600000 ms, while "3600s" and "" give 0.
        // The clamp keeps the product within 1e12 even when strtoll saturates.
        token->expiresInMs = (end != expires.c_str() && *end == '\0')
                                 ? std::clamp<long long>(seconds, -1'000'000'000, 1'000'000'000) * 1000
                                 : 0;
        token->refreshToken = config("qa.refreshToken");
        token->idToken = config("qa.idToken");
        auto session = std::make_shared<LoginSession>();
        session->authCode = data.code;
        session->accessToken = token;
        session->loginSessionId = foundation::createUuidString();
        h.postPayload(EventAccessTokenRefresh, ExchangeDone{exchange, std::move(session)});
        return;
    }
    h.postPayload(EventAccessTokenRequested,
                  ExchangeRequest{exchange, data.code, data.idToken, data.codeVerifier});
}

void AccessTokenCoordinator::cancelAccessTokenRequest() {
    FsmHost& h = *mHost;
    if (h.exchange == 0) {
        return;
    }
    // Clearing the number also disarms a request still waiting in the queue, which then fails its
    // guard. The event below is needed only to take the machine out of retrieveAccessToken.
    h.endExchange();
    h.post(EventAccessTokenCancelled);
}

// Does more than halt the timer: the machine goes to idle, which clears the session. Only
// accessTokenRefresh reacts to it; an exchange under way is not affected.
void AccessTokenCoordinator::stopTokenRefresh() {
    mHost->post(EventStopTokenRefresh);
}

// Asks for a refresh ahead of the timer. It has no effect outside accessTokenRefresh or while
// another refresh is outstanding.
void AccessTokenCoordinator::retrieveRefreshToken() {
    mHost->post(EventRetrieveRefreshToken);
}

void AccessTokenCoordinator::update() {
    mHost->fsm.update();
    // The number of events is taken after the update actions have run, so a refresh event queued
    // by the timer is included in this tick.
    mHost->fsm.processEvents(mHost->fsm.pendingEvents());
}

std::string AccessTokenCoordinator::stateName() const {
    return mHost->fsm.currentStateName();
}
// Refers to the live session, which changes with later updates and is emptied on the way to idle;
// copy it to keep it.
const LoginSession& AccessTokenCoordinator::session() const {
    return mHost->session;
}
// Counts the retries scheduled since the last 200 or the last visit to idle, so it stays between 0
// and 6.
int32_t AccessTokenCoordinator::retryCount() const {
    return mHost->retryCount;
}
int64_t AccessTokenCoordinator::refreshPeriodMs() const {
    return mHost->refreshTimer.periodMs;
}
bool AccessTokenCoordinator::refreshOutstanding() const {
    return mHost->refreshInFlight != 0;
}
bool AccessTokenCoordinator::exchanging() const {
    return mHost->exchange != 0;
}

} // namespace vyx
