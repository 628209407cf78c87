/*
 * Turns the raw rows of an IHardwareSource into one HardwareInfo snapshot, converting units,
 * naming disk types and trimming dates on the way. collectHardwareInfo asks the source for one
 * group of facts after another and stops at the first disk size or free-space text that readUInt64
 * rejects. The helpers keep no state, so the snapshot depends only on what the source returns.
 */
#include "account/pcsign/HardwareInfo.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "foundation/system/SystemUtils.h"

namespace vyx::pcsign {

namespace {

// Reads a decimal text the way std::stoull does, reporting instead of throwing.
HardwareError readUInt64(const std::string& text, uint64_t& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would be taken for this one's.
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    // Nothing was consumed, as with "" or "abc". Trailing text is accepted, so "12 bytes" reads as
    // 12.
    if (end == begin) {
        return HardwareError::InvalidNumber;
    }
    if (errno == ERANGE) {
        return HardwareError::NumberOutOfRange;
    }
    out = value;
    return HardwareError::None;
}

// Bytes to MiB in single precision, as the snapshot has always stored them.
double toMiB(uint64_t bytes) {
    // A float holds 24 significant bits, so large disks are rounded: 1000204886016 bytes are
    // 953869.7109375 MiB but come out as 953869.6875.
    const float value = static_cast<float>(bytes) * 9.5367431640625e-07f; // 2^-20
    return static_cast<double>(value);
}

std::string mediaTypeName(int32_t mediaType, int32_t spindleSpeed) {
    // A type 4 disk that also reports a spindle speed contradicts itself, so it is not called an
    // SSD.
    if (mediaType == 4 && spindleSpeed != 0) {
        return "Unspecified";
    }
    switch (mediaType) {
    case 3:
        return "HDD";
    case 4:
        return "SSD";
    case 5:
        return "SCM";
    default:
        return "Unspecified";
    }
}

} // namespace

const char* hardwareErrorText(HardwareError error) {
    switch (error) {
    case HardwareError::None:
        return "";
    case HardwareError::InvalidNumber:
        return "invalid stoull argument";
    case HardwareError::NumberOutOfRange:
        return "stoull argument out of range";
    }
    return "";
}

HardwareError collectHardwareInfo(const IHardwareSource& source, HardwareInfo& out) {
    // The disk and monitor lists are appended to below, so a reused `out` has to start empty.
    out = HardwareInfo{};
    out.processors = source.queryProcessors();
    out.videoControllers = source.queryVideoControllers();
    // With several rows the last one wins, here and in the loops for the computer, BIOS and base
    // board. With no row the fields stay empty.
    for (const OperatingSystemRow& row : source.queryOperatingSystem()) {
        out.osBuildNumber = row.buildNumber;
        out.osName = row.name;
        out.osArchitecture = row.architecture;
        out.osVersion = row.version;
        out.osInstallDate = row.installDate;
        out.osSerialNumber = row.serialNumber;
    }
    for (const PhysicalDiskRow& row : source.queryPhysicalDisks()) {
        PhysicalDiskInfo disk;
        disk.friendlyName = row.friendlyName;
        uint64_t size = 0;
        if (HardwareError error = readUInt64(row.sizeText, size); error != HardwareError::None) {
            return error;
        }
        disk.sizeMiB = toMiB(size);
        disk.mediaType = mediaTypeName(row.mediaType, row.spindleSpeed);
        uint64_t freeBytes = 0;
        // Free space is summed over the disk's mounted volumes, so a disk with none mounted has 0.
        // One unreadable text fails the whole snapshot.
        for (const std::string& text : row.freeBytesTexts) {
            uint64_t value = 0;
            if (HardwareError error = readUInt64(text, value); error != HardwareError::None) {
                return error;
            }
            freeBytes += value;
        }
        disk.freeMiB = toMiB(freeBytes);
        out.physicalDisks.push_back(std::move(disk));
    }

    SystemInfo system;
    // The shift drops the remainder: 16777215 bytes give 15 MiB.
    system.totalPhysicalMemoryMiB = source.totalPhysicalMemoryBytes() >> 20;
    system.machineHash = source.machineHash();
    for (const ComputerSystemRow& row : source.queryComputerSystem()) {
        system.manufacturer = row.manufacturer;
        system.model = row.model;
        system.computerName = row.name;
        system.systemType = row.systemType;
    }
    for (const BiosRow& row : source.queryBios()) {
        system.biosManufacturer = row.manufacturer;
        system.biosVersion = row.version;
        // Keeps the day only: "20230415000000.000000+000" becomes "20230415". Position 0 is valid
        // even in an empty text, so a missing date stays empty.
        system.biosReleaseDate = row.releaseDate.substr(0, 8);
        system.biosSerialNumber = row.serialNumber;
    }
    for (const BaseBoardRow& row : source.queryBaseBoard()) {
        system.baseBoardProduct = row.product;
        system.baseBoardVersion = row.version;
        system.baseBoardSerialNumber = row.serialNumber;
        system.baseBoardManufacturer = row.manufacturer;
    }
    system.diskSerialNumbers = source.queryDiskSerialNumbers();
    out.system = std::move(system);

    out.virtualScreenWidth = source.virtualScreenWidth();
    out.virtualScreenHeight = source.virtualScreenHeight();
    for (const MonitorRow& row : source.queryMonitors()) {
        MonitorInfo monitor;
        monitor.name = foundation::utf16ToUtf8(row.friendlyName);
        // Without a mode the pixel sizes and the rate stay 0. The rate is a whole-number quotient:
        // 59940 over 1000 gives 59.
        if (row.hasMode) {
            monitor.horizontalPixels = row.horizontalPixels;
            monitor.verticalPixels = row.verticalPixels;
            // A mode without a denominator has no rate rather than a division by zero.
            monitor.refreshRate =
                row.refreshDenominator != 0 ? row.refreshNumerator / row.refreshDenominator : 0;
        }
        // The sum of squares in 32 bits, wrapping rather than overflowing a signed value.
        const uint32_t h = static_cast<uint32_t>(row.maxHorizontalImageSizeCm);
        const uint32_t v = static_cast<uint32_t>(row.maxVerticalImageSizeCm);
        const int32_t squares = static_cast<int32_t>(h * h + v * v);
        // Centimetres to inches: a 60 by 34 cm image gives 4756, whose root 68.96 is 27.15 inches.
        // A size of 0, or a sum that wrapped to a negative value, gives 0.
        monitor.diagonalInches = squares > 0 ? std::sqrt(static_cast<double>(squares)) / 2.54 : 0.0;
        out.monitors.push_back(std::move(monitor));
    }
    out.captureDevices = source.queryCaptureDevices();
    return HardwareError::None;
}

} // namespace vyx::pcsign
