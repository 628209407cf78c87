/*
 * Adapts the start-up object's service interface to the telemetry manager, the HTTP client and the
 * GraphQL functions. The class holds no state of its own: apart from creating the telemetry
 * manager and the blocking POST, each method just forwards, and the caller passes the telemetry
 * object back in for each telemetry call.
 */
#include "online/app/OnlineServices.h"

#include "online/graphql/GraphQLRequest.h"
#include "online/http/HttpClient.h"
#include "online/telemetry/TelemetryManager.h"

namespace vyx::services {

namespace {

// The cast is unchecked, so the pointer must be one that createTelemetryManager() returned;
// another ITelemetry implementation would be undefined behaviour here.
TelemetryManager* manager(foundation::ITelemetry* telemetry) {
    return static_cast<TelemetryManager*>(telemetry);
}

class OnlineServices : public vyx::apps::IOnlineServices {
public:
    std::unique_ptr<foundation::ITelemetry> createTelemetryManager() override {
        return std::make_unique<TelemetryManager>();
    }
    void setTelemetryClock(foundation::ITelemetry* telemetry, const IClock* clock) override {
        manager(telemetry)->setClock(clock);
    }
    void startTelemetry(foundation::ITelemetry* telemetry, const std::string& configuration,
                        vyx::apps::TelemetrySendFn transport) override {
        manager(telemetry)->start(configuration, std::move(transport));
    }
    void stopTelemetry(foundation::ITelemetry* telemetry) override { manager(telemetry)->stop(); }

    void startHttpService(foundation::WorkQueueHandle queue) override { services::startHttpService(queue); }
    void stopHttpService() override { services::stopHttpService(); }
    void initGraphQl(foundation::WorkQueueHandle queue) override { vyx::apps::graphql::init(queue); }
    void termGraphQl() override { vyx::apps::graphql::term(); }

    int32_t postAndWait(const std::string& url, vyx::apps::TelemetryHeaders headers, std::string body,
                        int64_t timeoutMs) override {
        HttpRequest request;
        request.url = url;
        request.headers = std::move(headers);
        request.body = std::move(body);
        request.priority = HttpRequest::Normal;
        request.method = HttpRequest::Post;
        request.timeoutMs = timeoutMs;
        int32_t status = 0;
        // The lambda writes to a local by reference, which relies on sendWait having finished with
        // it before it returns. When the callback is not run, the result stays 0.
        HttpClient::sendWait(request,
                             [&status](HttpRequest, HttpResponse response) { status = response.statusCode; });
        return status;
    }
};

} // namespace

std::unique_ptr<vyx::apps::IOnlineServices> makeOnlineServices() {
    return std::make_unique<OnlineServices>();
}

} // namespace vyx::services
