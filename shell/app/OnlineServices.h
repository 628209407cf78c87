#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/clock/IClock.h"
#include "foundation/core/WorkQueue.h"
#include "foundation/telemetry/ITelemetry.h"

namespace vyx::apps {

using TelemetryHeaders = std::unordered_map<std::string, std::string>;
using TelemetrySendFn =
    std::function<bool(const std::string& url, TelemetryHeaders headers, std::string body)>;

// What the start-up object needs of the online services. The online library sits above the
// shell, so a program hands its implementation in (setOnlineServices) before it constructs
// AppMainCommon; without one the program runs without telemetry, HTTP and GraphQL.
class IOnlineServices {
public:
    virtual ~IOnlineServices() = default;

    // The telemetry manager: created in construction, stopped in term and released there by the
    // start-up object, which owns it.
    virtual std::unique_ptr<foundation::ITelemetry> createTelemetryManager() = 0;
    virtual void setTelemetryClock(foundation::ITelemetry* manager, const IClock* clock) = 0;
    virtual void startTelemetry(foundation::ITelemetry* manager, const std::string& configuration,
                                TelemetrySendFn transport) = 0;
    virtual void stopTelemetry(foundation::ITelemetry* manager) = 0;

    virtual void startHttpService(foundation::WorkQueueHandle callbackQueue) = 0;
    virtual void stopHttpService() = 0;
    virtual void initGraphQl(foundation::WorkQueueHandle graphqlQueue) = 0;
    virtual void termGraphQl() = 0;

    // Sends a POST and blocks until it completes; the response's status code (0 when none).
    virtual int32_t postAndWait(const std::string& url, TelemetryHeaders headers, std::string body,
                                int64_t timeoutMs) = 0;
};

// Not owned; stays installed until replaced. Null uninstalls.
void setOnlineServices(IOnlineServices* services);
IOnlineServices* onlineServices();

} // namespace vyx::apps
