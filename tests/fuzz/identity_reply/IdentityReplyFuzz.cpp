// The redirect of the identity service: status line and "location" header from the network.
#include <cstddef>
#include <cstdint>
#include <string>

#include "connect/identity/IdentityRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vyx::services::HttpResponse response;
    response.statusCode = 302;
    response.headers["location"] = std::string(reinterpret_cast<const char*>(data), size);
    (void)vyx::apps::parseIdentityReply(response);
    return 0;
}
