#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "account/pcsign/HardwareInfo.h"

namespace vyx {
class IClock;
namespace services::settings {
class ConfigSystem;
}
} // namespace vyx

namespace vyx::pcsign {

enum class PcSignError : int32_t {
    None = 0,
    InvalidNumber = 1,    // a hardware number that could not be read ("invalid stoul(l) argument")
    NumberOutOfRange = 2, // "stoull argument out of range"
    NoClock = 3,          // no trusted clock in this process
};

enum class KeyVersion : int32_t { V1 = 1, V2 = 2 };

// What one signature is built from. The program's signature uses the machine's own sources; tests
// give fixed ones.
struct PcSignInputs {
    const IHardwareSource* hardware = nullptr;
    const IClock* clock = nullptr;
    const services::settings::ConfigSystem* config = nullptr;
    // Picks the key; empty: an even draw seeded from the system's random source.
    std::function<KeyVersion()> chooseKey;
};

// The signed device description "<base64url(json)>.<base64url(hmac)>", built afresh from the
// inputs. Never throws; on error `out` is left empty.
[[nodiscard]] PcSignError buildPcSign(const PcSignInputs& inputs, std::string& out);

// The device signature of this machine, at the trusted clock's time, signed with the configured
// key. "" when it cannot be built (see buildPcSign); never throws.
std::string computePcSign();
// The same, with the reason it could not be built.
[[nodiscard]] PcSignError computePcSign(std::string& out);

// "mid": FNV-1a of the identifying fields and the "mac" text, in unsigned decimal.
std::string machineIdOf(const HardwareInfo& info, const std::string& mac);
// The device id of the first video controller's PNPDeviceID ("...DEV_1B80..." gives 0x1B80); 0 when
// there is none. A text without hexadecimal digits after "DEV_" is an error (false).
[[nodiscard]] bool gpuDeviceId(const HardwareInfo& info, uint16_t& out);

// The JSON object that is signed, compact and with sorted members.
std::string pcSignPayload(const HardwareInfo& info, const std::string& mac, int64_t seconds,
                          KeyVersion version);

const char* pcSignErrorText(PcSignError error);

} // namespace vyx::pcsign
