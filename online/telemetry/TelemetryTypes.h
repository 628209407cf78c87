#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/telemetry/ITelemetry.h"

namespace vyx::services {

// Posts one telemetry body: true when done with (delivered, or not worth repeating), false when
// a repeat may succeed.
using TelemetryTransport = std::function<bool(
    const std::string& url, std::unordered_map<std::string, std::string> headers, std::string body)>;

// What the telemetry manager hands its events to: the registry, the routes and the senders.
// Setters may be called from any thread while the manager's worker sends.
class ITelemetryDispatcher {
public:
    virtual ~ITelemetryDispatcher() = default;
    virtual void init(TelemetryTransport transport) = 0;
    virtual void loadEventRegistry(const std::string& registryText) = 0;
    virtual void send(foundation::TelemetryEvent event) = 0;
    virtual void close() = 0;

    virtual void setCorrelationId(const std::string& id) = 0;
    virtual void setSessionId(const std::string& id) = 0;
    virtual void setUserId(const std::string& id) = 0;
    virtual void setSubscriptionLevel(const std::string& level, const std::string& status) = 0;
    virtual void setContextAttribute16(const std::string& value) = 0;
    virtual void setMachineHash(const std::string& hash) = 0;
    virtual void setOsVersion(const std::string& version) = 0;
    virtual void setLocale(const std::string& culture) = 0;
    virtual void setCountry(const std::string& country) = 0;
};

// The dispatcher of this build.
std::unique_ptr<ITelemetryDispatcher> createTelemetryDispatcher();

} // namespace vyx::services
