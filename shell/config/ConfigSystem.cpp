#include "shell/config/ConfigSystem.h"

#include <cstdlib>
#include <stdexcept>

#include "foundation/strings/StringUtils.h"

namespace vyx::services::settings {

ConfigSystem* gConfigSystem = nullptr;

namespace {

size_t scopeIndex(ConfigScope scope) {
    const auto index = static_cast<size_t>(scope);
    return index < ConfigSystem::kScopeCount ? index : 0;
}

} // namespace

template <typename Fn>
auto ConfigSystem::readValue(const std::string& key, Fn&& fn) const {
    // Getters run everywhere and often: fold the key into a per-thread buffer, not a new string.
    thread_local std::string folded;
    folded.assign(key);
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
    return readValue(
        key, [&](const std::string* v) { return v != nullptr ? std::atoi(v->c_str()) : defaultValue; });
}

unsigned ConfigSystem::getUInt(const std::string& key, unsigned defaultValue) const {
    return readValue(key, [&](const std::string* v) {
        if (v == nullptr) {
            return defaultValue;
        }
        KVPs one;
        one.set(key, *v);
        try {
            return one.getUInt(key, defaultValue);
        } catch (const std::exception&) {
            return defaultValue;
        }
    });
}

int64_t ConfigSystem::getInt64(const std::string& key, int64_t defaultValue) const {
    return readValue(key, [&](const std::string* v) {
        return v != nullptr ? static_cast<int64_t>(std::strtoll(v->c_str(), nullptr, 10)) : defaultValue;
    });
}

uint64_t ConfigSystem::getUInt64(const std::string& key, uint64_t defaultValue) const {
    return readValue(key, [&](const std::string* v) {
        if (v == nullptr) {
            return defaultValue;
        }
        try {
            return static_cast<uint64_t>(std::stoull(*v, nullptr, 10));
        } catch (const std::exception&) {
            return defaultValue;
        }
    });
}

bool ConfigSystem::getBool(const std::string& key, bool defaultValue) const {
    return readValue(key, [&](const std::string* v) {
        if (v == nullptr) {
            return defaultValue;
        }
        return !(*v == "0" || *v == "false");
    });
}

bool ConfigSystem::contains(const std::string& key) const {
    return readValue(key, [](const std::string* v) { return v != nullptr; });
}

KVPs ConfigSystem::scopeValues(ConfigScope scope) const {
    KVPs out;
    Vey::Thread::ReaderLock lock(mMutex);
    for (const std::string& key : mScopeKeys[scopeIndex(scope)]) {
        if (const std::string* value = mValues.find(key)) {
            out.set(key, *value);
        }
    }
    return out;
}

void ConfigSystem::set(const std::string& key, const std::string& value, ConfigScope scope) {
    std::string k = foundation::toLower(key);
    {
        Vey::Thread::WriterLock lock(mMutex);
        mScopeKeys[scopeIndex(scope)].insert(k);
        mValues.set(k, value);
    }
    notifyListeners(scope, key);
}

void ConfigSystem::set(const std::string& key, const char* value, ConfigScope scope) {
    set(key, std::string(value != nullptr ? value : ""), scope);
}

void ConfigSystem::set(const std::string& key, int value, ConfigScope scope) {
    set(key, std::to_string(value), scope);
}

void ConfigSystem::set(const std::string& key, bool value, ConfigScope scope) {
    set(key, std::string(value ? "1" : "0"), scope);
}

void ConfigSystem::applyValues(const KVPs& map, ConfigScope scope) {
    for (const auto& [key, value] : map) {
        set(key, value, scope);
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

} // namespace vyx::services::settings
