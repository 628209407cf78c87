/*
 * Decodes the 128-byte base block of a monitor's EDID into a MonitorRow: image size, preferred
 * mode and name. Short input or a wrong header gives nullopt; a missing mode or name does not.
 */
#include "account/pcsign/Edid.h"

#include <cstdint>

namespace vyx::pcsign {

namespace {

constexpr size_t kBlockSize = 128;
constexpr size_t kDescriptorOffsets[4] = {54, 72, 90, 108};
constexpr size_t kDescriptorSize = 18;
constexpr uint8_t kNameDescriptor = 0xFC;
constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

} // namespace

std::optional<MonitorRow> parseEdid(const std::string& bytes) {
    if (bytes.size() < kBlockSize) {
        return std::nullopt;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t i = 0; i < sizeof(kHeader); ++i) {
        if (b[i] != kHeader[i]) {
            return std::nullopt;
        }
    }
    MonitorRow row;
    row.maxHorizontalImageSizeCm = b[21];
    row.maxVerticalImageSizeCm = b[22];
    for (size_t offset : kDescriptorOffsets) {
        const uint8_t* d = b + offset;
        const uint32_t pixelClock10kHz = static_cast<uint32_t>(d[0]) | (static_cast<uint32_t>(d[1]) << 8);
        // A timing has a pixel clock above zero; zero marks another kind of descriptor, told apart
        // by d[3].
        if (pixelClock10kHz != 0) {
            if (row.hasMode) {
                continue; // the first detailed timing is the preferred one
            }
            // The low eight bits have their own byte and the high four share one: 0x80 with 0x70
            // gives 0x780, 1920 pixels.
            const int32_t hActive = d[2] | ((d[4] & 0xF0) << 4);
            const int32_t hBlank = d[3] | ((d[4] & 0x0F) << 8);
            const int32_t vActive = d[5] | ((d[7] & 0xF0) << 4);
            const int32_t vBlank = d[6] | ((d[7] & 0x0F) << 8);
            row.hasMode = true;
            row.horizontalPixels = hActive;
            row.verticalPixels = vActive;
            // The rate stays a fraction: a clock of 14850 over totals of 2200 by 1125 is 148500000
            // / 2475000, 60 Hz.
            row.refreshNumerator = static_cast<int32_t>(pixelClock10kHz * 10000u); // at most 655 350 000
            row.refreshDenominator = (hActive + hBlank) * (vActive + vBlank);      // at most 8190 * 8190
        } else if (d[3] == kNameDescriptor && row.friendlyName.empty()) {
            // The name takes up to 13 bytes from offset 5, ended early by a line feed.
            for (size_t i = 5; i < kDescriptorSize && d[i] != 0x0A; ++i) {
                row.friendlyName.push_back(static_cast<char16_t>(d[i]));
            }
            while (!row.friendlyName.empty() && row.friendlyName.back() == u' ') {
                row.friendlyName.pop_back();
            }
        }
    }
    return row;
}

} // namespace vyx::pcsign
