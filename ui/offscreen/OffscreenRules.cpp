/*
 * Computes where a page sits in the overlay and how long the renderer waits between repaints, as
 * plain arithmetic without state.
 */
#include "ui/offscreen/OffscreenRules.h"

#include <algorithm>

namespace vyx::services::qtUtils {

QPoint alignedPageOffset(const QSize& overlay, const QSize& page, int alignment) {
    int x = 0;
    int y = 0;
    if ((alignment & AlignLeft) != 0) {
        x = 0;
    } else if ((alignment & AlignRight) != 0) {
        x = overlay.width() - page.width();
    } else if ((alignment & AlignHCenter) != 0) {
        // An overlay of 1920 and a page of 1280 give 320. A page wider than the overlay gives a
        // negative offset.
        x = (overlay.width() - page.width()) / 2;
    }
    if ((alignment & AlignTop) != 0) {
        y = 0;
    } else if ((alignment & AlignBottom) != 0) {
        y = overlay.height() - page.height();
    } else if ((alignment & AlignVCenter) != 0) {
        y = (overlay.height() - page.height()) / 2;
    }
    return QPoint(x, y);
}

int64_t nextRefreshInterval(int64_t interval, int64_t measured, int64_t rate, int64_t minimum,
                            int64_t maximum) {
    const int64_t divisor = rate > 0 ? rate : 1;
    // Interval 20, measured 40 and rate 10 give 40 + (-20) / 10 = 38, which limits of 15 and 25
    // then clamp to 25.
    int64_t next = measured + (interval - measured) / divisor;
    // std::clamp is undefined for reversed limits, so those leave the value as it is.
    if (minimum <= maximum) {
        next = std::clamp(next, minimum, maximum);
    }
    return next;
}

} // namespace vyx::services::qtUtils
