#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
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
    int getInt(const std::string& key, int defaultValue) const;
    // A value that is no number (or does not fit) gives the default.
    unsigned getUInt(const std::string& key, unsigned defaultValue) const;
    int64_t getInt64(const std::string& key, int64_t defaultValue) const;
    uint64_t getUInt64(const std::string& key, uint64_t defaultValue) const;
    bool getBool(const std::string& key, bool defaultValue) const;
    bool contains(const std::string& key) const;
    KVPs scopeValues(ConfigScope scope) const;

    void set(const std::string& key, const std::string& value, ConfigScope scope);
    void set(const std::string& key, const char* value, ConfigScope scope);
    void set(const std::string& key, int value, ConfigScope scope);
    void set(const std::string& key, bool value, ConfigScope scope);
    void applyValues(const KVPs& map, ConfigScope scope);

    int32_t addListener(ConfigListener listener);
    // Safe from inside a listener, including the one being removed.
    bool removeListener(int32_t id);
    void notifyListeners(ConfigScope scope, const std::string& key) const;

private:
    using Signature = void(ConfigScope, const std::string&);

    template <typename Fn>
    auto readValue(const std::string& key, Fn&& fn) const;

    foundation::ListenerList<Signature> mListeners;
    mutable Vey::Thread::StdSharedMutex mMutex;
    KVPs mValues VEY_GUARDED_BY(mMutex);
    std::array<std::unordered_set<std::string>, kScopeCount> mScopeKeys VEY_GUARDED_BY(mMutex);
};

// Null until the application shell creates the store and after it destroys it.
extern ConfigSystem* gConfigSystem;

} // namespace vyx::services::settings
