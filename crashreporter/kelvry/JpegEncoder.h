#pragma once

// JPEG encoding of a sampled screenshot through libjpeg, streamed to a writer 96 bytes at a time.

#include <cstdint>

#include "crashreporter/kelvry/ImageSampler.h"
#include "crashreporter/kelvry/ReportWriter.h"

namespace Vey::Kelvry {

inline constexpr int32_t kMaxJpegWidth = 3840;
inline constexpr int32_t kJpegRowBufferSize = kMaxJpegWidth * 3;

enum class JpegResult : int32_t {
    kOk = 0,
    kTooWide = 1,      // nothing was encoded: the sampled image is wider than the row buffer
    kEmptyImage = 2,   // nothing to encode
    kLibraryError = 3, // libjpeg reported an error; its message is in the result text
    kWriteRefused = 4, // the target refused the output
};

// The row buffer holds kJpegRowBufferSize bytes. Errors come back to the caller; none ends the
// process. `message` (optional, 200 bytes) receives libjpeg's text for kLibraryError.
[[nodiscard]] JpegResult EncodeJpeg(uint8_t* rowBuffer, const ImageSamplerBase& sampler,
                                    IReportWriter& target, char* message = nullptr);

} // namespace Vey::Kelvry
