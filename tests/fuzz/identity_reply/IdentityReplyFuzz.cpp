// The redirect of the identity service: status line and "location" header from the network, and
// the body of a failed reply as its log line shows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connect/identity/IdentityRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    vyx::services::HttpResponse response;
    response.statusCode = 302;
    response.headers["location"] = input;
    (void)vyx::apps::parseIdentityReply(response);
    // The token the request sent never survives into the line, and the line stays short.
    const std::string secret = "fuzz-secret-token";
    for (const std::string& body : {input, input + secret, "{\"error\":\"" + input + secret + "\"}"}) {
        const std::string shown = vyx::apps::replyBodyForLog(body, secret);
        if (shown.find(secret) != std::string::npos || shown.size() > vyx::apps::kLoggedReplyBodyBytes + 64) {
            std::abort();
        }
    }
    return 0;
}
