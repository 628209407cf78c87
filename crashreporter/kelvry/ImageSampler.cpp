/*
 * Shrinks a screenshot on demand by averaging square blocks of source pixels. The constructor
 * turns the image's level into a factor and fixes the reduced size, sample averages one block, and
 * the derived class's pixel decodes a source pixel from its format. The sampler keeps a reference,
 * so the image must outlive it.
 */
#include "crashreporter/kelvry/ImageSampler.h"

#include <cstring>

namespace Vey::Kelvry {

int32_t SamplingFactor(int32_t level) {
    switch (level) {
    case 1:
        return 2;
    case 2:
        return 4;
    case 3:
        return 8;
    default:
        return 1;
    }
}

ImageSamplerBase::ImageSamplerBase(const ScreenshotImage& image)
    : mImage(image), mFactor(SamplingFactor(image.level)) {
    // The division drops an incomplete last block: 1921 pixels at factor 2 give 960. A side
    // shorter than the factor gives 0.
    mSampledWidth = image.width > 0 ? image.width / mFactor : 0;
    mSampledHeight = image.height > 0 ? image.height / mFactor : 0;
}

Rgb ImageSamplerBase::sample(int32_t x, int32_t y) const {
    uint32_t red = 0;
    uint32_t green = 0;
    uint32_t blue = 0;
    for (int32_t row = 0; row < mFactor; ++row) {
        for (int32_t column = 0; column < mFactor; ++column) {
            const Rgb p = pixel(x * mFactor + column, y * mFactor + row);
            red += p.red;
            green += p.green;
            blue += p.blue;
        }
    }
    const float scale = 1.0f / static_cast<float>(mFactor * mFactor);
    return Rgb{static_cast<uint8_t>(static_cast<float>(red) * scale),
               static_cast<uint8_t>(static_cast<float>(green) * scale),
               static_cast<uint8_t>(static_cast<float>(blue) * scale)};
}

Rgb ImageSampler::pixel(int32_t x, int32_t y) const {
    if (mImage.pixels == nullptr || mImage.width < 1 || mImage.height < 1) {
        return Rgb{};
    }
    x = x > mImage.width - 1 ? mImage.width - 1 : x;
    y = y > mImage.height - 1 ? mImage.height - 1 : y;
    x = x < 0 ? 0 : x;
    y = y < 0 ? 0 : y;
    // Widened to 64 bits before multiplying, so large images do not overflow the offset.
    const uint8_t* p = mImage.pixels + static_cast<int64_t>(y) * mImage.rowPitch +
                       static_cast<int64_t>(x) * mImage.bytesPerPixel;
    switch (mImage.format) {
    case PixelFormat::kRgbFirst:
        return Rgb{p[0], p[1], p[2]};
    case PixelFormat::kRgbSecond:
        return Rgb{p[1], p[2], p[3]};
    case PixelFormat::kBgr:
        return Rgb{p[2], p[1], p[0]};
    case PixelFormat::kRgb10Packed: {
        uint32_t word = 0;
        std::memcpy(&word, p, 4); // little-endian platform
        const auto scale = [](uint32_t value) {
            // Maps 0..1023 to 0..255 with the fraction cut off: 512 becomes 127.
            return static_cast<uint8_t>(static_cast<float>(value) / 1023.0f * 255.0f);
        };
        return Rgb{scale((word >> 20) & 1023), scale((word >> 10) & 1023), scale(word & 1023)};
    }
    }
    return Rgb{};
}

} // namespace Vey::Kelvry
