#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/kvps/KVPs.h"
#include "foundation/util/ListenerList.h"

namespace vyx::services::settings {

enum class ConfigScope : int32_t {
    Scope0 = 0,
    Application = 1,
    User = 2,
    Scope3 = 3,
    Scope4 = 4,
    Scope5 = 5,
    Machine = 6,
};

using ConfigListener = std::function<void(ConfigScope scope, const std::string& key)>;

// The process-wide settings store. Keys are folded to lower case; the value written last wins
// whatever its scope. Listeners get the key as the writer spelled it and run outside every lock.
class ConfigSystem {
public:
    static constexpr size_t kScopeCount = 7;

    ConfigSystem() = default;
    ConfigSystem(const ConfigSystem&) = delete;
    ConfigSystem& operator=(const ConfigSystem&) = delete;

    std::string get(const std::string& key, const std::string& defaultValue = std::string()) const;
    std::string getLower(const std::string& key, const std::string& defaultValue) const;
    // A value that is no decimal number of the getter's type (or does not fit it: a negative for an
    // unsigned getter, a number beyond the type's range) gives the default and one WARN line naming
    // the key, the layer that set it and the type expected; getInt64 keeps turning numbers beyond
    // its range into the nearest limit.
    int getInt(const std::string& key, int defaultValue) const;
    unsigned getUInt(const std::string& key, unsigned defaultValue) const;
    // Ports: 65536 and above are out of range, never cut to their low 16 bits.
    uint16_t getUInt16(const std::string& key, uint16_t defaultValue) const;
    int64_t getInt64(const std::string& key, int64_t defaultValue) const;
    uint64_t getUInt64(const std::string& key, uint64_t defaultValue) const;
    // "0" and "false" are false, anything else is true; a value other than those two, "1" and
    // "true" keeps that meaning and is named once in a WARN line with the truth value taken.
    bool getBool(const std::string& key, bool defaultValue) const;
    bool contains(const std::string& key) const;
    KVPs scopeValues(ConfigScope scope) const;

    void set(const std::string& key, const std::string& value, ConfigScope scope);
    void set(const std::string& key, const char* value, ConfigScope scope);
    void set(const std::string& key, int value, ConfigScope scope);
    void set(const std::string& key, bool value, ConfigScope scope);
    // `layer` names where the value came from (a file or resource) in the lines about it; without
    // one the scope is named.
    void setFromLayer(const std::string& key, const std::string& value, ConfigScope scope,
                      const std::string& layer);
    void applyValues(const KVPs& map, ConfigScope scope, const std::string& layer = std::string());

    int32_t addListener(ConfigListener listener);
    // Safe from inside a listener, including the one being removed.
    bool removeListener(int32_t id);
    void notifyListeners(ConfigScope scope, const std::string& key) const;

private:
    using Signature = void(ConfigScope, const std::string&);

    template <typename Fn>
    auto readValue(const std::string& key, Fn&& fn) const;
    template <typename T>
    T readNumber(const std::string& key, T defaultValue, const char* typeName) const;
    void warnWrongType(const std::string& key, const std::string& value, const char* typeName,
                       const std::string& defaultText) const;
    // The layer that wrote the key's value, as the WARN lines name it; empty when the key was
    // already reported for this value.
    std::string originToWarnAbout(const std::string& key) const;

    foundation::ListenerList<Signature> mListeners;
    mutable Vey::Thread::StdSharedMutex mMutex;
    KVPs mValues VEY_GUARDED_BY(mMutex);
    std::array<std::unordered_set<std::string>, kScopeCount> mScopeKeys VEY_GUARDED_BY(mMutex);
    // Folded key -> the layer and scope that wrote its value last.
    std::unordered_map<std::string, std::pair<std::string, ConfigScope>> mOrigins VEY_GUARDED_BY(mMutex);
    // Keys whose value was already reported as of the wrong type; a new value is reported again.
    mutable Vey::Thread::StdMutex mWarnedMutex;
    mutable std::unordered_set<std::string> mWarned VEY_GUARDED_BY(mWarnedMutex);
};

// A setting's value as a log line may show it: a secret setting's value is redacted, any other is
// bounded and has its control bytes escaped, so that no layer can forge or split a line.
std::string settingValueForLog(const std::string& key, const std::string& value);

// Null until the application shell creates the store and after it destroys it.
extern ConfigSystem* gConfigSystem;

} // namespace vyx::services::settings
