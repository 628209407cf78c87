/*
 * Carries installation notifications and requests between the program and a local gRPC service.
 * Incoming payloads arrive on the IPC client's own thread, are decoded there by the two dispatch
 * methods and then moved by `post` to the callback queue, where the listeners run. Outgoing
 * messages share one path, `send`, which packs them and brings the outcome back to the same queue
 * when the caller wants it. `startBackgroundService` works on top of a finished client and only
 * needs its connection wait.
 */
#include "connect/bgs/BackgroundServiceClient.h"

#include <unordered_map>

#include "connect/bgs/IpcPayloads.h"
#include "foundation/logging/Log.h"
#include "messages.pb.h"
#include "shell/config/ReadFileToString.h"

namespace vyx::apps {

namespace {

namespace ipc = services::ipc;

// The three texts go unchanged into the channel's SSL options: the root checks the server's
// certificate, the key and chain identify this client to the server.
ipc::CredentialOptions credentialsFromResources() {
    ipc::CredentialOptions credentials;
    credentials.rootCertificates = readFileToString(":/certs/ipcserver.pem");
    credentials.privateKey = readFileToString(":/certs/ipcclient.key");
    credentials.certificateChain = readFileToString(":/certs/ipcclient.crt");
    return credentials;
}

void fillUser(ipc::ExternalUserInfo& user, const std::string& authCode, const std::string& idToken,
              const std::string& corvixId) {
    user.set_authcode(authCode);
    user.set_idtoken(idToken);
    user.set_corvixid(corvixId);
}

// Only the type matters, so a default-constructed message is enough: the IPC client keys its
// subscriptions by the payload's type URL, and a second subscription of the same type would
// replace the first under that key.
template <typename Message>
ipc::StreamMessage subscriptionFor() {
    ipc::StreamMessage message;
    ipc::packPayload(Message(), *message.mutable_streamdata());
    return message;
}

// Codes outside the table get the general text, for example the 5 that `startBackgroundService`
// uses when it has no start function.
const char* startFailureText(int code) {
    static const std::unordered_map<int, const char*> texts = {
        {1, "Failed to start background service executable"},
        {2, "Background service not installed"},
        {3, "Background service failed to start"},
        {4, "Background service never completed state transition"},
    };
    const auto it = texts.find(code);
    return it != texts.end() ? it->second : "Unknown background service startup failure";
}

} // namespace

BackgroundServiceClient::BackgroundServiceClient(int32_t port, const std::string& platform)
    : BackgroundServiceClient(port, platform, credentialsFromResources(),
                              foundation::WorkQueueHandle::fromName("kernel0")) {}

BackgroundServiceClient::BackgroundServiceClient(int32_t port, const std::string& platform,
                                                 const ipc::CredentialOptions& credentials,
                                                 foundation::WorkQueueHandle callbackQueue)
    : mCallbackQueue(callbackQueue) {
    // Creating the client already starts its thread and its first poll. The listeners for answers
    // and notifications are added before the subscriptions so that the first message finds them.
    // No connection is needed yet: the client remembers each subscription, and its poll opens a
    // dead stream again once the channel is ready.
    mGrpcClient = std::make_unique<ipc::GrpcClient>(credentials, port, clientNameFor(platform));
    (void)mGrpcClient->responseListeners.addListener(
        [this](uint64_t requestId, const ipc::Response& response) { dispatchResponse(requestId, response); });
    (void)mGrpcClient->streamListeners.addListener(
        [this](const ipc::StreamMessage& message) { dispatchStreamMessage(message); });
    (void)mGrpcClient->subscribe(subscriptionFor<ipc::DownloadProgressNotif>());
    (void)mGrpcClient->subscribe(subscriptionFor<ipc::DownloadSizeNotif>());
    (void)mGrpcClient->subscribe(subscriptionFor<ipc::InstallErrorOccurredNotif>());
    (void)mGrpcClient->subscribe(subscriptionFor<ipc::InstallUpdatedNotif>());
    (void)mGrpcClient->connectionListeners.addListener([this](bool connected) {
        // `true` can follow `true`: the client reports the connection again when it had to renew
        // streams while the channel stayed ready. Listeners should treat it as a reason to catch
        // up, not as a change of state.
        post([this, connected] { connectionListeners.notifyListeners(connected); });
    });
}

// The IPC client goes first: its thread is joined, so nothing calls back into this object afterwards.
BackgroundServiceClient::~BackgroundServiceClient() {
    // Requests still unanswered are cancelled here, and their completions are posted before the
    // thread is joined. Values already waiting in the callback queue later find `mAlive` expired
    // and do nothing.
    mGrpcClient.reset();
}

// The client sends this name as metadata on its subscription streams, not on requests. Platform
// "abc" gives "Portavo.exe.abc".
std::string BackgroundServiceClient::clientNameFor(const std::string& platform) {
    return "Portavo.exe." + platform;
}

ipc::SendResult BackgroundServiceClient::send(const google::protobuf::Message& message, SendDone done) {
    ipc::Request request;
    ipc::packPayload(message, *request.mutable_requestdata());
    ipc::GrpcClient::Completion completion;
    // Without `done` the completion stays empty and the client skips it; wrapping an empty
    // function would throw when the queue ran it.
    if (done) {
        // The caller's completion does not need this object, so it runs even after it is gone.
        completion = [queue = mCallbackQueue, done = std::move(done)](uint64_t, bool delivered) {
            (void)queue.post([done, delivered] { done(delivered); });
        };
    }
    // The result only carries the id the request was given. Whether the service answered without
    // an error comes later, through the completion.
    return mGrpcClient->sendRequest(request, std::move(completion));
}

ipc::SendResult BackgroundServiceClient::sendInstallGame(const std::string& authCode,
                                                         const std::string& idToken,
                                                         const std::string& corvixId,
                                                         const std::string& gameSlug, SendDone done) {
    ipc::InstallGameReq message;
    fillUser(*message.mutable_userinfo(), authCode, idToken, corvixId);
    message.set_gameslug(gameSlug);
    return send(message, std::move(done));
}

ipc::SendResult BackgroundServiceClient::sendLaunchGame(const std::string& authCode,
                                                        const std::string& idToken,
                                                        const std::string& corvixId,
                                                        const std::string& offerId, SendDone done) {
    ipc::LaunchGameReq message;
    fillUser(*message.mutable_userinfo(), authCode, idToken, corvixId);
    message.set_offerid(offerId);
    return send(message, std::move(done));
}

ipc::SendResult BackgroundServiceClient::sendLaunchClient(const std::string& authCode,
                                                          const std::string& idToken,
                                                          const std::string& corvixId, SendDone done) {
    ipc::LaunchClientReq message;
    fillUser(*message.mutable_userinfo(), authCode, idToken, corvixId);
    return send(message, std::move(done));
}

// No completion is passed: the answer reaches `installStatusListeners` through `dispatchResponse`,
// and a failed request shows only in the client's log.
ipc::SendResult BackgroundServiceClient::requestInstallStatusInfo() {
    return send(ipc::InstallStatusInfoReq(), {});
}

// Blocks the calling thread, and also makes an idle channel start connecting.
bool BackgroundServiceClient::waitForConnection(uint64_t timeoutMs) {
    return mGrpcClient->waitForConnected(timeoutMs);
}

void BackgroundServiceClient::post(std::function<void()> work) {
    // Dropped when the queues no longer accept work (shutdown): nobody is left to listen.
    (void)mCallbackQueue.post([alive = std::weak_ptr<const bool>(mAlive), work = std::move(work)] {
        // The closure holds a weak pointer because a shared one would keep the flag alive and the
        // check would always pass. Check and call are not one atomic step; they rely on the
        // destructor running on this queue's thread or after the queue has stopped.
        if (!alive.expired()) {
            work();
        }
    });
}

void BackgroundServiceClient::dispatchStreamMessage(const ipc::StreamMessage& message) {
    ipc::DecodedPayload decoded;
    const ipc::DecodeResult result = ipc::decodeStreamPayload(message.streamdata(), decoded);
    if (result == ipc::DecodeResult::Malformed) {
        VYX_LOG_WARN("Ignoring a `%s` notification that does not parse",
                     message.streamdata().type_url().c_str());
        return;
    }
    if (result != ipc::DecodeResult::Decoded) {
        return;
    }
    namespace content = domain::messages::content;
    namespace download = domain::messages::download;
    // The kind tells which type `value` holds. Each case must name the type the decoder stores for
    // it, since `std::get` throws on a mismatch.
    switch (decoded.kind) {
    case ipc::PayloadKind::DownloadProgressNotif:
        // The closure owns the value, because `decoded` ends with this call while the queue may
        // run the work later.
        post([this, value = std::get<download::DownloadProgressUpdate>(std::move(decoded.value))] {
            downloadProgressListeners.notifyListeners(value);
        });
        break;
    case ipc::PayloadKind::DownloadSizeNotif:
        post([this, value = std::get<download::DownloadSize>(std::move(decoded.value))] {
            downloadSizeListeners.notifyListeners(value);
        });
        break;
    case ipc::PayloadKind::InstallErrorOccurredNotif:
        post([this, value = std::get<content::InstallErrorOccurred>(std::move(decoded.value))] {
            installErrorListeners.notifyListeners(value);
        });
        break;
    case ipc::PayloadKind::InstallUpdatedNotif:
        post([this, value = std::get<content::InstallUpdated>(std::move(decoded.value))] {
            installUpdatedListeners.notifyListeners(value);
        });
        break;
    default:
        break;
    }
}

void BackgroundServiceClient::dispatchResponse(uint64_t requestId, const ipc::Response& response) {
    ipc::DecodedPayload decoded;
    const ipc::DecodeResult result = ipc::decodeResponsePayload(response.responsedata(), decoded);
    if (result == ipc::DecodeResult::Malformed) {
        VYX_LOG_WARN("Ignoring a `%s` answer that does not parse",
                     response.responsedata().type_url().c_str());
        return;
    }
    if (result != ipc::DecodeResult::Decoded) {
        return;
    }
    switch (decoded.kind) {
    case ipc::PayloadKind::InstallStatusInfoResp:
        // The request id is not passed on, so listeners cannot tell which request a status
        // answers.
        post([this, value = std::get<domain::messages::content::InstallStatus>(std::move(decoded.value))] {
            installStatusListeners.notifyListeners(value);
        });
        break;
    case ipc::PayloadKind::InstallContentResp:
        // Here only the request id is delivered; the decoded content is not used.
        post([this, requestId] { installContentListeners.notifyListeners(requestId); });
        break;
    default:
        break;
    }
}

// Blocks the caller for up to two waits of 1000 ms plus the time `startService` takes. A non-zero
// start code skips the second wait.
bool startBackgroundService(BackgroundServiceClient& client, const std::function<int()>& startService) {
    VYX_LOG_INFO("[Portavo] Starting background service");
    bool connected = client.waitForConnection(1000);
    if (!connected) {
        const int code = startService ? startService() : 5;
        if (code == 0) {
            connected = client.waitForConnection(1000);
        } else {
            VYX_LOG_ERROR("%s", startFailureText(code));
        }
    }
    if (connected) {
        VYX_LOG_INFO("[Portavo] Connection to IPC background server established.");
    } else {
        VYX_LOG_INFO("[Portavo] Failed to connect to IPC background server.");
    }
    return connected;
}

} // namespace vyx::apps
