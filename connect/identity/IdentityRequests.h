#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/core/WorkQueue.h"
#include "online/http/HttpTypes.h"

namespace vyx::apps {

struct IdentityAuthResponse {
    bool ok = false; // both values present
    std::string authCode;
    std::string idToken;
};

// Whether a request's lines (a failed reply, a request that could not be sent) are written: a
// partner's call may start a request, and its lines go with the call's (see the request log's
// budget of other users' calls).
enum class ReplyLines : uint8_t { Written, Withheld };

// The longest part of a failed reply's body that is logged.
inline constexpr size_t kLoggedReplyBodyBytes = 256;

// The bridge's own requests to the identity service: a partner token exchanged for an
// authorization code ("/connect/linking/ondevice"), and a signed-in user's access token exchanged
// for a fresh one ("/connect/auth"). Both are GETs answered by a redirect carrying "code" and
// "id_token". Used from one thread; completions run on the queue the caller names, at most once per
// id (never after cancel).
class IdentityRequests {
public:
    using Completion = std::function<void(const IdentityAuthResponse&)>;

    // What the requests reach outside; tests replace the signature.
    struct Services {
        std::function<int32_t(services::HttpRequest, foundation::WorkQueueHandle, services::ResponseCallback)>
            send;
        // Ends a request of `send` by its id; empty: HttpClient::cancel with the default `send`,
        // nothing with another.
        std::function<void(int32_t)> cancel;
        // The device signature; "" when it cannot be built.
        std::function<std::string()> pcSign;
        int64_t timeoutMs = 0; // 0: kTimeoutMs
    };

    static constexpr int32_t kExternalPartyXbox = 1;
    // Every identity request gives up after this long and completes as a failure.
    static constexpr int64_t kTimeoutMs = 30000;

    IdentityRequests();
    explicit IdentityRequests(Services services);
    ~IdentityRequests();
    IdentityRequests(const IdentityRequests&) = delete;
    IdentityRequests& operator=(const IdentityRequests&) = delete;

    int32_t linkOnDevice(foundation::WorkQueueHandle queue, Completion completion, int32_t externalParty,
                         const std::string& partnerToken, ReplyLines lines = ReplyLines::Written);
    int32_t getAuthCode(foundation::WorkQueueHandle queue, Completion completion,
                        const std::string& accessToken, ReplyLines lines = ReplyLines::Written);

    // Gives request `id` up: its HTTP exchange ends and its completion never runs.
    void cancel(int32_t id);

    size_t pendingCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

// Reads the redirect of a reply: 302 with a "location" whose query or fragment holds "code" and
// "id_token".
IdentityAuthResponse parseIdentityReply(const services::HttpResponse& response);

// A failed reply's body as its line shows it: a JSON document with every secret-named member
// replaced and `secret` (the token the request sent) nowhere in it, cut to kLoggedReplyBodyBytes;
// anything else only by its size, since no rule can tell what in free text is secret.
std::string replyBodyForLog(const std::string& body, const std::string& secret);

} // namespace vyx::apps
