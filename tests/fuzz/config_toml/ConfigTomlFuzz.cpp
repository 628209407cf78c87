// Fuzz target for the settings layers in TOML: the nesting estimate, the layer reader (which
// parses, flattens and compares with the key/value maps' own reader), the store's typed readers of
// every value the layer set, and the key/value maps' reader alone.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/kvps/KVPs.h"
#include "foundation/telemetry/ITelemetry.h"
#include "shell/config/ConfigFiles.h"
#include "shell/config/ConfigSystem.h"

namespace {

// Installed so the readers' comparison report is built for every layer; events are dropped.
class DroppingTelemetry : public vyx::foundation::ITelemetry {
public:
    void setCorrelationId(const std::string&) override {}
    void setSessionId(const std::string&) override {}
    void setUserId(const std::string&) override {}
    void setSubscriptionLevel(const std::string&, const std::string&) override {}
    void setContextAttribute16(const std::string&) override {}
    void setMachineHash(const std::string&) override {}
    void setOsVersion(const std::string&) override {}
    void setLocale(const std::string&) override {}
    void setCountry(const std::string&) override {}
    void send(const vyx::foundation::TelemetryEvent&) override {}
    void sendCheckpoint(const vyx::foundation::TelemetryEvent&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    static DroppingTelemetry telemetry;
    vyx::foundation::gTelemetry = &telemetry;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)vyx::services::settings::tomlNestingDepth(text);
    vyx::services::settings::ConfigSystem store;
    std::istringstream layer(text);
    vyx::services::settings::loadStream(store, layer, "fuzz.cfg");
    for (const auto& entry : store.scopeValues(vyx::services::settings::ConfigScope::Application)) {
        const std::string& key = entry.first;
        (void)store.getBool(key, false);
        (void)store.getInt(key, 0);
        (void)store.getUInt(key, 0);
        (void)store.getUInt16(key, 0);
        (void)store.getInt64(key, 0);
        (void)store.getUInt64(key, 0);
    }
    vyx::KVPs values;
    std::istringstream stream(text);
    (void)vyx::KVPs::loadFromStream(stream, values);
    return 0;
}
