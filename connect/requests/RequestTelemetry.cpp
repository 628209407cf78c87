/*
 * Builds start and end events and hands them to the telemetry facade. The public functions differ
 * only in which attributes they pass to sendEvent, which stamps the time and sends. The overloads
 * for a partner call first ask the call whether its log lines are written, so telemetry and log
 * cover the same calls.
 */
#include "connect/requests/RequestTelemetry.h"

#include "connect/server/PortavoCallData.h"

#include "foundation/clock/DefaultClock.h"
#include "foundation/clock/TimeUtils.h"
#include "foundation/clock/TrustedClock.h"
#include "foundation/telemetry/ITelemetry.h"

namespace vyx::apps {

namespace {

// A null pointer leaves its attribute out, while a pointer to 0 still sends "0", so a result code
// of 0 stays distinct from none. Without a telemetry facade the event is dropped.
void sendEvent(const std::string& eventName, const char* timeAttribute, const std::string& message,
               const int32_t* resultCode, const int32_t* requestId) {
    const std::string timestamp = formatTelemetryTimestamp();
    foundation::TelemetryEvent event(eventName.c_str());
    event.attributes.set(timeAttribute, timestamp);
    event.attributes.set("mesg", message);
    if (resultCode != nullptr) {
        event.attributes.set("status_code", std::to_string(*resultCode));
    }
    if (requestId != nullptr) {
        event.attributes.set("request_id", std::to_string(*requestId));
    }
    if (foundation::ITelemetry* telemetry = foundation::gTelemetry) {
        telemetry->send(event);
    }
}

} // namespace

// Falls back to the default clock while no trusted clock is set. Milliseconds are padded to three
// digits, so 7 ms ends in ".007" and the length stays fixed.
std::string formatTelemetryTimestamp() {
    int64_t ticks = 0;
    if (const IClock* clock = gTrustedClock) {
        ticks = foundation::nowTicks(*clock);
    } else {
        ticks = foundation::nowTicks(DefaultClock::instance());
    }
    return foundation::formatTimestamp(ticks, false, "{tm:%Y-%m-%dT%H:%M:%S}.{ms:03d}");
}

void sendTelemetryStart(const std::string& eventName, const std::string& message) {
    sendEvent(eventName, "strt", message, nullptr, nullptr);
}

void sendTelemetryEnd(const std::string& eventName, int32_t resultCode, const std::string& message) {
    sendEvent(eventName, "endt", message, &resultCode, nullptr);
}

void sendRequestTelemetryStart(int32_t requestId, const std::string& eventName, const std::string& message) {
    sendEvent(eventName, "strt", message, nullptr, &requestId);
}

void sendRequestTelemetryEnd(int32_t requestId, const std::string& eventName, int32_t resultCode,
                             const std::string& message) {
    sendEvent(eventName, "endt", message, &resultCode, &requestId);
}

void sendRequestTelemetryStart(PortavoCallData& call, const std::string& eventName) {
    // Asked before describe(), which copies the whole request, so a summed call doesn't pay for
    // that text.
    if (call.linesWritten()) {
        sendRequestTelemetryStart(call.id(), eventName, call.describe());
    }
}

void sendRequestTelemetryEnd(PortavoCallData& call, const std::string& eventName, int32_t resultCode,
                             const std::string& message) {
    if (call.linesWritten()) {
        sendRequestTelemetryEnd(call.id(), eventName, resultCode, message);
    }
}

} // namespace vyx::apps
