/*
 * Keeps settings as text in one locked map and converts them on reading, so a wrongly typed value
 * shows up at the getter, not at the writer. Writes pass through setFromLayer, which stores the
 * value with its scope and origin, clears the key's reported mark and then tells the listeners.
 * Single-key reads pass through readValue, which runs a callback under the reader lock; callers
 * copy out what they need and log afterwards. mMutex and mWarnedMutex are taken one after the
 * other, never nested, so there is no lock order to keep between them.
 */
#include "shell/config/ConfigSystem.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "foundation/logging/Log.h"
#include "foundation/logging/LogFormatter.h"
#include "foundation/strings/StringUtils.h"
#include "shell/config/ConfigFiles.h"

namespace vyx::services::settings {

ConfigSystem* gConfigSystem = nullptr;

namespace {

// A negative scope turns into a huge size_t, so the one comparison catches it too; a scope outside
// 0 to 6 lands in slot 0.
size_t scopeIndex(ConfigScope scope) {
    const auto index = static_cast<size_t>(scope);
    return index < ConfigSystem::kScopeCount ? index : 0;
}

const char* scopeName(ConfigScope scope) {
    static const char* const kNames[ConfigSystem::kScopeCount] = {"Scope0", "Application", "User",   "Scope3",
                                                                  "Scope4", "Scope5",      "Machine"};
    return kNames[scopeIndex(scope)];
}

// What a file put in a setting (key, value or layer name) reaches the log bounded and escaped.
std::string loggedText(const std::string& text) {
    // Cut before escaping, so the limit counts original bytes and no escape sequence is split.
    constexpr size_t kMax = 64;
    return escapeLogText(text.size() <= kMax ? text : text.substr(0, kMax) + "...");
}

// Result of parseDecimal. ok and overflow are never both true, magnitude is the number only when
// ok is set, and malformed text leaves both false.
struct NumberParse {
    bool ok = false;
    bool overflow = false;
    bool negative = false;
    uint64_t magnitude = 0;
};

// Leading and trailing white space, an optional sign ('-' only where allowed), then decimal digits
// and nothing else.
NumberParse parseDecimal(const std::string& text, bool allowMinus) {
    NumberParse out;
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    size_t i = 0;
    while (i < text.size() && space(text[i])) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || (allowMinus && text[i] == '-'))) {
        out.negative = text[i] == '-';
        ++i;
    }
    const size_t firstDigit = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap unnoticed: the next step
        // fits only when magnitude <= (UINT64_MAX - digit) / 10. The scan goes on after an
        // overflow, so "99999999999999999999x" still ends up malformed rather than too large.
        if (out.magnitude > (UINT64_MAX - digit) / 10) {
            out.overflow = true;
        } else {
            out.magnitude = out.magnitude * 10 + digit;
        }
        ++i;
    }
    const bool digits = i > firstDigit;
    while (i < text.size() && space(text[i])) {
        ++i;
    }
    const bool wellFormed = digits && i == text.size();
    out.overflow = out.overflow && wellFormed;
    out.ok = wellFormed && !out.overflow;
    return out;
}

} // namespace

// Has to stay above its callers, because the auto return type is deduced from this body. fn gets a
// pointer to the stored text, or null when the key is absent. The pointer may be used only while
// the lock is held, so fn copies what it needs and must not call back into the store.
template <typename Fn>
auto ConfigSystem::readValue(const std::string& key, Fn&& fn) const {
    // Getters run everywhere and often: fold the key into a per-thread buffer, not a new string.
    thread_local std::string folded;
    folded.assign(key);
    // Folds only A to Z; the setters fold with foundation::toLower, and the two must agree on a
    // key or the lookup misses it.
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    Vey::Thread::ReaderLock lock(mMutex);
    return fn(mValues.find(std::string_view(folded)));
}

std::string ConfigSystem::get(const std::string& key, const std::string& defaultValue) const {
    return readValue(key, [&](const std::string* v) { return v != nullptr ? *v : defaultValue; });
}

std::string ConfigSystem::getLower(const std::string& key, const std::string& defaultValue) const {
    return foundation::toLower(get(key, defaultValue));
}

int ConfigSystem::getInt(const std::string& key, int defaultValue) const {
    return readNumber<int>(key, defaultValue, "an integer");
}

unsigned ConfigSystem::getUInt(const std::string& key, unsigned defaultValue) const {
    return readNumber<unsigned>(key, defaultValue, "an unsigned 32-bit integer");
}

uint16_t ConfigSystem::getUInt16(const std::string& key, uint16_t defaultValue) const {
    return readNumber<uint16_t>(key, defaultValue, "an unsigned 16-bit integer");
}

int64_t ConfigSystem::getInt64(const std::string& key, int64_t defaultValue) const {
    return readNumber<int64_t>(key, defaultValue, "a 64-bit integer");
}

uint64_t ConfigSystem::getUInt64(const std::string& key, uint64_t defaultValue) const {
    return readNumber<uint64_t>(key, defaultValue, "an unsigned 64-bit integer");
}

template <typename T>
T ConfigSystem::readNumber(const std::string& key, T defaultValue, const char* typeName) const {
    // Copied out so that the warning comes after the lock is released, as warnWrongType locks
    // mMutex again. An absent key gives the default silently, while an empty value is reported.
    std::optional<std::string> text = readValue(key, [](const std::string* v) {
        return v != nullptr ? std::optional<std::string>(*v) : std::nullopt;
    });
    if (!text) {
        return defaultValue;
    }
    const NumberParse parsed = parseDecimal(*text, std::is_signed_v<T>);
    if (parsed.ok) {
        if constexpr (std::is_signed_v<T>) {
            // The negative side reaches one further: for int, 2147483648 is accepted only with a
            // minus. Negating it as unsigned avoids signed overflow, and the cast gives
            // -2147483648.
            if (parsed.negative ? parsed.magnitude <= static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1
                                : parsed.magnitude <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                return parsed.negative ? static_cast<T>(0 - parsed.magnitude)
                                       : static_cast<T>(parsed.magnitude);
            }
            // Only getInt64 clamps, and without a warning. Magnitudes up to UINT64_MAX arrive
            // here; larger ones take the overflow branch below.
            if (std::is_same_v<T, int64_t>) {
                return parsed.negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
            }
        } else if (parsed.magnitude <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            return static_cast<T>(parsed.magnitude);
        }
    } else if (parsed.overflow && std::is_same_v<T, int64_t>) {
        return parsed.negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
    warnWrongType(key, *text, typeName, std::to_string(defaultValue));
    return defaultValue;
}

std::string ConfigSystem::originToWarnAbout(const std::string& key) const {
    std::string folded = foundation::toLower(key);
    std::string layer;
    ConfigScope scope = ConfigScope::Scope0;
    {
        Vey::Thread::ReaderLock lock(mMutex);
        const auto origin = mOrigins.find(folded);
        if (origin != mOrigins.end()) {
            layer = origin->second.first;
            scope = origin->second.second;
        }
    }
    {
        Vey::Thread::LockGuard lock(mWarnedMutex);
        // insert tells whether the key was new, so check and mark are one step under the lock: of
        // several threads reading the same bad value at once, one logs it and the others get an
        // empty string.
        if (!mWarned.insert(folded).second) {
            return std::string();
        }
    }
    // Values written through set carry no layer name, so the scope stands in; the result must not
    // be empty, which callers take as already reported.
    if (layer.empty()) {
        return std::string("the ") + scopeName(scope) + " scope";
    }
    return "layer [" + loggedText(layer) + "]";
}

void ConfigSystem::warnWrongType(const std::string& key, const std::string& value, const char* typeName,
                                 const std::string& defaultText) const {
    const std::string origin = originToWarnAbout(key);
    if (origin.empty()) {
        return;
    }
    VYX_LOG_WARN("Setting [{}] from {} is not {} [{}]; the default {} is used", loggedText(key), origin,
                 typeName, settingValueForLog(key, value), defaultText);
}

bool ConfigSystem::getBool(const std::string& key, bool defaultValue) const {
    enum class Truth { Absent, False, True, OtherText };
    std::string other;
    const Truth truth = readValue(key, [&](const std::string* v) {
        if (v == nullptr) {
            return Truth::Absent;
        }
        if (*v == "0" || *v == "false") {
            return Truth::False;
        }
        if (*v == "1" || *v == "true") {
            return Truth::True;
        }
        other = *v;
        return Truth::OtherText;
    });
    switch (truth) {
    case Truth::Absent:
        return defaultValue;
    case Truth::False:
        return false;
    case Truth::True:
        return true;
    case Truth::OtherText:
        break;
    }
    // Any text but "0" and "false" is true; one that is not "1" or "true" either ("off", "no",
    // "False") most likely meant otherwise, so it is named.
    const std::string origin = originToWarnAbout(key);
    if (!origin.empty()) {
        VYX_LOG_WARN("Setting [{}] from {} is not a truth value [{}]; it is taken as true", loggedText(key),
                     origin, settingValueForLog(key, other));
    }
    return true;
}

bool ConfigSystem::contains(const std::string& key) const {
    return readValue(key, [](const std::string* v) { return v != nullptr; });
}

KVPs ConfigSystem::scopeValues(ConfigScope scope) const {
    KVPs out;
    Vey::Thread::ReaderLock lock(mMutex);
    // A key stays listed in each scope that wrote it, but has one value: written in Machine and
    // then in Application, it shows the Application value under both.
    for (const std::string& key : mScopeKeys[scopeIndex(scope)]) {
        if (const std::string* value = mValues.find(key)) {
            out.set(key, *value);
        }
    }
    return out;
}

void ConfigSystem::set(const std::string& key, const std::string& value, ConfigScope scope) {
    setFromLayer(key, value, scope, std::string());
}

void ConfigSystem::setFromLayer(const std::string& key, const std::string& value, ConfigScope scope,
                                const std::string& layer) {
    std::string k = foundation::toLower(key);
    {
        Vey::Thread::WriterLock lock(mMutex);
        mScopeKeys[scopeIndex(scope)].insert(k);
        mValues.set(k, value);
        mOrigins[k] = {layer, scope};
    }
    {
        Vey::Thread::LockGuard lock(mWarnedMutex);
        mWarned.erase(k);
    }
    // Both locks are released by now, so a listener may read or write the store. It is called even
    // when the value did not change.
    notifyListeners(scope, key);
}

// Without this overload a string literal would pick the bool one, because pointer to bool is a
// built-in conversion and beats the one to std::string; "off" would be stored as "1".
void ConfigSystem::set(const std::string& key, const char* value, ConfigScope scope) {
    set(key, std::string(value != nullptr ? value : ""), scope);
}

void ConfigSystem::set(const std::string& key, int value, ConfigScope scope) {
    set(key, std::to_string(value), scope);
}

void ConfigSystem::set(const std::string& key, bool value, ConfigScope scope) {
    set(key, std::string(value ? "1" : "0"), scope);
}

// Locks and notifies key by key, so a listener can run before the rest of the layer is in.
void ConfigSystem::applyValues(const KVPs& map, ConfigScope scope, const std::string& layer) {
    for (const auto& [key, value] : map) {
        setFromLayer(key, value, scope, layer);
    }
}

int32_t ConfigSystem::addListener(ConfigListener listener) {
    return mListeners.addListener(std::move(listener));
}

bool ConfigSystem::removeListener(int32_t id) {
    return mListeners.removeListener(id);
}

void ConfigSystem::notifyListeners(ConfigScope scope, const std::string& key) const {
    mListeners.notifyListeners(scope, key);
}

// Redaction goes by the key alone, so a malformed secret stays hidden in the warnings too.
std::string settingValueForLog(const std::string& key, const std::string& value) {
    return isSecretSettingKey(key) ? std::string(kRedactedValue) : loggedText(value);
}

} // namespace vyx::services::settings
