#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/thread/ThreadAnnotations.h"
#include "online/telemetry/EventRegistry.h"
#include "online/telemetry/TelemetryTypes.h"

namespace vyx::services {

class SkellTelemetrySender;
class VornTelemetrySender;

// Decides what happens to each telemetry event: the registry names the routes (the two services
// and a log line), events that need a session wait until one is known, and the local event log
// records everything when it is switched on. All state sits behind one lock, held by the worker
// for the whole handling of an event and by every setter.
class TelemetryDispatcher final : public ITelemetryDispatcher {
public:
    // Events held back for a session: the oldest go first once this many wait.
    static constexpr size_t kMaxPendingEvents = 1000;
    // Attribute values whose name says they hold a secret are replaced by this text.
    static constexpr const char* kRedacted = "[redacted]";

    TelemetryDispatcher();
    ~TelemetryDispatcher() override;

    void init(TelemetryTransport transport) override VEY_EXCLUDES(mMutex);
    // A malformed registry is logged and leaves the dispatcher sending nothing.
    void loadEventRegistry(const std::string& registryText) override VEY_EXCLUDES(mMutex);
    void send(foundation::TelemetryEvent event) override VEY_EXCLUDES(mMutex);
    void close() override VEY_EXCLUDES(mMutex);

    void setCorrelationId(const std::string& id) override VEY_EXCLUDES(mMutex);
    void setSessionId(const std::string& id) override VEY_EXCLUDES(mMutex);
    void setUserId(const std::string& id) override VEY_EXCLUDES(mMutex);
    void setSubscriptionLevel(const std::string& level, const std::string& status) override
        VEY_EXCLUDES(mMutex);
    void setContextAttribute16(const std::string& value) override VEY_EXCLUDES(mMutex);
    void setMachineHash(const std::string& hash) override VEY_EXCLUDES(mMutex);
    void setOsVersion(const std::string& version) override VEY_EXCLUDES(mMutex);
    void setLocale(const std::string& culture) override VEY_EXCLUDES(mMutex);
    void setCountry(const std::string& country) override VEY_EXCLUDES(mMutex);

    // For tests and diagnostics.
    size_t pendingCount() const VEY_EXCLUDES(mMutex);
    uint64_t droppedPendingCount() const VEY_EXCLUDES(mMutex);
    RegistryError registryError() const VEY_EXCLUDES(mMutex);
    std::string skellContext(int32_t id) const VEY_EXCLUDES(mMutex);
    std::string vornContext(int32_t id) const VEY_EXCLUDES(mMutex);
    bool eventLogOpen() const VEY_EXCLUDES(mMutex);

    struct Impl;

private:
    mutable Vey::Thread::StdMutex mMutex;
    std::unique_ptr<Impl> mImpl VEY_GUARDED_BY(mMutex);
};

// The route of the "log" section: a DEBUG line and nothing else.
bool sendLogTelemetryEvent(const foundation::TelemetryEvent& event);

// True when an attribute of this name carries a secret (token, password, cookie and the like).
bool isSecretAttributeName(const std::string& name);

} // namespace vyx::services
