#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyx::pcsign {

struct SystemInfo {
    std::string manufacturer;
    std::string model;
    std::string baseBoardProduct;
    std::string baseBoardVersion;
    std::string baseBoardSerialNumber;
    std::string baseBoardManufacturer;
    std::string computerName;
    std::string biosManufacturer;
    std::string biosVersion;
    std::string biosReleaseDate; // yyyymmdd
    std::string biosSerialNumber;
    std::string systemType;
    uint64_t totalPhysicalMemoryMiB = 0;
    std::string machineHash;
    std::vector<std::string> diskSerialNumbers;
};

struct ProcessorInfo {
    std::string name;
    int32_t numberOfCores = 0;
    int32_t maxClockSpeed = 0; // MHz
};

struct VideoControllerInfo {
    std::string name;
    std::string installedDisplayDrivers;
    std::string driverVersion;
    uint32_t adapterRam = 0; // bytes
    std::string pnpDeviceId;
};

struct PhysicalDiskInfo {
    std::string friendlyName;
    std::string mediaType; // "HDD", "SSD", "SCM" or "Unspecified"
    double sizeMiB = 0;
    double freeMiB = 0;
};

struct CaptureDeviceInfo {
    std::string friendlyName;
    std::string kind; // "camera" or "microphone"
};

struct MonitorInfo {
    std::string name;
    int32_t horizontalPixels = 0;
    int32_t verticalPixels = 0;
    int32_t refreshRate = 0;
    double diagonalInches = 0;
};

// A snapshot of the machine's identifying and descriptive facts.
struct HardwareInfo {
    std::string osArchitecture;
    std::string osBuildNumber;
    std::string osName;
    std::string osVersion;
    std::string osInstallDate;
    std::string osSerialNumber;
    SystemInfo system;
    std::vector<ProcessorInfo> processors;
    std::vector<VideoControllerInfo> videoControllers;
    std::vector<PhysicalDiskInfo> physicalDisks;
    std::vector<CaptureDeviceInfo> captureDevices;
    int32_t virtualScreenWidth = 0;
    int32_t virtualScreenHeight = 0;
    std::vector<MonitorInfo> monitors;
};

// Raw rows of the hardware facts as the system reports them, before the snapshot's rules are
// applied. Texts are UTF-8 as read; numbers that cannot be read are 0.
struct OperatingSystemRow {
    std::string architecture, buildNumber, name, version, installDate, serialNumber;
};
struct ComputerSystemRow {
    std::string manufacturer, model, name, systemType;
};
struct BiosRow {
    std::string manufacturer, version, releaseDate, serialNumber; // releaseDate: yyyymmddHHMMSS...
};
struct BaseBoardRow {
    std::string product, version, serialNumber, manufacturer;
};
struct PhysicalDiskRow {
    std::string friendlyName;
    std::string sizeText;  // bytes, decimal
    int32_t mediaType = 0; // 3 HDD, 4 SSD, 5 SCM, other unspecified
    int32_t spindleSpeed = 0;
    std::vector<std::string> freeBytesTexts; // free bytes of each mounted volume of the disk, decimal
};
struct MonitorRow {
    std::u16string friendlyName; // UTF-16 code units as reported
    bool hasMode = false;
    int32_t horizontalPixels = 0;
    int32_t verticalPixels = 0;
    int32_t refreshNumerator = 0;
    int32_t refreshDenominator = 0;
    int32_t maxHorizontalImageSizeCm = 0;
    int32_t maxVerticalImageSizeCm = 0;
};

// Where the hardware facts come from: the Linux implementation reads /sys, /proc, /etc and the
// processor; tests hand in a fixed fake. Every reader returns no rows when its source is missing.
class IHardwareSource {
public:
    virtual ~IHardwareSource() = default;
    virtual std::vector<ProcessorInfo> queryProcessors() const = 0;
    virtual std::vector<VideoControllerInfo> queryVideoControllers() const = 0;
    virtual std::vector<OperatingSystemRow> queryOperatingSystem() const = 0;
    virtual std::vector<PhysicalDiskRow> queryPhysicalDisks() const = 0;
    virtual uint64_t totalPhysicalMemoryBytes() const = 0;
    virtual std::string machineHash() const = 0;
    virtual std::vector<ComputerSystemRow> queryComputerSystem() const = 0;
    virtual std::vector<BiosRow> queryBios() const = 0;
    virtual std::vector<BaseBoardRow> queryBaseBoard() const = 0;
    virtual std::vector<std::string> queryDiskSerialNumbers() const = 0;
    virtual int32_t virtualScreenWidth() const = 0;
    virtual int32_t virtualScreenHeight() const = 0;
    virtual std::vector<MonitorRow> queryMonitors() const = 0;
    virtual std::vector<CaptureDeviceInfo> queryCaptureDevices() const = 0; // cameras, then microphones
    // First network adapter's address as "0a-1b-2c-3d-4e-5f"; "" when none.
    virtual std::string macAddress() const = 0;
};

// The machine's own source (Linux: DMI, procfs, sysfs, /etc).
std::unique_ptr<IHardwareSource> createSystemHardwareSource();

enum class HardwareError : int32_t {
    None = 0,
    InvalidNumber = 1, // a size text that does not start with a number
    NumberOutOfRange = 2,
};

// Fills `out` from the source. On error `out` is left unfinished and must not be used.
[[nodiscard]] HardwareError collectHardwareInfo(const IHardwareSource& source, HardwareInfo& out);

// The error's text as the standard library names it ("invalid stoull argument", ...).
const char* hardwareErrorText(HardwareError error);

} // namespace vyx::pcsign
