#include "ui/offscreen/IgoImage.h"

#include <chrono>

#include <QColorSpace>

namespace vyx::services::qtUtils {

IgoImage::IgoImage(const QImage& source) : mImage(source.convertToFormat(QImage::Format_ARGB32)) {
    // convertToFormat shares the data when nothing changes: the frame must be a copy of its own.
    mImage.detach();
    mImage.setColorSpace(QColorSpace(QColorSpace::SRgbLinear));
}

namespace {
uint64_t nowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
} // namespace

void FrameStopwatch::reset() {
    mStart = 0;
    mAccumulated = 0;
}

void FrameStopwatch::start() {
    mStart = nowNs();
}

void FrameStopwatch::stop() {
    if (mStart != 0) {
        mAccumulated += nowNs() - mStart;
    }
    mStart = 0;
}

} // namespace vyx::services::qtUtils
