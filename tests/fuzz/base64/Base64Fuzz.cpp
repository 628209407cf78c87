// Fuzz target for the SDK's Base64 decoders: the input as text, decoded with exact, short and
// unbounded outputs; what decodes is encoded again and must decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "netsdk/http/httputil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Keeps inputs short and the length well within int32_t for the cast below.
    if (size > 16384) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data);
    const int32_t length = static_cast<int32_t>(size);
    // With a null output nothing is written; a negative result means the text is refused.
    const int32_t measured = Base64DecodedSize(length, text, nullptr);
    if (measured < 0) {
        return 0;
    }
    // The extra byte keeps the buffer from being empty when the measured size is 0; the limit
    // passed on stays the measured size.
    std::vector<uint8_t> exact(static_cast<size_t>(measured) + 1);
    const int32_t decoded = Base64DecodeBounded(text, length, exact.data(), measured);
    // Half the room, rounded down: a measured 5 gives a limit of 2, so the decoder must cope with
    // running out.
    std::vector<uint8_t> shortOutput(static_cast<size_t>(measured / 2) + 1);
    (void)Base64DecodeBounded(text, length, shortOutput.data(), measured / 2);
    std::vector<uint8_t> unbounded(static_cast<size_t>(measured) + 1);
    (void)Base64DecodedSize(length, text, unbounded.data());
    (void)Base64DecodeBool(length, text, unbounded.data());
    if (decoded > 0) {
        // Four characters for each started group of three, plus one spare: 4 bytes give 6 / 3 * 4
        // + 1 = 9.
        std::vector<char> encoded(static_cast<size_t>((decoded + 2) / 3 * 4 + 1));
        const int32_t encodedLength =
            TallisBase64Encode(decoded, reinterpret_cast<const char*>(exact.data()), encoded.data());
        std::vector<uint8_t> again(static_cast<size_t>(decoded) + 1);
        // The length is compared first, so memcmp runs only when both buffers hold that many
        // decoded bytes.
        if (Base64DecodeBounded(encoded.data(), encodedLength, again.data(), decoded) != decoded ||
            std::memcmp(again.data(), exact.data(), static_cast<size_t>(decoded)) != 0) {
            std::abort();
        }
    }
    return 0;
}
