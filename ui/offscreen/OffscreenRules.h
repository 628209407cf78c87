#pragma once

#include <cstdint>

#include <QPoint>
#include <QSize>

namespace vyx::services::qtUtils {

// Alignment of the page inside the overlay area, per axis (tested in this order).
enum OffscreenAlignment : int {
    AlignLeft = 0x01,
    AlignRight = 0x02,
    AlignTop = 0x04,
    AlignBottom = 0x08,
    AlignHCenter = 0x10,
    AlignVCenter = 0x20,
};

QPoint alignedPageOffset(const QSize& overlay, const QSize& page, int alignment);

// The next refresh interval: one rate-th of the way from the measured gap back toward the
// previous interval, clamped into [minimum, maximum]. A rate of 0 or less counts as 1.
int64_t nextRefreshInterval(int64_t interval, int64_t measured, int64_t rate, int64_t minimum,
                            int64_t maximum);

} // namespace vyx::services::qtUtils
