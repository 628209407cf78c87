/*
 * Prepares reply bodies for logging: JSON is parsed, values under telling names are replaced at
 * any level down to a depth limit, and the result is cut to length. Redaction precedes the cut
 * because cut JSON would no longer parse.
 */
#include "account/auth/LogRedaction.h"

#include <nlohmann/json.hpp>

#include "foundation/strings/StringUtils.h"

namespace vyx::auth {

namespace {

constexpr const char* kRedacted = "<redacted>";
constexpr int kMaxDepth = 32;

// Matches parts of names, ignoring case, so "access_token" is hidden and so is "errorCode".
bool secretName(const std::string& name) {
    const std::string lower = foundation::toLower(name);
    for (const char* word : {"token", "code", "secret", "password", "cookie", "key"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void redact(nlohmann::json& value, int depth) {
    // Bounds the recursion; whatever lies deeper is replaced whole.
    if (depth > kMaxDepth) {
        value = kRedacted;
        return;
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (secretName(it.key())) {
                it.value() = kRedacted;
            } else {
                redact(it.value(), depth + 1);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            redact(element, depth + 1);
        }
    }
}

} // namespace

std::string bodyForLog(const std::string& body, size_t limit) {
    std::string text = body;
    // Only small documents are parsed; a bigger one is cut below anyway.
    if (body.size() <= 64 * 1024) {
        // With exceptions off, text that is not JSON yields a discarded value instead of throwing.
        nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
        if (!json.is_discarded() && (json.is_object() || json.is_array())) {
            redact(json, 0);
            text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    if (text.size() > limit) {
        text = text.substr(0, limit) + "...";
    }
    return text;
}

} // namespace vyx::auth
