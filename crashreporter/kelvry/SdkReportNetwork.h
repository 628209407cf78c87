#pragma once

// The uploaders' network seam bound to the SDK: the connection manager (Halden) and its HTTP
// client (Tallis). The program plugs this in; tests of the uploaders alone use a stand-in.

#include <cstdint>
#include <memory>

#include "crashreporter/kelvry/ReportNetwork.h"

namespace Vey::Kelvry {

class SdkReportNetwork final : public IReportNetwork {
public:
    bool isOpen() override;
    [[nodiscard]] int32_t startup(const char* parameters) override;
    void shutdown() override;
    void tick() override;
    void macAddress(char* buffer, int32_t size) override;
    std::unique_ptr<IReportHttpClient> createClient(int32_t bufferSize) override;
};

} // namespace Vey::Kelvry
