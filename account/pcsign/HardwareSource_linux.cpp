/*
 * Reads the machine's hardware facts from sysfs, procfs, /etc and a few system calls, and shapes
 * them into the rows that collectHardwareInfo consumes. The free helpers read and parse single
 * files, and LinuxHardwareSource combines them into one method per group of facts. Nothing is
 * cached: each query reads its sources again, and the queries can be called in any order. A value
 * that cannot be read becomes an empty text, a 0 or a skipped row, not an error.
 */
#include "account/pcsign/HardwareInfo.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "account/machineid/MachineHash.h"
#include "account/machineid/SystemFiles.h"
#include "account/pcsign/Edid.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/system/SystemUtils.h"

namespace vyx::pcsign {

namespace {

using machineid::listFolder;
using machineid::readSystemFile;
using machineid::readSystemValue;

// Names are appended directly, so the trailing slash is needed.
constexpr const char* kDmi = "/sys/class/dmi/id/";

std::string dmi(const char* name) {
    return readSystemValue(std::string(kDmi) + name).value_or("");
}

// "key: value" lines of /proc/cpuinfo, one map per processor.
std::vector<std::map<std::string, std::string>> cpuInfoBlocks() {
    // Starts with one open block that lines are added to. A blank line opens the next block only
    // if the current one has content, so repeated blank lines make no empty processors.
    std::vector<std::map<std::string, std::string>> blocks(1);
    const std::string text = readSystemFile("/proc/cpuinfo", 1 << 20).value_or("");
    for (const std::string& line : foundation::split(text, '\n')) {
        if (foundation::trim(line).empty()) {
            if (!blocks.back().empty()) {
                blocks.emplace_back();
            }
            continue;
        }
        // Only the first colon separates key from value, so a value may contain colons itself.
        // Lines without one are ignored.
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            blocks.back()[foundation::trim(line.substr(0, colon))] = foundation::trim(line.substr(colon + 1));
        }
    }
    // The blank line that ends the last processor leaves an empty block behind. An unreadable file
    // leaves only the initial one, so the result is then empty.
    if (blocks.back().empty()) {
        blocks.pop_back();
    }
    return blocks;
}

// Reading stops at the first character that is not part of the number: "2400.000" gives 2400, and
// a text without a number gives 0.
int32_t toInt(const std::string& text) {
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Base 16 accepts the "0x" prefix that sysfs writes: "0x10de" gives 0x10DE. A text without digits
// gives 0.
uint32_t hexValue(const std::string& text) {
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// Whole disks of /sys/block; partitions, loop, RAM and optical devices are left out.
std::vector<std::string> blockDisks() {
    std::vector<std::string> disks;
    for (const std::string& name : listFolder("/sys/block")) {
        static const char* const kSkipped[] = {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"};
        bool skipped = false;
        for (const char* prefix : kSkipped) {
            // rfind from position 0 tests for a prefix only, so "dm-0" is skipped while "sda" and
            // "nvme0n1" stay.
            skipped = skipped || name.rfind(prefix, 0) == 0;
        }
        if (!skipped) {
            disks.push_back(name);
        }
    }
    // The folder's order is kept. It matters to the device signature, which uses the serial number
    // of the first disk in this list.
    return disks;
}

// Tries the plain serial attribute first, then the SCSI page. The result is empty when neither can
// be read.
std::string diskSerial(const std::string& disk) {
    const std::string device = "/sys/block/" + disk + "/device/";
    if (auto serial = readSystemValue(device + "serial")) {
        return foundation::trim(*serial);
    }
    // SCSI unit serial number page: four header bytes, then the serial.
    if (auto page = readSystemFile(device + "vpd_pg80", 512); page && page->size() > 4) {
        return foundation::trim(page->substr(4));
    }
    return std::string();
}

// Holds no fields, so an instance is cheap to create and has nothing to refresh.
class LinuxHardwareSource final : public IHardwareSource {
public:
    std::vector<ProcessorInfo> queryProcessors() const override {
        std::vector<ProcessorInfo> result;
        // /proc/cpuinfo has a block per logical processor, but one row per physical package is
        // wanted. Sixteen blocks with "physical id" 0 give one row, filled from the first of them.
        std::set<std::string> packages;
        int32_t maxMhz = 0;
        if (auto khz = readSystemValue("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")) {
            // The attribute is in kHz: 4800000 gives 4800 MHz. The first processor's limit is used
            // for every package.
            maxMhz = toInt(*khz) / 1000;
        }
        for (const auto& block : cpuInfoBlocks()) {
            const auto id = block.find("physical id");
            // Some systems have no "physical id" line. Their blocks all count as package "0" and
            // give a single row.
            const std::string package = id != block.end() ? id->second : "0";
            if (!packages.insert(package).second) {
                continue;
            }
            ProcessorInfo info;
            if (auto name = block.find("model name"); name != block.end()) {
                info.name = name->second;
            }
            if (auto cores = block.find("cpu cores"); cores != block.end()) {
                info.numberOfCores = toInt(cores->second);
            }
            info.maxClockSpeed = maxMhz;
            // Without a cpufreq limit the clock speed listed in the block is used, which is the
            // current speed rather than the maximum.
            if (info.maxClockSpeed == 0) {
                if (auto mhz = block.find("cpu MHz"); mhz != block.end()) {
                    info.maxClockSpeed = toInt(mhz->second);
                }
            }
            result.push_back(std::move(info));
        }
        return result;
    }

    std::vector<VideoControllerInfo> queryVideoControllers() const override {
        std::vector<VideoControllerInfo> result;
        for (const std::string& card : listFolder("/sys/class/drm")) {
            // Keeps the adapters, such as "card0". Entries with a dash, such as "card0-HDMI-A-1",
            // are connectors and belong to queryMonitors.
            if (card.rfind("card", 0) != 0 || card.find('-') != std::string::npos) {
                continue;
            }
            const std::string device = "/sys/class/drm/" + card + "/device/";
            const auto vendor = readSystemValue(device + "vendor");
            const auto model = readSystemValue(device + "device");
            if (!vendor || !model) {
                continue;
            }
            VideoControllerInfo info;
            char link[512] = {};
            // readlink writes no terminator, so the text is built from the returned length. A
            // failed call gives an empty path.
            const ssize_t length = ::readlink((device + "driver").c_str(), link, sizeof(link) - 1);
            const std::string driverPath = length > 0 ? std::string(link, static_cast<size_t>(length)) : "";
            // The last path component is the driver's name: "../../bus/pci/drivers/i915" gives
            // "i915". For an empty path find_last_of returns npos, and npos + 1 wraps to 0, so
            // substr stays valid.
            const std::string driver = driverPath.substr(driverPath.find_last_of('/') + 1);
            // Without a driver the ids stand in as the name, for example "0x10de:0x1b80".
            info.name = driver.empty() ? *vendor + ":" + *model : driver;
            info.installedDisplayDrivers = driver;
            info.driverVersion =
                driver.empty() ? "" : readSystemValue("/sys/module/" + driver + "/version").value_or("");
            // Uses the Windows PNPDeviceID layout, which gpuDeviceId searches for "DEV_". The "&"
            // after the four digits must stay, because that reader requires a further character
            // behind them. Missing subsystem ids are written as 0000.
            info.pnpDeviceId = fmt::format(
                "PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}", hexValue(*vendor), hexValue(*model),
                hexValue(readSystemValue(device + "subsystem_device").value_or("0")),
                hexValue(readSystemValue(device + "subsystem_vendor").value_or("0")));
            result.push_back(std::move(info));
        }
        return result;
    }

    std::vector<OperatingSystemRow> queryOperatingSystem() const override {
        OperatingSystemRow row;
        std::map<std::string, std::string> release;
        for (const std::string& line :
             foundation::split(readSystemFile("/etc/os-release").value_or(""), '\n')) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) {
                std::string value = line.substr(eq + 1);
                // Quotes are removed only as a pair. The length check keeps a lone quote, which is
                // both first and last, from making size() - 2 wrap.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                release[line.substr(0, eq)] = value;
            }
        }
        // operator[] adds an empty text for a missing key, so an absent name or version reads as
        // "".
        row.name = release["PRETTY_NAME"];
        row.version = release["VERSION_ID"];
        struct utsname names {};
        if (::uname(&names) == 0) {
            row.buildNumber = names.release;
            const std::string machine = names.machine;
            // "x86_64" and "aarch64" contain "64"; "i686" and "armv7l" do not.
            row.architecture = machine.find("64") != std::string::npos ? "64-bit" : "32-bit";
        }
        // The installation's id is written once, when the system is installed.
        struct stat info {};
        // The file's modification time stands for the install date, in UTC and in the WMI text
        // form, for example "20240131120000.000000+000". machineIdOf hashes this text, so its
        // format and the file's time both affect the machine id.
        if (::stat("/etc/machine-id", &info) == 0) {
            std::tm utc{};
            const time_t when = info.st_mtime;
            if (::gmtime_r(&when, &utc) != nullptr) {
                char text[32];
                std::strftime(text, sizeof(text), "%Y%m%d%H%M%S.000000+000", &utc);
                row.installDate = text;
            }
        }
        row.serialNumber = readSystemValue("/etc/machine-id").value_or("");
        return {row};
    }

    std::vector<PhysicalDiskRow> queryPhysicalDisks() const override {
        std::vector<PhysicalDiskRow> result;
        const std::string mounts = readSystemFile("/proc/mounts", 1 << 20).value_or("");
        for (const std::string& disk : blockDisks()) {
            PhysicalDiskRow row;
            row.friendlyName =
                foundation::trim(readSystemValue("/sys/block/" + disk + "/device/model").value_or(disk));
            const auto sectors = readSystemValue("/sys/block/" + disk + "/size").value_or("0");
            // The kernel counts this size in 512-byte sectors whatever the disk's own block size:
            // 1953525168 sectors are 1000204886016 bytes. An unreadable size becomes "0", which
            // the snapshot still accepts as a number.
            row.sizeText = std::to_string(std::strtoull(sectors.c_str(), nullptr, 10) * 512ull);
            // Not rotational gives 4 (SSD), anything else or a missing attribute gives 3 (HDD).
            // spindleSpeed stays 0, so mediaTypeName keeps the SSD name.
            row.mediaType =
                readSystemValue("/sys/block/" + disk + "/queue/rotational").value_or("1") == "0" ? 4 : 3;
            // A device can be mounted in several places. Its free space is counted at the first
            // one only, or the sum would be too high.
            std::set<std::string> seen;
            for (const std::string& line : foundation::split(mounts, '\n')) {
                const auto fields = foundation::split(line, ' ');
                // Field 0 is the device and field 1 the mount point. The insertion comes last in
                // the condition so that only this disk's devices are remembered.
                if (fields.size() < 2 || fields[0].rfind("/dev/" + disk, 0) != 0 ||
                    !seen.insert(fields[0]).second) {
                    continue;
                }
                struct statvfs fs {};
                if (::statvfs(fields[1].c_str(), &fs) == 0) {
                    // f_bavail is the space open to unprivileged users, counted in blocks of
                    // f_frsize bytes. Widening before the multiplication keeps large volumes from
                    // overflowing where the fields are 32 bits wide.
                    row.freeBytesTexts.push_back(
                        std::to_string(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize));
                }
            }
            result.push_back(std::move(row));
        }
        return result;
    }

    uint64_t totalPhysicalMemoryBytes() const override {
        const std::string text = readSystemFile("/proc/meminfo").value_or("");
        const size_t at = text.find("MemTotal:");
        if (at == std::string::npos) {
            return 0;
        }
        // Skips the nine characters of "MemTotal:"; strtoull passes over the blanks that follow.
        // The value is in KiB: 32768000 gives 33554432000 bytes.
        return std::strtoull(text.c_str() + at + 9, nullptr, 10) * 1024ull;
    }

    std::string machineHash() const override {
        return machineid::getMachineHash(machineid::kMachineHashKind);
    }

    std::vector<ComputerSystemRow> queryComputerSystem() const override {
        ComputerSystemRow row;
        row.manufacturer = dmi("sys_vendor");
        row.model = dmi("product_name");
        char host[256] = {};
        // The buffer is zeroed and one byte is held back, so the name is terminated even if
        // gethostname cuts it short.
        if (::gethostname(host, sizeof(host) - 1) == 0) {
            row.name = host;
        }
        struct utsname names {};
        if (::uname(&names) == 0) {
            row.systemType = names.machine;
        }
        return {row};
    }

    std::vector<BiosRow> queryBios() const override {
        BiosRow row;
        row.manufacturer = dmi("bios_vendor");
        row.version = dmi("bios_version");
        // This is the system's serial number, not one of the firmware itself. It ends up as
        // biosSerialNumber and so in "bsn" and the machine id.
        row.serialNumber = dmi("product_serial");
        // DMI gives mm/dd/yyyy; the snapshot keeps yyyymmdd.
        const auto parts = foundation::split(dmi("bios_date"), '/');
        // "04/15/2023" becomes "20230415000000.000000+000". A date with a two-digit year or
        // another shape leaves the field empty.
        if (parts.size() == 3 && parts[2].size() == 4) {
            row.releaseDate = parts[2] + parts[0] + parts[1] + "000000.000000+000";
        }
        return {row};
    }

    std::vector<BaseBoardRow> queryBaseBoard() const override {
        BaseBoardRow row;
        row.product = dmi("board_name");
        row.version = dmi("board_version");
        row.serialNumber = dmi("board_serial");
        row.manufacturer = dmi("board_vendor");
        return {row};
    }

    std::vector<std::string> queryDiskSerialNumbers() const override {
        std::vector<std::string> serials;
        for (const std::string& disk : blockDisks()) {
            // A disk without a serial number still adds an empty text, so the entries stay in step
            // with blockDisks.
            serials.push_back(diskSerial(disk));
        }
        return serials;
    }

    int32_t virtualScreenWidth() const override { return 0; }
    int32_t virtualScreenHeight() const override { return 0; }

    std::vector<MonitorRow> queryMonitors() const override {
        std::vector<MonitorRow> result;
        for (const std::string& connector : listFolder("/sys/class/drm")) {
            if (connector.find('-') == std::string::npos) {
                continue;
            }
            const std::string folder = "/sys/class/drm/" + connector + "/";
            // The match must be exact, since "disconnected" also contains "connected".
            if (readSystemValue(folder + "status").value_or("") != "connected") {
                continue;
            }
            if (auto bytes = readSystemFile(folder + "edid", 32768)) {
                // A connected output whose bytes are not an EDID block gives no row.
                if (auto row = parseEdid(*bytes)) {
                    result.push_back(std::move(*row));
                }
            }
        }
        return result;
    }

    std::vector<CaptureDeviceInfo> queryCaptureDevices() const override {
        std::vector<CaptureDeviceInfo> result;
        for (const std::string& node : listFolder("/sys/class/video4linux")) {
            if (auto name = readSystemValue("/sys/class/video4linux/" + node + "/name")) {
                // One row per video node, without merging, so a camera that exposes several nodes
                // appears several times.
                result.push_back({*name, "camera"});
            }
        }
        // "00-00: id : name : playback 1 : capture 1"
        for (const std::string& line :
             foundation::split(readSystemFile("/proc/asound/pcm").value_or(""), '\n')) {
            const auto fields = foundation::split(line, ':');
            bool capture = false;
            for (const std::string& field : fields) {
                // A field that begins with "capture" marks a device that can record; playback-only
                // lines have none. Field 2, the third, is its name, hence the size check below.
                capture = capture || foundation::trim(field).rfind("capture", 0) == 0;
            }
            if (capture && fields.size() >= 3) {
                result.push_back({foundation::trim(fields[2]), "microphone"});
            }
        }
        return result;
    }

    std::string macAddress() const override { return foundation::getMacAddress(); }
};

} // namespace

std::unique_ptr<IHardwareSource> createSystemHardwareSource() {
    return std::make_unique<LinuxHardwareSource>();
}

} // namespace vyx::pcsign
