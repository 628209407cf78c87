/*
 * Turns a partner token or an access token into an authorization code and ID token by one GET to
 * the identity service and the reading of its redirect. Both public calls go through startRequest,
 * which records a pending entry, builds the URL and hands it to `send`; the reply comes back
 * through onHttpResponse, parseIdentityReply and complete. Every path that ends a request removes
 * its pending entry, and that removal decides whether a completion may still run. Callbacks hold
 * the shared state only weakly, so replies that arrive after the IdentityRequests object is
 * destroyed are dropped.
 */
#include "connect/identity/IdentityRequests.h"

#include <atomic>
#include <unordered_map>

#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include "account/auth/LogRedaction.h"
#include "account/auth/SecureRandom.h"
#include "account/pcsign/PcSign.h"
#include "foundation/logging/Log.h"
#include "foundation/logging/LogFormatter.h"
#include "foundation/strings/StringUtils.h"
#include "online/http/HttpClient.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::apps {

namespace {

// Sent as redirect_uri. The values are read from the "location" header itself, so `send` must hand
// back the 302 rather than follow it.
constexpr const char* kRedirectUri = "qrc:///html/login_successful.html";

// Shared by all IdentityRequests objects, so ids of different objects do not collide; the first id
// is 1.
std::atomic<int32_t> gNextRequestId{1};

// A missing configuration system and a missing key give the same empty string, so callers need to
// test only for empty.
std::string config(const char* key) {
    const auto* store = services::settings::gConfigSystem;
    return store != nullptr ? store->get(key, "") : std::string();
}

} // namespace

struct IdentityRequests::Impl {
    struct Pending {
        Completion completion;
        ReplyLines lines = ReplyLines::Written;
        // Kept to be sure a reply that echoes it never carries it into the log.
        std::string secret;
    };
    Services services;
    std::unordered_map<int32_t, Pending> pending;
    // The HTTP exchange of each pending request that went out.
    std::unordered_map<int32_t, int32_t> httpIds;

    // A failed reply still completes the request, with ok false; ReplyLines::Withheld silences the
    // line, not the completion. The log line must be built before complete(), which erases the
    // entry that holds the secret and `lines`.
    void onHttpResponse(int32_t id, const services::HttpResponse& response) {
        const auto waiting = pending.find(id);
        if (waiting == pending.end()) {
            return; // given up
        }
        const IdentityAuthResponse result = parseIdentityReply(response);
        if (!result.ok && waiting->second.lines == ReplyLines::Written) {
            const auto location = response.headers.find("location");
            // The redirect target carries the code: only its address part is logged.
            VYX_LOG_INFO("Received reply with statusCode: {}, body: {}, locationHeader: {}",
                         response.statusCode, replyBodyForLog(response.body, waiting->second.secret),
                         location != response.headers.end()
                             ? boundedLogText(services::redactUrl(location->second), kLoggedReplyBodyBytes)
                             : std::string());
        }
        complete(id, result);
    }

    // The completion is moved out and both entries are erased before it runs. It may therefore
    // start or cancel requests, or read pendingCount(), without meeting its own id or an iterator
    // made invalid, and a second call for the same id finds nothing.
    void complete(int32_t id, const IdentityAuthResponse& result) {
        const auto it = pending.find(id);
        if (it == pending.end()) {
            return;
        }
        Completion completion = std::move(it->second.completion);
        pending.erase(it);
        httpIds.erase(id);
        if (completion) {
            completion(result);
        }
    }
};

std::string replyBodyForLog(const std::string& body, const std::string& secret) {
    constexpr size_t kMaxParsedBytes = 64 * 1024;
    if (body.empty()) {
        return std::string();
    }
    // The size is tested first, so a huge body is never parsed. A body of 65537 bytes, or one that
    // is not JSON, becomes "(65537 bytes, not shown)" with its own size.
    if (body.size() > kMaxParsedBytes || !nlohmann::json::accept(body)) {
        return "(" + std::to_string(body.size()) + " bytes, not shown)";
    }
    // The whole body is passed through, with its full size as the limit, because the cut has to
    // come last: cutting first could leave the front half of the secret at the end, which
    // replaceAll would no longer match.
    std::string text = auth::bodyForLog(body, body.size());
    if (!secret.empty()) {
        text = foundation::replaceAll(text, secret, "<redacted>");
    }
    return boundedLogText(text, kLoggedReplyBodyBytes);
}

IdentityAuthResponse parseIdentityReply(const services::HttpResponse& response) {
    IdentityAuthResponse result;
    const auto location = response.headers.find("location");
    if (response.statusCode != 302 || location == response.headers.end()) {
        return result;
    }
    // The service may put the values in the fragment of the redirect.
    const std::string target = foundation::replaceAll(location->second, "#", "?");
    // The query is split while still percent-encoded and each value is decoded afterwards, so an
    // encoded separator stays inside its value: "code=a%26b&id_token=t" gives the code "a&b" and
    // the token "t".
    const QUrl url(QString::fromStdString(target));
    const QUrlQuery query(url.query(QUrl::FullyEncoded));
    result.authCode = query.queryItemValue("code", QUrl::FullyDecoded).toStdString();
    result.idToken = query.queryItemValue("id_token", QUrl::FullyDecoded).toStdString();
    // One value alone is a failure, yet it stays filled in the result; callers must go by `ok`,
    // not by a non-empty code.
    result.ok = !result.authCode.empty() && !result.idToken.empty();
    return result;
}

IdentityRequests::IdentityRequests() : IdentityRequests(Services{}) {}

IdentityRequests::IdentityRequests(Services services) : mImpl(std::make_shared<Impl>()) {
    mImpl->services = std::move(services);
    // The default cancel is paired with the default send because an exchange id has meaning only
    // to the client that issued it. With another `send` and no `cancel`, giving up a request just
    // forgets it here.
    if (!mImpl->services.send) {
        mImpl->services.send = &services::HttpClient::send;
        if (!mImpl->services.cancel) {
            mImpl->services.cancel = &services::HttpClient::cancel;
        }
    }
    if (!mImpl->services.pcSign) {
        mImpl->services.pcSign = [] { return pcsign::computePcSign(); };
    }
}

IdentityRequests::~IdentityRequests() = default;

void IdentityRequests::cancel(int32_t id) {
    // Erasing the pending entry is what silences the completion: a reply or a posted failure
    // already in the queue looks the id up and finds nothing. Unknown, finished and already
    // cancelled ids return here.
    if (mImpl->pending.erase(id) == 0) {
        return;
    }
    const auto sent = mImpl->httpIds.find(id);
    if (sent != mImpl->httpIds.end()) {
        if (mImpl->services.cancel) {
            mImpl->services.cancel(sent->second);
        }
        mImpl->httpIds.erase(sent);
    }
}

size_t IdentityRequests::pendingCount() const {
    return mImpl->pending.size();
}

namespace {

enum class Kind { Link, AuthCode };

// Registers the request before anything can fail, so that a request which is never sent has an id
// that can be cancelled like any other. The caller always gets this id, and learns of failure only
// through its completion.
int32_t startRequest(const std::shared_ptr<IdentityRequests::Impl>& impl, foundation::WorkQueueHandle queue,
                     IdentityRequests::Completion completion, Kind kind, int32_t externalParty,
                     const std::string& token, ReplyLines lines) {
    const int32_t id = gNextRequestId.fetch_add(1);
    impl->pending[id] = IdentityRequests::Impl::Pending{std::move(completion), lines, token};
    std::weak_ptr<IdentityRequests::Impl> weak = impl;

    // A request that cannot be built still completes, later and on the caller's queue.
    auto fail = [&](const char* why) {
        if (lines == ReplyLines::Written) {
            VYX_LOG_WARN("Identity request not sent: {}", why);
        }
        (void)queue.post([weak, id]() {
            if (auto self = weak.lock()) {
                self->complete(id, IdentityAuthResponse{});
            }
        });
        return id;
    };

    const std::string base = config("app.login.url");
    if (base.empty()) {
        return fail("no identity service address is configured (app.login.url)");
    }
    int32_t nonce = 0;
    // Each request draws a fresh nonce; without one nothing is sent.
    if (!auth::makeNonce(nonce)) {
        return fail("no random nonce could be drawn");
    }
    const std::string signature = impl->services.pcSign();
    if (signature.empty()) {
        return fail("the device signature could not be built");
    }

    QUrlQuery query;
    query.addQueryItem("client_id", QString::fromStdString(config("app.clientId")));
    query.addQueryItem("response_type", "code id_token");
    query.addQueryItem("redirect_uri", kRedirectUri);
    query.addQueryItem("nonce", QString::number(nonce));
    query.addQueryItem("pc_sign", QString::fromStdString(signature));
    services::HttpRequest request;
    if (kind == Kind::Link) {
        // kExternalPartyXbox (1) becomes "xbox"; any other number is sent without a party name.
        // The partner token goes in a header, while the AuthCode branch puts its token in the
        // query.
        query.addQueryItem("external_party", externalParty == IdentityRequests::kExternalPartyXbox
                                                 ? QStringLiteral("xbox")
                                                 : QString());
        request.headers["xbox_pc_token"] = token;
    } else {
        query.addQueryItem("access_token", QString::fromStdString(token));
    }
    const char* path = kind == Kind::Link ? "/connect/linking/ondevice" : "/connect/auth";
    QUrl url(QString::fromStdString(base + path));
    url.setQuery(query);
    request.url = url.toString().toStdString();
    request.method = services::HttpRequest::Get;
    request.timeoutMs =
        impl->services.timeoutMs > 0 ? impl->services.timeoutMs : IdentityRequests::kTimeoutMs;

    // The exchange id is stored only once `send` has returned, so a replacement `send` must not
    // run the callback inside the call: complete() would erase the entry first and this assignment
    // would then leave one behind.
    impl->httpIds[id] = impl->services.send(
        std::move(request), queue, [weak, id](services::HttpRequest, services::HttpResponse response) {
            if (auto self = weak.lock()) {
                self->onHttpResponse(id, response);
            }
        });
    return id;
}

} // namespace

int32_t IdentityRequests::linkOnDevice(foundation::WorkQueueHandle queue, Completion completion,
                                       int32_t externalParty, const std::string& partnerToken,
                                       ReplyLines lines) {
    return startRequest(mImpl, queue, std::move(completion), Kind::Link, externalParty, partnerToken, lines);
}

int32_t IdentityRequests::getAuthCode(foundation::WorkQueueHandle queue, Completion completion,
                                      const std::string& accessToken, ReplyLines lines) {
    return startRequest(mImpl, queue, std::move(completion), Kind::AuthCode, 0, accessToken, lines);
}

} // namespace vyx::apps
