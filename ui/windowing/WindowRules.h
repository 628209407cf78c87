#pragma once

#include <cstdint>

// Window-frame decisions of the frameless views as plain functions of their inputs, so they can be
// checked without a window system.
namespace vyx::services::windowing::rules {

// The values a hit test answers (the native window system's numbering).
enum class HitTestCode : int32_t {
    Client = 1,
    Caption = 2,
    Left = 10,
    Right = 11,
    Top = 12,
    TopLeft = 13,
    TopRight = 14,
    Bottom = 15,
    BottomLeft = 16,
    BottomRight = 17,
    Border = 18,
};

// A window rectangle in native screen pixels; right and bottom are exclusive.
struct NativeRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool operator==(const NativeRect&) const = default;
};

// The system's frame metrics (sizing frame and caption height).
struct FrameMetrics {
    int32_t sizeFrameWidth = 4;
    int32_t sizeFrameHeight = 4;
    int32_t captionHeight = 23;
};

// What the page says about its caption bar, in device-independent pixels.
struct CaptionBar {
    int32_t height = 0;
    int32_t leftDragBound = 0;
    int32_t rightDragBound = 0;
};

HitTestCode hitTest(int32_t x, int32_t y, const NativeRect& window, const FrameMetrics& metrics, double ratio,
                    bool resizable, const CaptionBar& caption);

// The edge a sizing drag moves (the native numbering).
enum class SizingEdge : int32_t {
    Left = 1,
    Right = 2,
    Top = 3,
    TopLeft = 4,
    TopRight = 5,
    Bottom = 6,
    BottomLeft = 7,
    BottomRight = 8,
};

// The smallest whole number of physical pixels from 1 to 39 that is a whole multiple of the ratio,
// or 1 when none is.
int32_t resizeStep(float ratio);

// Snaps the proposed rectangle's size to the step, moving only the dragged edges.
NativeRect snapSizingRect(const NativeRect& proposed, SizingEdge edge, int32_t step);

} // namespace vyx::services::windowing::rules
