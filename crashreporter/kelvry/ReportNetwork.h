#pragma once

// What the uploaders need of the networking SDK's HTTP client and connection manager. The program
// plugs in the SDK's binding; tests plug in a stand-in.

#include <cstdint>
#include <memory>

namespace Vey::Kelvry {

// State of an HTTP request as the client reports it.
enum class HttpDone : int32_t { kFailed = -1, kPending = 0, kComplete = 1 };

// One HTTP client, driven by its owner's update calls.
class IReportHttpClient {
public:
    virtual ~IReportHttpClient() = default;
    virtual void setTimeout(int32_t milliseconds) = 0;
    virtual void setDebugLevel(int32_t level) = 0;
    // Extra header lines, each ended by "\r\n".
    virtual void appendHeaders(const char* headers) = 0;
    // Starts a POST of `length` body bytes; `data` (may be null) holds the first of them. Returns
    // the bytes of `data` taken, or a negative code.
    [[nodiscard]] virtual int32_t post(const char* url, const char* data, int32_t length) = 0;
    // More body bytes: the count taken (possibly 0), or a negative code.
    [[nodiscard]] virtual int32_t send(const char* data, int32_t length) = 0;
    // Response body bytes (dropped by the uploaders): the count read, 0 when none, negative at end.
    virtual int32_t receive(char* buffer, int32_t minimum, int32_t maximum) = 0;
    virtual void update() = 0;
    virtual HttpDone done() const = 0;
    // The response status code, -1 before a status line.
    virtual int32_t statusCode() const = 0;
    // The start of the response body, terminated, cut to the size.
    virtual void body(char* buffer, int32_t size) const = 0;
};

// The connection manager and the client factory.
class IReportNetwork {
public:
    virtual ~IReportNetwork() = default;
    virtual bool isOpen() = 0;
    // 0 when started.
    [[nodiscard]] virtual int32_t startup(const char* parameters) = 0;
    virtual void shutdown() = 0;
    virtual void tick() = 0;
    // The MAC address text of the connection manager (one leading character, then hex digits).
    virtual void macAddress(char* buffer, int32_t size) = 0;
    // Null when no client can be made.
    virtual std::unique_ptr<IReportHttpClient> createClient(int32_t bufferSize) = 0;
};

// Where reports and events go, per environment (mMode 0, 1, any other value for reports; mMode 0
// or 1, and any other value for events). Supplied by the program from its settings.
struct ReportServiceAddresses {
    const char* reportBase[3] = {nullptr, nullptr, nullptr};
    const char* telemetry[2] = {nullptr, nullptr};
};

} // namespace Vey::Kelvry
