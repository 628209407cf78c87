/*
 * Collects the identifiers for the machine hash from sysfs, /etc/machine-id, the host name, the
 * root file system and the processor. Each read fills a fresh MachineIdentifiers, and an optional
 * value that cannot be had stays empty, for composeIdentifierText to replace with its default.
 * Nothing is remembered between calls; MachineHashCache does that.
 */
#include "account/machineid/MachineIdentitySource.h"

#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>

#include "account/machineid/SystemFiles.h"

namespace vyx::machineid {

namespace {

constexpr const char* kDmi = "/sys/class/dmi/id/";

// Identifiers that every user can read, so the hash is the same for every account of the
// machine: the DMI names (serial numbers are readable by root only) and the installation's id.
class LinuxIdentitySource final : public IMachineIdentitySource {
public:
    MachineIdentifiers read(int kind) const override {
        MachineIdentifiers ids;
        // The order decides which item each value becomes, and with it the hash and the capacity
        // applied: bios_vendor is index 5 and is cut at 64 units.
        static const char* const kItems[6] = {"board_vendor", "board_name",      "sys_vendor",
                                              "product_name", "product_version", "bios_vendor"};
        for (size_t i = 0; i < 6; ++i) {
            ids.items[i] = readSystemValue(std::string(kDmi) + kItems[i]);
        }
        if (kind >= 4) {
            ids.items[6] = readSystemValue("/etc/machine-id");
        }
        // gethostname need not terminate a name it cuts short; the zeroed buffer with one byte
        // held back does.
        char host[256] = {};
        if (::gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') {
            ids.computerName = std::string(host);
        }
        struct statvfs root {};
        // An id of zero counts as none. The cast keeps the low 32 bits: 0x1122334455667788 becomes
        // 0x55667788.
        if (::statvfs("/", &root) == 0 && root.f_fsid != 0) {
            ids.systemVolumeSerial = static_cast<uint32_t>(root.f_fsid);
        }
        ids.primaryDisplayAdapter = primaryDisplayAdapter();
        readProcessor(ids);
        return ids;
    }

private:
    static std::optional<std::string> primaryDisplayAdapter() {
        for (const std::string& name : listFolder("/sys/class/drm")) {
            // Keeps adapters such as "card0" and passes over connectors such as "card0-HDMI-A-1"
            // and render nodes. The names come sorted, so the same adapter is found each time.
            if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) {
                continue;
            }
            const std::string device = "/sys/class/drm/" + name + "/device/";
            // boot_vga reads "1" for the adapter the machine started on; an adapter without that
            // file is passed over.
            if (readSystemValue(device + "boot_vga").value_or("") != "1") {
                continue;
            }
            const auto vendor = readSystemValue(device + "vendor");
            const auto model = readSystemValue(device + "device");
            if (vendor && model) {
                return *vendor + ":" + *model;
            }
        }
        return std::nullopt;
    }

    static void readProcessor(MachineIdentifiers& ids) {
#if defined(__x86_64__) || defined(__i386__)
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(0, &a, &b, &c, &d) != 0) {
            // Leaf 0 spells the vendor in the order b, d, c, so d is copied before c.
            char vendor[13] = {};
            std::memcpy(vendor, &b, 4);
            std::memcpy(vendor + 4, &d, 4);
            std::memcpy(vendor + 8, &c, 4);
            ids.cpuVendor = std::string(vendor, 12);
        }
        if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
            ids.cpuSignature = a;
            ids.cpuFeaturesC = c;
            ids.cpuFeaturesD = d;
        }
        // The brand fills leaves 0x80000002 to 0x80000004 with 16 bytes each, so the highest
        // extended leaf must reach the last of them. All 48 bytes are kept, NULs included;
        // processorText ends the brand at the first one.
        if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000004u) {
            char brand[49] = {};
            for (unsigned leaf = 0; leaf < 3; ++leaf) {
                unsigned r[4] = {};
                __get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]);
                std::memcpy(brand + leaf * 16, r, 16);
            }
            ids.cpuBrand = std::string(brand, 48);
        }
#else
        if (auto info = readSystemFile("/proc/cpuinfo")) {
            const size_t at = info->find("model name");
            if (at != std::string::npos) {
                const size_t colon = info->find(':', at);
                const size_t end = info->find('\n', at);
                // The comparison refuses a colon from a later line. On a last line without a line
                // break `end` is npos, which is above any position, and substr takes the rest.
                if (colon != std::string::npos && colon < end) {
                    ids.cpuBrand = info->substr(colon + 1, end - colon - 1);
                }
            }
        }
#endif
    }
};

} // namespace

std::unique_ptr<IMachineIdentitySource> createSystemIdentitySource() {
    return std::make_unique<LinuxIdentitySource>();
}

} // namespace vyx::machineid
