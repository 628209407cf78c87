#pragma once

// Reduces a screenshot by its sampling level while the JPEG lines are produced, so the image is
// never copied whole.

#include <cstdint>

#include "crashreporter/kelvry/ReportData.h"

namespace Vey::Kelvry {

struct Rgb {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
};

class ImageSamplerBase {
public:
    explicit ImageSamplerBase(const ScreenshotImage& image);
    virtual ~ImageSamplerBase() = default;

    // Mean of the factor x factor source pixels of the sampled pixel (x, y).
    virtual Rgb sample(int32_t x, int32_t y) const;
    // The source pixel, coordinates clamped to the image.
    virtual Rgb pixel(int32_t x, int32_t y) const = 0;

    int32_t factor() const { return mFactor; }
    int32_t sampledWidth() const { return mSampledWidth; }
    int32_t sampledHeight() const { return mSampledHeight; }

protected:
    const ScreenshotImage& mImage;
    int32_t mFactor = 1;
    int32_t mSampledWidth = 0;
    int32_t mSampledHeight = 0;
};

class ImageSampler final : public ImageSamplerBase {
public:
    using ImageSamplerBase::ImageSamplerBase;
    Rgb pixel(int32_t x, int32_t y) const override;
};

// Factor of a sampling level: 2, 4, 8 for levels 1..3, else 1.
int32_t SamplingFactor(int32_t level);

} // namespace Vey::Kelvry
