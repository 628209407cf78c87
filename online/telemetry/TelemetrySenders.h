#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/telemetry/ITelemetry.h"
#include "online/telemetry/EventRegistry.h"

namespace vyx::services {

using TelemetryHeaders = std::unordered_map<std::string, std::string>;
// Posts one body to the sender's service: true when done with it, false when a repeat may succeed.
using TelemetrySendFunction = std::function<bool(TelemetryHeaders headers, std::string body)>;
using ContextValues = std::vector<std::pair<int32_t, std::string>>;

// Compact JSON with members in name order; text that is no valid UTF-8 is replaced, not refused.
std::string compactJson(const nlohmann::json& value);

// The first telemetry service: one post per event, a critical event gets up to three tries.
// Not thread safe: the dispatcher reaches it only under its own lock.
class SkellTelemetrySender {
public:
    enum ContextId : int32_t {
        EntityType = 0,
        EventTarget = 1,
        Platform = 2,
        Release = 3,
        SessionId = 4,
        TaxonomyVersion = 5,
        TenantId = 6,
        TenantType = 7,
        Version = 8,
        Locale = 9,
        Subscription = 10,
        CorrelationId = 11,
        UserId = 12,
    };
    static constexpr int kCriticalTries = 3;

    SkellTelemetrySender(TelemetrySendFunction send, bool sendFlag);
    ~SkellTelemetrySender();
    SkellTelemetrySender(const SkellTelemetrySender&) = delete;
    SkellTelemetrySender& operator=(const SkellTelemetrySender&) = delete;

    // Always true: a failed delivery is given up inside.
    bool sendEvent(const foundation::TelemetryEvent& event, const AttributeTypes& types);
    void setContextAttribute(int32_t id, const std::string& value);
    void setContextAttributes(const ContextValues& values);
    std::string contextAttribute(int32_t id) const;

    // The body `sendEvent` would post for this event, without counting it.
    nlohmann::json buildBody(const foundation::TelemetryEvent& event, const AttributeTypes& types,
                             uint64_t sequence) const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// The second telemetry service: events keyed by the three words of their name, posted as JSON
// arrays of `batchSize`; a batch holding a critical event gets up to four tries.
// Not thread safe: the dispatcher reaches it only under its own lock.
class VornTelemetrySender {
public:
    enum ContextId : int32_t {
        App = 1,
        Build = 2,
        FullVersion = 3,
        ClientVersion = 4,
        Correlation = 5,
        Country = 6,
        Environment = 7,
        Language = 8,
        MachineHash = 9,
        UserHash = 10,
        OsVersion = 11,
        ClientPlatform = 12,
        Session = 13,
        SubscriptionStatus = 14,
        SubscriptionLevel = 15,
        Attribute16 = 16,
    };
    static constexpr int kCriticalRetries = 3;
    static constexpr uint64_t kDefaultBatchSize = 5;

    VornTelemetrySender(TelemetrySendFunction send, uint64_t batchSize, bool sendFlag);
    VornTelemetrySender(const VornTelemetrySender&) = delete;
    VornTelemetrySender& operator=(const VornTelemetrySender&) = delete;

    void sendEvent(const foundation::TelemetryEvent& event);
    void sendQueue();
    void setContextAttributes(const ContextValues& values);
    std::string contextAttribute(int32_t id) const;
    size_t queued() const { return mQueue.size(); }

private:
    std::unordered_map<int32_t, std::string> mContext;
    TelemetrySendFunction mSend;
    uint64_t mBatchSize;
    bool mSendFlag;
    std::deque<nlohmann::json> mQueue;
};

} // namespace vyx::services
