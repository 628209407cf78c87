#include "foundation/diagnostics/Diagnostics.h"

#include "foundation/logging/Log.h"
#include "foundation/telemetry/ITelemetry.h"

namespace vyx::foundation {

void LogAssumptionFailure(const std::string& condition, const std::string& message) {
    VYX_LOG_ERROR("Assumption failed: cond[{}] msg[{}]", condition, message);
    ITelemetry* telemetry = gTelemetry;
    if (telemetry != nullptr) {
        TelemetryEvent event("erro.diag.chck");
        event.attributes.set("c", condition);
        event.attributes.set("msg", message);
        telemetry->send(event);
    }
}

namespace detail {

// The casts cut each step back to 8 bits, since the shifts are done in int. From key 1: 1 ^ 8 is
// 9, 9 >> 5 adds nothing, and 9 + 0x5b gives 0x64.
uint8_t nextObfuscationKey(uint8_t key) {
    key = static_cast<uint8_t>(key ^ (key << 3));
    key = static_cast<uint8_t>(key ^ (key >> 5));
    return static_cast<uint8_t>(key + 0x5b);
}

uint16_t nextObfuscationKey(uint16_t key) {
    key = static_cast<uint16_t>(key ^ (key << 7));
    key = static_cast<uint16_t>(key ^ (key >> 9));
    key = static_cast<uint16_t>(key ^ (key << 8));
    return static_cast<uint16_t>(key + 0x9e37);
}

} // namespace detail

namespace {

template <typename String, typename Unit>
String deobfuscateText(const String& text, const String& marker) {
    constexpr size_t kFrame = 2 * kObfuscationHeaderLength;
    if (text.size() < kFrame) {
        return text;
    }
    // A text of 30 units gives the 6 units from index 12; exactly 24 gives an empty payload.
    String payload = text.substr(kObfuscationHeaderLength, text.size() - kFrame);
    if (text.compare(0, kObfuscationHeaderLength, marker) == 0) {
        return payload;
    }
    Unit key = static_cast<Unit>(text[0]);
    for (auto& c : payload) {
        const Unit unit = static_cast<Unit>(c);
        // A zero unit stays zero, but the key still advances below, so later units keep the key
        // that belongs to their position.
        if (unit != 0) {
            c = static_cast<typename String::value_type>(unit ^ key);
        }
        key = detail::nextObfuscationKey(key);
    }
    return payload;
}

} // namespace

std::string deobfuscate(const std::string& text) {
    return deobfuscateText<std::string, uint8_t>(text, kPlainObfuscationMarker);
}

std::u16string deobfuscate(const std::u16string& text) {
    const std::string narrow = kPlainObfuscationMarker;
    return deobfuscateText<std::u16string, uint16_t>(text, std::u16string(narrow.begin(), narrow.end()));
}

} // namespace vyx::foundation
