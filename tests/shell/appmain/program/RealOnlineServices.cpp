/*
 * Connects the application's online interface to the real HTTP client, GraphQL layer and telemetry
 * manager. Most calls are passed straight on, with the telemetry manager cast back to its concrete
 * type. Posting does more: it builds a request, waits for the answer and reduces it to a status
 * number.
 */
#include "OnlineStandIns.h"
#include "online/graphql/GraphQLRequest.h"
#include "online/http/HttpClient.h"
#include "online/telemetry/TelemetryManager.h"

namespace appmain {

namespace {

class RealOnlineServices : public vyx::apps::IOnlineServices {
public:
    vyx::foundation::ITelemetry* createTelemetryManager() override {
        return new vyx::services::TelemetryManager();
    }
    void setTelemetryClock(vyx::foundation::ITelemetry* manager, const vyx::IClock* clock) override {
        // The cast is unchecked, here and in the calls below, so the pointer must refer to a
        // TelemetryManager. A manager made by another implementation of the interface would be
        // undefined behaviour.
        static_cast<vyx::services::TelemetryManager*>(manager)->setClock(clock);
    }
    void startTelemetry(vyx::foundation::ITelemetry* manager, const std::string& configuration,
                        vyx::apps::TelemetrySendFn transport) override {
        static_cast<vyx::services::TelemetryManager*>(manager)->start(configuration, std::move(transport));
    }
    void stopTelemetry(vyx::foundation::ITelemetry* manager) override {
        static_cast<vyx::services::TelemetryManager*>(manager)->stop();
    }
    void destroyTelemetryManager(vyx::foundation::ITelemetry* manager) override {
        delete static_cast<vyx::services::TelemetryManager*>(manager);
    }
    void startHttpService(vyx::foundation::WorkQueueHandle queue) override {
        vyx::services::startHttpService(queue);
    }
    void stopHttpService() override { vyx::services::stopHttpService(); }
    void initGraphQl(vyx::foundation::WorkQueueHandle queue) override { vyx::apps::graphql::init(queue); }
    void termGraphQl() override { vyx::apps::graphql::term(); }
    int32_t postAndWait(const std::string& url, vyx::apps::TelemetryHeaders headers, std::string body,
                        int64_t timeoutMs) override {
        vyx::services::HttpRequest request;
        request.url = url;
        // Headers and body arrive by value and are moved on, so a large body isn't copied a second
        // time here.
        request.headers = std::move(headers);
        request.body = std::move(body);
        request.priority = vyx::services::HttpRequest::Normal;
        request.method = vyx::services::HttpRequest::Post;
        request.timeoutMs = timeoutMs;
        // The callback writes to this local by reference, so it has to run before sendWait
        // returns. If it never sets a status, the result stays 0, which the telemetry transport
        // treats as a failure not worth retrying.
        int32_t status = 0;
        vyx::services::HttpClient::sendWait(
            request, [&status](vyx::services::HttpRequest, vyx::services::HttpResponse response) {
                status = response.statusCode;
            });
        return status;
    }
};

} // namespace

std::unique_ptr<vyx::apps::IOnlineServices> makeRealOnlineServices() {
    return std::make_unique<RealOnlineServices>();
}

} // namespace appmain
