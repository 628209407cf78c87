#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vyx::machineid {

// The identifiers the machine hash is built from, as the system gives them. An item the system
// does not give stays empty (nullopt) and the hash uses its default text.
struct MachineIdentifiers {
    // Items 1 to 7 of the identifier text; 7 is used by kind 4 only.
    std::array<std::optional<std::string>, 7> items;
    std::optional<std::string> computerName;
    std::optional<uint32_t> systemVolumeSerial;
    std::optional<std::string> primaryDisplayAdapter;

    // Processor identification.
    std::string cpuVendor;               // twelve characters, or empty
    uint32_t cpuSignature = 0;           // leaf 1, accumulator
    uint32_t cpuFeaturesC = 0;           // leaf 1, count register
    uint32_t cpuFeaturesD = 0;           // leaf 1, data register
    std::optional<std::string> cpuBrand; // 48 characters when the processor reports one
};

// Where the identifiers come from; the Linux implementation reads DMI, the host name, the root
// file system and the processor. Tests hand in a fixed fake.
class IMachineIdentitySource {
public:
    virtual ~IMachineIdentitySource() = default;
    virtual MachineIdentifiers read(int kind) const = 0;
};

std::unique_ptr<IMachineIdentitySource> createSystemIdentitySource();

} // namespace vyx::machineid
