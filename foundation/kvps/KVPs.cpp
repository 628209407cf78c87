/*
 * Fills a text map from two line formats, converts its values when they are read, and writes it
 * out as JSON or joined pairs. File loading first goes through one reader that normalises line
 * ends, then through either the section-aware parser or the plain separator parser. Both store
 * through set(), so they add to what the map already holds and a later duplicate replaces an
 * earlier value. The typed getters share find() and use their default only when the key is
 * missing, not when its value fails to convert.
 */
#include "foundation/kvps/KVPs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/logging/Log.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/util/OwnFiles.h"

namespace vyx {

namespace {

// Text-mode reading: a CR before a LF is dropped, as the original platform's text mode does. Only a
// regular file of a settings file's size is read; a link, FIFO or folder is no file of ours.
bool readTextFile(const std::string& path, std::string& text) {
    std::string raw;
    const foundation::ReadFileResult result =
        foundation::readRegularFile(path, foundation::kMaxSettingsFileBytes, raw);
    if (result != foundation::ReadFileResult::Read) {
        // A missing file is an ordinary case and is not logged; other failures leave a warning.
        if (result != foundation::ReadFileResult::Missing) {
            VYX_LOG_WARN("Skipping file '{}': {}", path, foundation::toString(result));
        }
        return false;
    }
    text.clear();
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // Only a CR directly before a LF is dropped; a lone CR, also one at the very end, is kept.
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            continue;
        }
        text.push_back(raw[i]);
    }
    return true;
}

// Each end is handled on its own, so the quotes need not match or come in pairs. The second empty
// check covers a text that is a single quote character.
std::string unquote(std::string t) {
    if (!t.empty() && foundation::isQuote(t.front())) {
        t.erase(0, 1);
    }
    if (!t.empty() && foundation::isQuote(t.back())) {
        t.pop_back();
    }
    return t;
}

// Reads an unsigned decimal number as a 32-bit "unsigned long" conversion does: a leading minus
// wraps, a magnitude beyond 32 bits is out of range.
unsigned toUInt32(const std::string& text) {
    const char* begin = text.c_str();
    while (*begin == ' ' || (*begin >= '\t' && *begin <= '\r')) {
        ++begin;
    }
    const char* p = begin;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // strtoull would itself accept blanks and a second sign, so a digit is required here: "+-5" is
    // rejected instead of wrapping.
    if (*p < '0' || *p > '9') {
        throw std::invalid_argument("invalid stoul argument");
    }
    // strtoull sets errno only on failure, so an old ERANGE would otherwise be taken for its own.
    errno = 0;
    char* end = nullptr;
    const unsigned long long magnitude = std::strtoull(p, &end, 10);
    // The second test is needed where unsigned long long is wider than 32 bits: 4294967296
    // converts without error but is out of range here.
    if (errno == ERANGE || magnitude > std::numeric_limits<uint32_t>::max()) {
        throw std::out_of_range("stoul argument out of range");
    }
    const uint32_t value = static_cast<uint32_t>(magnitude);
    // Unsigned subtraction wraps by definition, so "-1" gives 4294967295. Text after the digits is
    // ignored, and "12abc" gives 12.
    return negative ? static_cast<unsigned>(0u - value) : value;
}

} // namespace

void KVPs::set(const std::string& key, const std::string& value) {
    mValues[key] = value;
}

void KVPs::set(const std::string& key, const char* value) {
    // A null pointer is stored as an empty value, so the key still exists afterwards and
    // contains() finds it.
    mValues[key] = value != nullptr ? value : "";
}

bool KVPs::contains(const std::string& key) const {
    return mValues.find(key) != mValues.end();
}

// The pointer refers to the map's own string. It survives the insertion of other keys, but a later
// set() on the same key changes the text behind it.
const std::string* KVPs::find(std::string_view key) const {
    const auto it = mValues.find(key);
    return it == mValues.end() ? nullptr : &it->second;
}

std::string KVPs::getString(const std::string& key, const std::string& defaultValue) const {
    const std::string* value = find(key);
    return value != nullptr ? *value : defaultValue;
}

std::string KVPs::getString(const std::string& key, const char* defaultValue) const {
    const std::string* value = find(key);
    return value != nullptr ? *value : std::string(defaultValue != nullptr ? defaultValue : "");
}

int KVPs::getInt(const std::string& key, int defaultValue) const {
    const std::string* value = find(key);
    // Text that does not start with a number gives 0, not the default.
    return value != nullptr ? std::atoi(value->c_str()) : defaultValue;
}

unsigned KVPs::getUInt(const std::string& key, unsigned defaultValue) const {
    const std::string* value = find(key);
    return value != nullptr ? toUInt32(*value) : defaultValue;
}

uint64_t KVPs::getUInt64(const std::string& key, uint64_t defaultValue) const {
    const std::string* value = find(key);
    // stoull throws on text without a number and on overflow, so callers must expect exceptions
    // from a badly written value.
    return value != nullptr ? static_cast<uint64_t>(std::stoull(*value, nullptr, 10)) : defaultValue;
}

int64_t KVPs::getInt64(const std::string& key, int64_t defaultValue) const {
    const std::string* value = find(key);
    // strtoll does not throw: text without a number gives 0, and a value out of range becomes the
    // nearest 64-bit limit.
    return value != nullptr ? static_cast<int64_t>(std::strtoll(value->c_str(), nullptr, 10)) : defaultValue;
}

bool KVPs::getBool(const std::string& key, bool defaultValue) const {
    const std::string* value = find(key);
    if (value == nullptr) {
        return defaultValue;
    }
    // The comparison is exact, so any other text, including an empty value or "False", counts as
    // true.
    return !(*value == "0" || *value == "false");
}

// The section name becomes a key prefix that lasts until the next section line: port = "80" below
// [server] is stored as server.port with the value 80. Keys before the first section have no
// prefix.
void KVPs::addFromTomlString(const std::string& text) {
    std::string prefix;
    for (const std::string& line : foundation::split(text, '\n')) {
        const std::string cleaned = foundation::trim(line);
        if (cleaned.empty() || cleaned.front() == '#') {
            continue;
        }
        if (cleaned.front() == '[' && cleaned.back() == ']') {
            prefix = foundation::trim(foundation::substringBetween(cleaned, "[", "]")) + ".";
            continue;
        }
        // The first equals sign divides the line, so a value may contain more of them.
        const size_t eq = cleaned.find('=');
        if (eq == std::string::npos) {
            VYX_LOG_ERROR("Could not parse [%s] from cfg", line.c_str());
            continue;
        }
        const std::string key = prefix + unquote(foundation::trim(cleaned.substr(0, eq)));
        const std::string value = foundation::trim(cleaned.substr(eq + 1));
        // Bare true and false are stored as 1 and 0, so getInt() can read them as well as
        // getBool(). A line with nothing after the equals sign stores nothing and leaves an
        // earlier value alone, while a quoted empty text does store an empty value.
        if (value == "true") {
            set(key, "1");
        } else if (value == "false") {
            set(key, "0");
        } else if (!value.empty()) {
            set(key, unquote(value));
        }
    }
}

KVPs KVPs::filter(const Predicate& predicate) const {
    KVPs out;
    for (const auto& [key, value] : mValues) {
        if (predicate(key, value)) {
            out.mValues.emplace(key, value);
        }
    }
    return out;
}

// Values stay JSON strings even when they look like numbers. Starting from an explicit object
// makes an empty map give {} and not null. dump() throws if a text is not valid UTF-8.
std::string KVPs::toJson() const {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : mValues) {
        object[key] = value;
    }
    return object.dump();
}

// Pairs come in the hash map's order, which is unspecified, so callers must not rely on it.
// Encoding applies to keys and values, never to the separators.
std::string KVPs::join(const std::string& kvSeparator, const std::string& pairSeparator, bool encode) const {
    std::string out;
    bool first = true;
    for (const auto& [key, value] : mValues) {
        if (!first) {
            out.append(pairSeparator);
        }
        first = false;
        out.append(encode ? foundation::percentEncode(key) : key);
        out.append(kvSeparator);
        out.append(encode ? foundation::percentEncode(value) : value);
    }
    return out;
}

// Entries already in the map stay unless the file names the same key, so files can be loaded in
// layers. On failure the map is untouched.
bool KVPs::loadFromFile(const std::string& path, KVPs& into) {
    std::string text;
    if (!readTextFile(path, text)) {
        return false;
    }
    into.addFromTomlString(text);
    return true;
}

bool KVPs::loadFromStream(std::istream& in, KVPs& into) {
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    into.addFromTomlString(text);
    return true;
}

bool saveKVPsToIniFile(const std::string& path, const KVPs& values, const std::string& kvSeparator) {
    // Settings and cookies may hold secrets: the file is its owner's alone from the first byte, and
    // a crash or a full disk never leaves a half-written file in its place.
    const foundation::SaveFileResult result =
        foundation::saveOwnerOnlyFile(path, values.join(kvSeparator, "\n", false));
    switch (result) {
    case foundation::SaveFileResult::Saved:
        return true;
    case foundation::SaveFileResult::OpenFailed:
        VYX_LOG_ERROR("Unable to open file: '%s' !", path.c_str());
        return false;
    case foundation::SaveFileResult::UnsafeFolder:
        VYX_LOG_ERROR("Unable to write file: '%s' ! (%s)", path.c_str(), foundation::toString(result));
        return false;
    // Any other failure also returns false, so only Saved counts as success.
    default:
        VYX_LOG_ERROR("Unable to write file: '%s' !", path.c_str());
        return false;
    }
}

namespace foundation {

bool loadKeyValueFile(const std::string& path, KVPs& into, const std::string& kvSeparator) {
    std::string text;
    if (!readTextFile(path, text)) {
        return false;
    }
    // Comment stripping is off, so a # or // inside a value, as in a web address, is kept.
    parseKeyValuePairs(into, text, kvSeparator, "\n", false);
    return true;
}

// Splits the text into pairs, and each pair at its first key separator: a=b=c gives key a with
// value b=c. A pair without that separator becomes a key with an empty value.
void parseKeyValuePairs(KVPs& into, const std::string& text, const std::string& kvSeparator,
                        const std::string& pairSeparator, bool stripComments) {
    if (text.empty()) {
        return;
    }
    // An empty separator turns into a NUL character, which ordinary text does not contain, so no
    // split takes place.
    const char kvSep = kvSeparator.empty() ? '\0' : kvSeparator.front();
    const char pairSep = pairSeparator.empty() ? '\0' : pairSeparator.front();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(pairSep, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string pair = text.substr(start, end - start);
        if (stripComments) {
            size_t cut = pair.find('#');
            const size_t slash = pair.find('/');
            if (slash != std::string::npos && slash + 1 < pair.size() && pair[slash + 1] == '/') {
                // npos is the largest size_t, so min() picks the slash position when there is no #
                // in the pair.
                cut = std::min(cut, slash);
            }
            if (cut != std::string::npos) {
                pair.erase(cut);
            }
        }
        const size_t sep = pair.find(kvSep);
        std::string key = trim(sep == std::string::npos ? pair : pair.substr(0, sep));
        std::string value = sep == std::string::npos ? std::string() : trim(pair.substr(sep + 1));
        // Drops blank lines and lines that begin as comments, even when stripComments is false.
        if (!key.empty() && key.front() != '/' && key.front() != '#') {
            into.set(key, value);
        }
        // The last pair has no separator after it. Text that ends in a separator gives one more
        // empty pair, which the key check drops.
        if (end >= text.size()) {
            break;
        }
        start = end + 1;
    }
}

} // namespace foundation
} // namespace vyx
