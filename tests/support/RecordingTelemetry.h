/*
 * Gives a test a telemetry sink it can look into: send() appends a copy of the event to a list
 * under a mutex, and events() and named() hand back copies in sending order. Code that reports
 * through gTelemetry reaches this object from its construction until its destruction. The context
 * setters do nothing.
 */
#pragma once

#include <mutex>
#include <vector>

#include "foundation/telemetry/ITelemetry.h"

namespace vyx::test {

// Keeps every sent event and installs itself as the process telemetry facade while it lives.
class RecordingTelemetry : public vyx::foundation::ITelemetry {
public:
    RecordingTelemetry() { vyx::foundation::gTelemetry = this; }
    // Sets null and does not bring back an earlier facade, so two of these should not overlap.
    ~RecordingTelemetry() override { vyx::foundation::gTelemetry = nullptr; }

    void setCorrelationId(const std::string&) override {}
    void setSessionId(const std::string&) override {}
    void setUserId(const std::string&) override {}
    void setSubscriptionLevel(const std::string&, const std::string&) override {}
    void setContextAttribute16(const std::string&) override {}
    void setMachineHash(const std::string&) override {}
    void setOsVersion(const std::string&) override {}
    void setLocale(const std::string&) override {}
    void setCountry(const std::string&) override {}
    void send(const vyx::foundation::TelemetryEvent& event) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
    }
    // Checkpoints leave no record, so events() and named() don't show them.
    void sendCheckpoint(const vyx::foundation::TelemetryEvent&) override {}

    std::vector<vyx::foundation::TelemetryEvent> events() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    // Filters the copy that events() makes; the mutex is not recursive, so it must not be held
    // here.
    std::vector<vyx::foundation::TelemetryEvent> named(const std::string& name) const {
        std::vector<vyx::foundation::TelemetryEvent> out;
        for (const auto& e : events()) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }

private:
    mutable std::mutex mMutex;
    std::vector<vyx::foundation::TelemetryEvent> mEvents;
};

} // namespace vyx::test
