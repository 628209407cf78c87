/*
 * Holds decoded installation and download reports in structs free of protobuf types, so code that
 * listens for them needs none of the generated message headers.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the background service reports about installations, as plain values that travel by copy
// from the IPC thread to "kernel0".

namespace vyx::domain::messages::content {

// The last three fields come from an optional part of the service's message and stay 0 when it is
// absent, so a 0 there does not prove that the service reported it.
struct InstallInfo {
    std::string offerId;
    std::string slug;
    uint16_t targetPhases = 0;
    int32_t installStatus = 0;
    int32_t previousInstallStatus = 0;
    uint16_t installPhase = 0;

    // Compares every field, so two entries that differ only in previousInstallStatus are unequal.
    bool operator==(const InstallInfo&) const = default;
};

struct InstallUpdated {
    std::vector<std::string> offerIds;
    std::vector<InstallInfo> installInfos;
};

struct InstallStatus {
    std::vector<InstallInfo> installInfos;
};

struct InstallErrorOccurred {
    std::string offerId;
    std::string slug;
    uint32_t errorCategory = 0;
    uint32_t errorCode = 0;
};

} // namespace vyx::domain::messages::content

namespace vyx::domain::messages::download {

struct DownloadSizeEntry {
    std::string offerId;
    std::string slug;
    uint64_t bytesTotal = 0;
};

struct DownloadSize {
    std::vector<DownloadSizeEntry> entries;
};

struct DownloadProgressUpdate {
    std::string offerId;
    std::string slug;
    uint64_t bytesDownloaded = 0;
    uint64_t bytesTotal = 0;
    float bandwidthKbPerSecond = 0.0F;
    uint64_t timeRemainingSeconds = 0;
};

} // namespace vyx::domain::messages::download
