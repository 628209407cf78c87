/*
 * Compresses a sampled image to JPEG and hands the bytes to an IReportWriter as they are produced.
 * EncodeJpeg checks the size and the row buffer, then encode pulls one line of pixels at a time
 * from the sampler and feeds it to libjpeg. The destination callbacks pass on full blocks and the
 * final remainder. A library error or a refused write jumps back to encode's setjmp, which frees
 * libjpeg's state and returns the reason; blocks already written stay with the target.
 */
#include "crashreporter/kelvry/JpegEncoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace Vey::Kelvry {

namespace {

constexpr size_t kOutputBufferSize = 96;
// What libjpeg may hold in working memory.
constexpr long kJpegMemoryLimit = 1000000;

// libjpeg's default error exit ends the process; this one returns control to EncodeJpeg.
struct ErrorManager {
    // Must stay the first member: the callbacks receive a pointer to it and cast that to
    // ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    JpegResult failure;
    char message[JMSG_LENGTH_MAX];
};

struct Destination {
    // First for the same reason, since info->dest is cast back to Destination.
    jpeg_destination_mgr base;
    IReportWriter* target;
    ErrorManager* errors;
    JOCTET buffer[kOutputBufferSize];
};

[[noreturn]] void failWith(j_common_ptr info, JpegResult result) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    errors->failure = result;
    std::longjmp(errors->jump, 1);
}

void errorExit(j_common_ptr info) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    failWith(info, JpegResult::kLibraryError);
}

// Replaces libjpeg's own handler, which would print to stderr.
void quietMessage(j_common_ptr /*info*/) {}

void initDestination(j_compress_ptr info) {
    auto* destination = reinterpret_cast<Destination*>(info->dest);
    std::memset(destination->buffer, 0, sizeof(destination->buffer));
    destination->base.next_output_byte = destination->buffer;
    destination->base.free_in_buffer = kOutputBufferSize;
}

// Called when the buffer is full, so the whole 96 bytes go out; free_in_buffer is not consulted,
// and TRUE tells libjpeg to go on.
boolean emptyOutputBuffer(j_compress_ptr info) {
    auto* destination = reinterpret_cast<Destination*>(info->dest);
    if (!destination->target->write(destination->buffer, static_cast<int32_t>(kOutputBufferSize))) {
        failWith(reinterpret_cast<j_common_ptr>(info), JpegResult::kWriteRefused);
    }
    destination->base.next_output_byte = destination->buffer;
    destination->base.free_in_buffer = kOutputBufferSize;
    return TRUE;
}

void termDestination(j_compress_ptr info) {
    auto* destination = reinterpret_cast<Destination*>(info->dest);
    // With 30 bytes still free, 66 are waiting to go out.
    const size_t used = kOutputBufferSize - destination->base.free_in_buffer;
    if (used > 0 && !destination->target->write(destination->buffer, static_cast<int32_t>(used))) {
        failWith(reinterpret_cast<j_common_ptr>(info), JpegResult::kWriteRefused);
    }
}

// Everything that lives across setjmp is plain data declared before it.
JpegResult encode(uint8_t* rowBuffer, const ImageSamplerBase& sampler, IReportWriter& target, char* message) {
    jpeg_compress_struct info;
    ErrorManager errors;
    Destination destination;
    std::memset(&info, 0, sizeof(info));
    std::memset(&errors, 0, sizeof(errors));
    std::memset(&destination, 0, sizeof(destination));

    // The error manager and the jump target must be in place before jpeg_create_compress, which
    // can already report an error.
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = errorExit;
    errors.base.output_message = quietMessage;
    errors.failure = JpegResult::kOk;

    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&info);
        if (message != nullptr && errors.failure == JpegResult::kLibraryError) {
            std::snprintf(message, 200, "%s", errors.message);
        }
        return errors.failure;
    }

    jpeg_create_compress(&info);
    // The memory manager exists from jpeg_create_compress on, so the limit cannot be set earlier.
    info.mem->max_memory_to_use = kJpegMemoryLimit;
    destination.base.init_destination = initDestination;
    destination.base.empty_output_buffer = emptyOutputBuffer;
    destination.base.term_destination = termDestination;
    destination.target = &target;
    destination.errors = &errors;
    info.dest = &destination.base;

    const int32_t width = sampler.sampledWidth();
    const int32_t height = sampler.sampledHeight();
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Reads in_color_space, so the input fields have to be set first.
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const Rgb p = sampler.sample(x, y);
            rowBuffer[x * 3] = p.red;
            rowBuffer[x * 3 + 1] = p.green;
            rowBuffer[x * 3 + 2] = p.blue;
        }
        JSAMPROW row = rowBuffer;
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the last partial block through termDestination, so a refused write can still jump
    // from here.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return JpegResult::kOk;
}

} // namespace

JpegResult EncodeJpeg(uint8_t* rowBuffer, const ImageSamplerBase& sampler, IReportWriter& target,
                      char* message) {
    if (sampler.sampledWidth() < 1 || sampler.sampledHeight() < 1 || rowBuffer == nullptr) {
        return JpegResult::kEmptyImage;
    }
    // Lines wider than the row buffer are not encoded at all rather than finished with gaps.
    if (sampler.sampledWidth() > kMaxJpegWidth) {
        // At 3840 pixels a line takes 11520 bytes, exactly the row buffer.
        return JpegResult::kTooWide;
    }
    return encode(rowBuffer, sampler, target, message);
}

} // namespace Vey::Kelvry
