#pragma once

#include <cstdint>

namespace vyx::services::windowing {

// A window placement, with the screen it was taken on so it can be re-applied on another
// pixel density.
struct WindowGeometry {
    int32_t x = 0;
    int32_t y = 0;
    int32_t height = -1;
    int32_t width = -1;
    int32_t screenIndex = 0;
    int32_t screenHeight = -1;
    int32_t screenWidth = -1;
    float devicePixelRatio = 1.0F;
};

} // namespace vyx::services::windowing
