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

} // namespace vyx::apps
