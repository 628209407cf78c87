/*
 * Turns Qt network error codes into HTTP-like statuses, adds an image size hint to requests for
 * the web front end, and shortens URLs for logging. The functions are independent of each other,
 * except that the hint asks for the configured host on each call.
 */
#include "online/http/HttpTypes.h"

#include "foundation/strings/StringUtils.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::services {

const char* const kImageResolutionHeader = "x-quarro-max-img-res";
const char* const kImageResolutionValue = "1080";

int32_t statusForNetworkError(int networkError) {
    // Keyed by QNetworkReply::NetworkError values.
    switch (networkError) {
    case 5: // OperationCanceledError, also the time-out abort
    case 4: // TimeoutError
        return 408;
    case 105: // ProxyAuthenticationRequiredError
        return 407;
    case 201: // ContentAccessDenied
        return 403;
    case 202: // ContentOperationNotPermittedError
        return 405;
    case 203: // ContentNotFoundError
        return 404;
    case 204: // AuthenticationRequiredError
        return 401;
    case 206: // ContentConflictError
        return 409;
    case 207: // ContentGoneError
        return 410;
    case 401: // InternalServerError
        return 500;
    case 402: // OperationNotImplementedError
        return 501;
    case 403: // ServiceUnavailableError
        return 503;
    // Codes without a case end here: a refused connection (1), for example, gives 0.
    default:
        return 0;
    }
}

std::string webFrontendHost() {
    static const std::string kDefault = "www.quarro.com";
    auto* config = settings::gConfigSystem;
    // Without a configuration system the default host applies.
    return config != nullptr ? config->get("app.webFrontendHost", kDefault) : kDefault;
}

void addImageResolutionHint(const std::string& url, HttpHeaders& headers) {
    const std::string host = webFrontendHost();
    // An empty host setting turns the hint off.
    if (!host.empty() && foundation::containsIgnoreCase(url, host)) {
        // Replaces a value the caller has already set.
        headers[kImageResolutionHeader] = kImageResolutionValue;
    }
}

std::string redactUrl(const std::string& url) {
    // Cuts at whichever mark comes first: "/a?x=1#b" and "/a#b" both become "/a".
    const size_t cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

} // namespace vyx::services
