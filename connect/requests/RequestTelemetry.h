#pragma once

#include <cstdint>
#include <string>

namespace vyx::apps {

// "2026-12-16T09:21:05.123" of the trusted clock, in UTC, always 23 characters.
std::string formatTelemetryTimestamp();

// Start and end events of one unit of work; they only hand the event to the telemetry facade.
void sendTelemetryStart(const std::string& eventName, const std::string& message);
void sendTelemetryEnd(const std::string& eventName, int32_t resultCode, const std::string& message);
void sendRequestTelemetryStart(int32_t requestId, const std::string& eventName, const std::string& message);
void sendRequestTelemetryEnd(int32_t requestId, const std::string& eventName, int32_t resultCode,
                             const std::string& message);

class PortavoCallData;
// The same for a partner call, the start with the call's description: a call the request log sums
// (another user's, past the log's budget) sends none, as it writes no line of its own.
void sendRequestTelemetryStart(PortavoCallData& call, const std::string& eventName);
void sendRequestTelemetryEnd(PortavoCallData& call, const std::string& eventName, int32_t resultCode,
                             const std::string& message);

} // namespace vyx::apps
