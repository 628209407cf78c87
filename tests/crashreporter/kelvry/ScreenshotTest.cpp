/*
 * Checks the path from raw screen pixels to the screenshot element of a report: ImageSampler
 * shrinks and converts the pixels, EncodeJpeg turns the samples into a JPEG, and
 * WriteScreenshotElement wraps that as base64 text. Images are synthetic, so expected colours and
 * sizes can be worked out by hand. Full decoding relies on the external djpeg tool; where it is
 * missing, one test is skipped and another leaves out that step.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/allocator/MallocAllocator.h"
#include "crashreporter/kelvry/ImageSampler.h"
#include "crashreporter/kelvry/JpegEncoder.h"
#include "crashreporter/kelvry/ReportGenerator.h"
#include "support/TempDir.h"

namespace {

using namespace Vey::Kelvry;

// Collects output in memory and can act as a full target. A negative refuseAfter means no limit;
// otherwise a write that would take the text beyond that many bytes is refused whole and appends
// nothing.
class StringWriter : public IReportWriter {
public:
    bool write(const void* data, int32_t length) override {
        if (refuseAfter >= 0 && static_cast<int64_t>(text.size()) + length > refuseAfter) {
            return false;
        }
        text.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return true;
    }
    const char* position() const override { return nullptr; }
    std::string text;
    int64_t refuseAfter = -1;
};

// An RGBA image (format 0) whose left half is one colour and right half another.
struct TestImage {
    // Rows are packed without padding, so the pitch is exactly width * 4 bytes. The image only
    // points into bytes, so a ScreenshotImage copied from here is valid only while this TestImage
    // lives.
    TestImage(int32_t width, int32_t height) : bytes(static_cast<size_t>(width) * height * 4) {
        image.width = width;
        image.height = height;
        image.rowPitch = width * 4;
        image.bytesPerPixel = 4;
        image.format = PixelFormat::kRgbFirst;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * 4];
                // The division rounds down: a width of 67 gives columns 0 to 32 the left colour
                // and 33 to 66 the right one.
                const bool left = x < width / 2;
                p[0] = left ? 200 : 10;
                p[1] = left ? 40 : 120;
                p[2] = left ? 30 : 240;
                p[3] = 255;
            }
        }
        image.pixels = bytes.data();
    }
    std::vector<uint8_t> bytes;
    ScreenshotImage image;
};

struct Ppm {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// Decodes with the system's djpeg into a binary PPM.
bool decodeWithDjpeg(const std::string& jpeg, Ppm& out) {
    vyx::test::TempDir dir;
    const std::string in = dir.file("shot.jpg");
    const std::string ppm = dir.file("shot.ppm");
    std::ofstream(in, std::ios::binary) << jpeg;
    if (!vyx::test::runQuietly("djpeg -pnm -outfile '" + ppm + "' '" + in + "'")) {
        return false;
    }
    std::ifstream file(ppm, std::ios::binary);
    std::string magic;
    int maximum = 0;
    file >> magic >> out.width >> out.height >> maximum;
    // Exactly one whitespace byte separates the header from the pixels. It has to be consumed
    // here, or each colour value would be read one byte off.
    file.get();
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
    file.read(reinterpret_cast<char*>(out.pixels.data()), static_cast<std::streamsize>(out.pixels.size()));
    // A truncated file makes the read come up short, which clears good(), so a partial picture
    // counts as a failure.
    return magic == "P6" && maximum == 255 && file.good();
}

bool haveDjpeg() {
    return vyx::test::runQuietly("command -v djpeg");
}

// The 5 x 3 image has red 10 * (5 * y + x), so any pixel that was read can be recognised by its
// value.
TEST(ImageSampler, MeansAndClamping) {
    std::vector<uint8_t> bytes(5 * 3 * 3);
    ScreenshotImage image;
    image.width = 5;
    image.height = 3;
    image.bytesPerPixel = 3;
    image.rowPitch = 15;
    image.format = PixelFormat::kRgbFirst;
    image.level = 1;
    for (int i = 0; i < 15; ++i) {
        bytes[i * 3] = static_cast<uint8_t>(i * 10); // red = 10 x pixel index
    }
    image.pixels = bytes.data();
    const ImageSampler sampler(image);
    // Level 1 halves each side, rounding down: 5 x 3 becomes 2 x 1, and the odd last column and
    // row form no sample of their own.
    EXPECT_EQ(sampler.factor(), 2);
    EXPECT_EQ(sampler.sampledWidth(), 2);
    EXPECT_EQ(sampler.sampledHeight(), 1);
    // The 2 x 2 block at the origin covers pixel indexes 0, 1, 5 and 6, hence a mean of 120 / 4 =
    // 30.
    EXPECT_EQ(sampler.sample(0, 0).red, (0 + 10 + 50 + 60) / 4);
    // Past the edges the last column and row repeat; negative coordinates read 0.
    EXPECT_EQ(sampler.pixel(9, 9).red, 140);
    EXPECT_EQ(sampler.pixel(-3, -3).red, 0);
    EXPECT_EQ(sampler.sample(2, 1).red, 140); // the block (4..5, 2..3) clamps to pixel (4, 2)

    struct FormatCase {
        PixelFormat format;
        std::vector<uint8_t> pixel;
        Rgb expected;
    };
    // The same four bytes give different colours depending on which channel the format puts first.
    // An unknown format value reads as black instead of failing.
    const FormatCase formats[] = {
        {PixelFormat::kRgbFirst, {1, 2, 3, 4}, {1, 2, 3}},
        {PixelFormat::kRgbSecond, {1, 2, 3, 4}, {2, 3, 4}},
        {PixelFormat::kBgr, {1, 2, 3, 4}, {3, 2, 1}},
        // red 1023, green 512, blue 0
        {PixelFormat::kRgb10Packed, {0x00, 0x00, 0xF8, 0x3F}, {255, 127, 0}},
        {static_cast<PixelFormat>(9), {1, 2, 3, 4}, {0, 0, 0}},
    };
    for (const FormatCase& c : formats) {
        ScreenshotImage one;
        one.width = 1;
        one.height = 1;
        one.bytesPerPixel = 4;
        one.rowPitch = 4;
        one.format = c.format;
        uint32_t word = 0;
        std::memcpy(&word, c.pixel.data(), 4);
        if (c.format == PixelFormat::kRgb10Packed) {
            // Building the packed word by shifts keeps the case independent of the byte order of
            // the machine. Green 512 is expected as 127 because 512 * 255 / 1023 is 127.6, rounded
            // down; just dropping the two low bits would give 128.
            word = (1023u << 20) | (512u << 10);
        }
        uint8_t storage[4];
        std::memcpy(
            storage,
            c.format == PixelFormat::kRgb10Packed ? reinterpret_cast<uint8_t*>(&word) : c.pixel.data(), 4);
        one.pixels = storage;
        const Rgb got = ImageSampler(one).pixel(0, 0);
        EXPECT_EQ(got.red, c.expected.red) << static_cast<int>(c.format);
        EXPECT_EQ(got.green, c.expected.green) << static_cast<int>(c.format);
        EXPECT_EQ(got.blue, c.expected.blue) << static_cast<int>(c.format);
    }
}

TEST(JpegEncoder, DecodesToTheSampledSize) {
    if (!haveDjpeg()) {
        GTEST_SKIP() << "djpeg is not installed";
    }
    struct Case {
        int32_t width, height, level, expectedWidth, expectedHeight;
    };
    // The expected sides are the source sides shifted right by the level: 67 x 33 at level 3 gives
    // 8 x 4, with the remainders dropped.
    const Case cases[] = {
        {64, 48, 0, 64, 48}, {64, 48, 1, 32, 24}, {1920, 1080, 2, 480, 270}, {67, 33, 3, 8, 4}};
    for (const Case& c : cases) {
        TestImage test(c.width, c.height);
        test.image.level = c.level;
        const ImageSampler sampler(test.image);
        std::vector<uint8_t> row(kJpegRowBufferSize);
        StringWriter out;
        ASSERT_EQ(EncodeJpeg(row.data(), sampler, out), JpegResult::kOk);
        Ppm ppm;
        ASSERT_TRUE(decodeWithDjpeg(out.text, ppm));
        EXPECT_EQ(ppm.width, c.expectedWidth);
        EXPECT_EQ(ppm.height, c.expectedHeight);
        // Away from the colour edge the decoded pixels are close to the source colours.
        const uint8_t* left = &ppm.pixels[(static_cast<size_t>(ppm.height / 2) * ppm.width + 0) * 3];
        // JPEG is lossy, so the colours can only be compared within a tolerance. The samples come
        // from the first and last column of the middle row, as far as possible from the colour
        // change.
        EXPECT_NEAR(left[0], 200, 12);
        EXPECT_NEAR(left[1], 40, 12);
        EXPECT_NEAR(left[2], 30, 12);
        const uint8_t* right =
            &ppm.pixels[(static_cast<size_t>(ppm.height / 2) * ppm.width + ppm.width - 1) * 3];
        EXPECT_NEAR(right[0], 10, 12);
        EXPECT_NEAR(right[1], 120, 12);
        EXPECT_NEAR(right[2], 240, 12);
    }
}

TEST(JpegEncoder, ErrorsComeBackToTheCaller) {
    std::vector<uint8_t> row(kJpegRowBufferSize);
    {
        TestImage test(64, 48);
        StringWriter refusing;
        // The complete JPEG is longer than 200 bytes, so the refusal comes in the middle of
        // encoding and has to travel back out through libjpeg as its own result code.
        refusing.refuseAfter = 200;
        EXPECT_EQ(EncodeJpeg(row.data(), ImageSampler(test.image), refusing), JpegResult::kWriteRefused);
    }
    {
        // Beyond the largest dimension libjpeg supports: its error ends only the encoding.
        TestImage test(2, 70000);
        StringWriter out;
        // The optional last argument receives the text of the libjpeg error, which names the limit
        // that was exceeded.
        char message[200] = {};
        EXPECT_EQ(EncodeJpeg(row.data(), ImageSampler(test.image), out, message), JpegResult::kLibraryError);
        EXPECT_NE(std::string(message).find("65500"), std::string::npos) << message;
    }
    {
        // Width is checked before any output, so a refused image leaves the target empty rather
        // than holding a broken header.
        TestImage test(4000, 2);
        StringWriter out;
        EXPECT_EQ(EncodeJpeg(row.data(), ImageSampler(test.image), out), JpegResult::kTooWide);
        EXPECT_TRUE(out.text.empty());
    }
    ScreenshotImage none;
    StringWriter out;
    EXPECT_EQ(EncodeJpeg(row.data(), ImageSampler(none), out), JpegResult::kEmptyImage);
}

// Turns each group of four characters into three bytes: "TWFu" has the values 19, 22, 5 and 46,
// which join to 0x4D616E, "Man". Zero bits used to fill up the last group come out as extra zero
// bytes, since no padding sign marks them.
std::string decodeUnpadded(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            v = (v << 6) | static_cast<uint32_t>(alphabet.find(text[i + j]));
        }
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>((v >> 8) & 255));
        out.push_back(static_cast<char>(v & 255));
    }
    return out;
}

// Consent in the config and the flag argument must both be set. If either is off, the call still
// succeeds and writes an empty element, so the report keeps its shape.
TEST(ScreenshotElement, OnlyWithConsentFlagAndPixels) {
    TestImage test(64, 48);
    test.image.level = 1;
    CrashData record;
    record.image = test.image;
    vyx::foundation::MallocAllocator allocator;
    KelvryConfig config;
    config.mpAllocator = &allocator;
    StringWriter without;
    config.mbOptIn = 0;
    ASSERT_TRUE(WriteScreenshotElement(without, record, &config, true));
    EXPECT_EQ(without.text, "<screenshot></screenshot>");

    config.mbOptIn = 1;
    StringWriter flagOff;
    ASSERT_TRUE(WriteScreenshotElement(flagOff, record, &config, false));
    EXPECT_EQ(flagOff.text, "<screenshot></screenshot>");

    StringWriter with;
    ASSERT_TRUE(WriteScreenshotElement(with, record, &config, true));
    // The opening tag has 12 characters and the closing tag 13, so 25 is the length of an empty
    // element; what lies between is the base64 text.
    ASSERT_GT(with.text.size(), 25u);
    const std::string base64 = with.text.substr(12, with.text.size() - 25);
    EXPECT_EQ(base64.find('='), std::string::npos);
    EXPECT_EQ(base64.size() % 4, 0u);
    const std::string jpeg = decodeUnpadded(base64);
    ASSERT_GE(jpeg.size(), 4u);
    // Every JPEG stream starts with the marker FF D8.
    EXPECT_EQ(static_cast<uint8_t>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(jpeg[1]), 0xD8);
    if (haveDjpeg()) {
        Ppm ppm;
        ASSERT_TRUE(decodeWithDjpeg(jpeg, ppm)); // trailing zero bytes after the end marker are ignored
        EXPECT_EQ(ppm.width, 32);
        EXPECT_EQ(ppm.height, 24);
    }

    // A target that refuses the image fails the element.
    StringWriter refusing;
    // The limit lies beyond the 12 characters of the opening tag, so the element has already begun
    // when the target refuses.
    refusing.refuseAfter = 300;
    EXPECT_FALSE(WriteScreenshotElement(refusing, record, &config, true));
}

} // namespace
