/*
 * Supplies a dispatcher whose methods have empty bodies, so a TelemetryManager built on it still
 * stamps, queues and drains its events, but each one ends at the dispatcher and the transport is
 * never called.
 */
#include "online/telemetry/TelemetryTypes.h"

namespace vyx::services {

namespace {

// Stands in until the registry-driven dispatcher is built: events end here.
class NullTelemetryDispatcher final : public ITelemetryDispatcher {
public:
    void init(TelemetryTransport) override {}
    void loadEventRegistry(const std::string&) override {}
    // The event arrives by value, so it is freed on return and the worker goes straight on to the
    // next one.
    void send(foundation::TelemetryEvent) override {}
    void close() override {}
    void setCorrelationId(const std::string&) override {}
    void setSessionId(const std::string&) override {}
    void setUserId(const std::string&) override {}
    void setSubscriptionLevel(const std::string&, const std::string&) override {}
    void setContextAttribute16(const std::string&) override {}
    void setMachineHash(const std::string&) override {}
    void setOsVersion(const std::string&) override {}
    void setLocale(const std::string&) override {}
    void setCountry(const std::string&) override {}
};

} // namespace

// TelemetryManager's default constructor takes ownership of the result and calls it without a null
// check.
std::unique_ptr<ITelemetryDispatcher> createTelemetryDispatcher() {
    return std::make_unique<NullTelemetryDispatcher>();
}

} // namespace vyx::services
