/*
 * Turns plain numbers into window-frame answers: which part of the frame a point hits, and how a
 * dragged rectangle snaps to the display scale. resizeStep derives a pixel step from the ratio,
 * and snapSizingRect takes such a step. The functions share no state.
 */
#include "ui/windowing/WindowRules.h"

#include <cmath>
#include <limits>

namespace vyx::services::windowing::rules {

HitTestCode hitTest(int32_t x, int32_t y, const NativeRect& window, const FrameMetrics& metrics, double ratio,
                    bool resizable, const CaptionBar& caption) {
    const int32_t f = metrics.sizeFrameWidth;
    const int32_t b = metrics.sizeFrameHeight + 10;
    // A window that can't be resized answers Border for its edge and corner zones; Caption and
    // Client results stay the same.
    auto edge = [&](HitTestCode code) { return resizable ? code : HitTestCode::Border; };
    if (y < window.top + b) {
        if (x < window.left + f) {
            return edge(HitTestCode::TopLeft);
        }
        return edge(x >= window.right - f ? HitTestCode::TopRight : HitTestCode::Top);
    }
    if (y >= window.bottom - b) {
        if (x < window.left + f) {
            return edge(HitTestCode::BottomLeft);
        }
        return edge(x >= window.right - f ? HitTestCode::BottomRight : HitTestCode::Bottom);
    }
    if (x < window.left + f) {
        return edge(HitTestCode::Left);
    }
    if (x >= window.right - f) {
        return edge(HitTestCode::Right);
    }
    // The edge tests come first, so they win where they overlap the caption strip. With top 0,
    // height 40 and ratio 1.5 the strip ends before y = 60.
    if (window.top + caption.height * ratio > y) {
        const auto low = static_cast<int64_t>(window.left + f + caption.leftDragBound * ratio);
        const auto high = static_cast<int64_t>(window.left + f + caption.rightDragBound * ratio);
        return (low <= x && x <= high) ? HitTestCode::Caption : HitTestCode::Client;
    }
    return HitTestCode::Client;
}

int32_t resizeStep(float ratio) {
    const float epsilon = std::numeric_limits<float>::epsilon();
    // The negated test also catches NaN, which a plain ratio <= 0 would let through.
    if (!(ratio > 0.0F)) {
        return 1;
    }
    for (int32_t n = 1; n <= 39; ++n) {
        // For ratio 1.5 the remainders of 1 and 2 are 1 and 0.5, and 3 leaves 0, so the step is 3.
        if (std::fmod(static_cast<float>(n), ratio) <= epsilon) {
            return n;
        }
    }
    return 1;
}

NativeRect snapSizingRect(const NativeRect& proposed, SizingEdge edge, int32_t step) {
    // A step below 1 counts as 1, which keeps the divisions below defined.
    const float s = static_cast<float>(step < 1 ? 1 : step);
    const auto width = static_cast<int32_t>(
        s * std::roundf((static_cast<float>(proposed.right - proposed.left) + s / 2) / s));
    const auto height = static_cast<int32_t>(
        s * std::roundf((static_cast<float>(proposed.bottom - proposed.top) + s / 2) / s));
    NativeRect r = proposed;
    const bool left =
        edge == SizingEdge::Left || edge == SizingEdge::TopLeft || edge == SizingEdge::BottomLeft;
    const bool right =
        edge == SizingEdge::Right || edge == SizingEdge::TopRight || edge == SizingEdge::BottomRight;
    const bool top = edge == SizingEdge::Top || edge == SizingEdge::TopLeft || edge == SizingEdge::TopRight;
    const bool bottom =
        edge == SizingEdge::Bottom || edge == SizingEdge::BottomLeft || edge == SizingEdge::BottomRight;
    // The edge opposite the dragged one stays put: right 500 and width 300 give left 200. A corner
    // adjusts both axes.
    if (left) {
        r.left = r.right - width;
    }
    if (right) {
        r.right = r.left + width;
    }
    if (top) {
        r.top = r.bottom - height;
    }
    if (bottom) {
        r.bottom = r.top + height;
    }
    return r;
}

} // namespace vyx::services::windowing::rules
