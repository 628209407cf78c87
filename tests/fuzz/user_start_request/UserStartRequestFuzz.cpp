// Fuzz target for the start helper's request reader: the input is what the helper reads from its
// request descriptor. A request it takes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/launch/UserStartRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    vyx::apps::UserStartRequest request;
    const char* bytes = reinterpret_cast<const char*>(data);
    if (vyx::apps::decodeUserStartRequest(bytes, size, request) &&
        vyx::apps::encodeUserStartRequest(request) != std::string(bytes, size)) {
        std::abort();
    }
    return 0;
}
