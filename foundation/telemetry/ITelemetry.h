#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/kvps/KVPs.h"

namespace vyx::foundation {

// One telemetry event: a taxonomy name ("erro.diag.chck"), an optional JSON payload and text
// attributes. Copies are deep; a moved-from event is empty with its flags false.
struct TelemetryEvent {
    explicit TelemetryEvent(const char* eventName = "") : name(eventName != nullptr ? eventName : "") {}
    TelemetryEvent(const TelemetryEvent&) = default;
    TelemetryEvent& operator=(const TelemetryEvent&) = default;
    TelemetryEvent(TelemetryEvent&& other) noexcept { *this = std::move(other); }
    TelemetryEvent& operator=(TelemetryEvent&& other) noexcept {
        if (this != &other) {
            name = std::move(other.name);
            payload = std::move(other.payload);
            attributes = std::move(other.attributes);
            critical = other.critical;
            authenticated = other.authenticated;
            debugAllowed = other.debugAllowed;
            other.name.clear();
            other.payload.clear();
            other.attributes = KVPs();
            other.critical = other.authenticated = other.debugAllowed = false;
        }
        return *this;
    }

    std::string name;
    std::string payload;
    KVPs attributes;
    bool critical = false;
    bool authenticated = false;
    bool debugAllowed = false;
};

// The process telemetry facade. Senders never learn about failures: the implementation copies
// the event, stamps it and queues it.
class ITelemetry {
public:
    virtual ~ITelemetry() = default;
    virtual void setCorrelationId(const std::string& id) = 0;
    virtual void setSessionId(const std::string& id) = 0;
    virtual void setUserId(const std::string& id) = 0;
    virtual void setSubscriptionLevel(const std::string& level, const std::string& status) = 0;
    virtual void setContextAttribute16(const std::string& value) = 0;
    virtual void setMachineHash(const std::string& hash) = 0;
    virtual void setOsVersion(const std::string& version) = 0;
    virtual void setLocale(const std::string& culture) = 0;
    virtual void setCountry(const std::string& country) = 0;
    virtual void send(const TelemetryEvent& event) = 0;
    virtual void sendCheckpoint(const TelemetryEvent& event) = 0;

    // Older spellings of send and sendCheckpoint.
    void sendEvent(const TelemetryEvent& event) { send(event); }
    void sendTraceEvent(const TelemetryEvent& event) { sendCheckpoint(event); }

    // Called with the checkpoint's name and the checkpoint for every delivered checkpoint.
    using CheckpointListener = std::function<void(const char* checkpoint, const TelemetryEvent& event)>;
    struct CheckpointListenerEntry {
        CheckpointListener listener;
        uint64_t handle = 0;
    };
    // Handles start at 1 and are never reused.
    uint64_t addCheckpointListener(CheckpointListener listener);
    bool removeCheckpointListener(uint64_t handle);
    // A copy of the list, for delivery outside the lock.
    std::vector<CheckpointListenerEntry> checkpointListeners() const;

private:
    mutable std::mutex mListenerMutex;
    std::vector<CheckpointListenerEntry> mCheckpointListeners;
};

// The process's telemetry manager; null before the shell creates it and after it is destroyed.
// Callers test it before sending.
extern ITelemetry* gTelemetry;

} // namespace vyx::foundation
