#pragma once

#include <memory>

#include <QImage>

#include "ui/windowing/IImage.h"

namespace vyx::services::qtUtils {

// A frame handed out to the overlay host: its own copy in 32-bit ARGB (not premultiplied), tagged
// as linear sRGB without converting the pixels.
class IgoImage : public windowing::IImage {
public:
    explicit IgoImage(const QImage& source);

    int width() const override { return mImage.width(); }
    int height() const override { return mImage.height(); }
    unsigned char* bits() override { return mImage.bits(); }
    int64_t sizeInBytes() const override { return static_cast<int64_t>(mImage.sizeInBytes()); }
    const QImage& image() const { return mImage; }

private:
    QImage mImage;
};

// Start and accumulated time of the steady clock in nanoseconds.
class FrameStopwatch {
public:
    void reset();
    void start();
    void stop();
    uint64_t elapsed() const { return mAccumulated; }

private:
    uint64_t mStart = 0;
    uint64_t mAccumulated = 0;
};

} // namespace vyx::services::qtUtils
