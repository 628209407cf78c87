/*
 * Builds a signed text that describes this machine. buildPcSign collects the hardware snapshot,
 * checks the graphics device id, reads the time and picks a key version, then encodes the JSON
 * payload and appends an HMAC of that encoded text. The computePcSign overloads supply the
 * machine's own source, the trusted clock and the configuration. Failures come back as PcSignError
 * values with an empty output.
 */
#include "account/pcsign/PcSign.h"

#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "foundation/clock/IClock.h"
#include "foundation/clock/TimeUtils.h"
#include "foundation/clock/TrustedClock.h"
#include "foundation/crypto/Crypto.h"
#include "foundation/strings/StringUtils.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::pcsign {

namespace {

// The clock gives whole seconds, so the milliseconds are a literal 000.
constexpr const char* kTimestampFormat = "%Y-%m-%d %H:%M:%S:000";
constexpr const char* kSecretV1 = "pcSign.secretV1";
constexpr const char* kSecretV2 = "pcSign.secretV2";
// Neither the URL-safe alphabet nor the missing padding can produce a ".", which leaves it free to
// separate the two parts.
constexpr int kBase64UrlNoPad = foundation::Base64UrlSafe | foundation::Base64NoPadding;

KeyVersion drawKeyVersion() {
    std::random_device device;
    std::mt19937 generator(device());
    return std::generate_canonical<double, 53>(generator) < 0.5 ? KeyVersion::V1 : KeyVersion::V2;
}

PcSignError fromHardwareError(HardwareError error) {
    switch (error) {
    case HardwareError::None:
        return PcSignError::None;
    case HardwareError::InvalidNumber:
        return PcSignError::InvalidNumber;
    case HardwareError::NumberOutOfRange:
        return PcSignError::NumberOutOfRange;
    }
    // A value outside the enum still counts as a failure and is not mistaken for None.
    return PcSignError::InvalidNumber;
}

} // namespace

const char* pcSignErrorText(PcSignError error) {
    switch (error) {
    case PcSignError::None:
        return "";
    // buildPcSign also returns this value for a missing hardware source and for a caught
    // exception, so the text does not always name the cause.
    case PcSignError::InvalidNumber:
        return "invalid stoul argument";
    case PcSignError::NumberOutOfRange:
        return "stoull argument out of range";
    case PcSignError::NoClock:
        return "no trusted clock";
    }
    return "";
}

std::string machineIdOf(const HardwareInfo& info, const std::string& mac) {
    // The fields are joined without separators. Changing their order, or the form of any one of
    // them, gives the same machine a different id.
    const std::string text = info.system.baseBoardManufacturer + info.system.baseBoardSerialNumber +
                             info.system.biosManufacturer + info.system.biosSerialNumber +
                             info.osInstallDate + info.osSerialNumber + mac;
    return std::to_string(foundation::fnv1aHash(text));
}

bool gpuDeviceId(const HardwareInfo& info, uint16_t& out) {
    out = 0;
    if (info.videoControllers.empty()) {
        return true;
    }
    const std::string& id = info.videoControllers.front().pnpDeviceId;
    const size_t at = id.find("DEV_");
    if (at == std::string::npos) {
        return true;
    }
    const size_t p = at + 4;
    // Five characters must follow "DEV_", although only four are read.
    if (!(p + 4 < id.size())) {
        return true;
    }
    const std::string digits = id.substr(p, 4);
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
    if (end == digits.c_str()) {
        return false;
    }
    out = static_cast<uint16_t>(value & 0xFFFFu);
    return true;
}

std::string pcSignPayload(const HardwareInfo& info, const std::string& mac, int64_t seconds,
                          KeyVersion version) {
    uint16_t gid = 0;
    (void)gpuDeviceId(info, gid); // callers check the id before
    nlohmann::json object = nlohmann::json::object();
    object["mid"] = machineIdOf(info, mac);
    object["bsn"] = info.system.biosSerialNumber;
    object["msn"] = info.system.baseBoardSerialNumber;
    // Only the first disk's serial number is signed.
    object["hsn"] =
        info.system.diskSerialNumbers.empty() ? std::string() : info.system.diskSerialNumbers.front();
    object["gid"] = gid;
    object["mac"] = mac;
    object["ts"] = foundation::toIso8601Utc(seconds, false, kTimestampFormat);
    object["av"] = "v1";
    object["sv"] = version == KeyVersion::V1 ? "v1" : "v2";
    // Texts read from the system may not be valid UTF-8: replace rather than throw.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PcSignError buildPcSign(const PcSignInputs& inputs, std::string& out) {
    out.clear();
    if (inputs.hardware == nullptr || inputs.clock == nullptr) {
        // When both are missing, the clock is the one reported.
        return inputs.clock == nullptr ? PcSignError::NoClock : PcSignError::InvalidNumber;
    }
    try {
        HardwareInfo info;
        if (HardwareError error = collectHardwareInfo(*inputs.hardware, info); error != HardwareError::None) {
            return fromHardwareError(error);
        }
        uint16_t gid = 0;
        // Checked here because pcSignPayload ignores this result and would sign a 0 instead.
        if (!gpuDeviceId(info, gid)) {
            return PcSignError::InvalidNumber;
        }
        // "0a-1b-2c-3d-4e-5f" becomes "$0a1b2c3d4e5f", and no adapter gives "$" alone. The same
        // text goes into both "mac" and the machine id.
        const std::string mac = "$" + foundation::replaceAll(inputs.hardware->macAddress(), "-", "");
        const int64_t seconds = inputs.clock->nowSeconds();
        // Drawn once and used for both the key and "sv", so the payload names the key that signs
        // it.
        const KeyVersion version = inputs.chooseKey ? inputs.chooseKey() : drawKeyVersion();
        const std::string key =
            inputs.config != nullptr
                ? inputs.config->get(version == KeyVersion::V1 ? kSecretV1 : kSecretV2, "")
                : std::string();
        const std::string encoded =
            foundation::base64Encode(pcSignPayload(info, mac, seconds, version), kBase64UrlNoPad);
        // The HMAC covers the base64url text, not the JSON, so a verifier can check the first part
        // as received before decoding it.
        std::string digest = foundation::hmacSha256(encoded, key);
        if (digest.size() > 32) {
            digest.resize(32);
        }
        // 32 digest bytes encode to 43 characters. `out` is set only here, after every step that
        // can fail.
        out = encoded + "." + foundation::base64Encode(digest, kBase64UrlNoPad);
        return PcSignError::None;
    } catch (const std::exception&) {
        // Allocation failures and the like: no signature rather than an exception in a tick.
        out.clear();
        return PcSignError::InvalidNumber;
    }
}

PcSignError computePcSign(std::string& out) {
    // PcSignInputs holds a plain pointer, so this owner must live until buildPcSign returns.
    const auto hardware = createSystemHardwareSource();
    PcSignInputs inputs;
    inputs.hardware = hardware.get();
    inputs.clock = gTrustedClock;
    inputs.config = services::settings::gConfigSystem;
    // chooseKey is left empty, so each call draws its key anew and two calls in the same second
    // can differ.
    return buildPcSign(inputs, out);
}

std::string computePcSign() {
    std::string out;
    (void)computePcSign(out);
    return out;
}

} // namespace vyx::pcsign
