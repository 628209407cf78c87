#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace vyx::services {

using HttpHeaders = std::unordered_map<std::string, std::string>;

struct HttpRequest {
    enum Priority : uint32_t { Low = 0, Normal = 1, High = 2 };
    enum Method : uint32_t { Get = 0, Head = 1, Post = 2, Put = 3, Delete = 4 };

    std::string url;
    HttpHeaders headers;
    std::string body;
    std::string filePath; // when set, the payload is read from this file instead of body
    std::function<void(int64_t done, int64_t total)> progressCallback;
    uint32_t priority = Normal;
    uint32_t method = Get;
    int64_t timeoutMs = 0; // 0 or less: no time-out
};

struct HttpResponse {
    std::string url;
    HttpHeaders headers; // names lower-cased
    std::string body;
    int32_t statusCode = 0; // HTTP status, HTTP-like transport status, or 0
    int64_t elapsedMs = 0;
    std::string errorText; // the network error's text when no usable reply came (URL queries removed)
};

using ResponseCallback = std::function<void(HttpRequest request, HttpResponse response)>;

// HTTP-like status for a Qt network error code; 0 when the error has no entry.
int32_t statusForNetworkError(int networkError);

// Header added to requests for the web front end, and its value.
extern const char* const kImageResolutionHeader;
extern const char* const kImageResolutionValue;
// Host of the web front end whose requests get the image size hint ("app.webFrontendHost").
std::string webFrontendHost();
// Sets the image size hint on `headers` when `url` names the web front end.
void addImageResolutionHint(const std::string& url, HttpHeaders& headers);

// `url` without its query and fragment, for log lines: queries carry codes and tokens.
std::string redactUrl(const std::string& url);

} // namespace vyx::services
