#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread/ThreadAnnotations.h"

namespace vyx::foundation {

// Process-wide store of immutable shared domain objects, keyed by type name and key text, so that
// messages carry only a 64-bit key. Every operation holds the store's one mutex.
class DataStore {
public:
    struct Entry {
        uint64_t typeHash = 0;
        uint64_t keyHash = 0;
        std::shared_ptr<const void> object;
    };

    static std::unique_ptr<DataStore> create();
    static void destroy(std::unique_ptr<DataStore> store);

    // FNV-1a-64(typeName) XOR (FNV-1a-64(key) * 31).
    static uint64_t makeKey(std::string_view typeName, std::string_view key, uint64_t& typeHashOut,
                            uint64_t& keyHashOut);
    static uint64_t makeKey(std::string_view typeName, std::string_view key);

    // Stores the object unless its key is taken. keyOut is all bits set on refusal, and
    // handleOut then keeps its value; otherwise they receive the store key and a new removal handle.
    void add(std::shared_ptr<const void> object, std::string_view typeName, std::string_view key,
             uint64_t& keyOut, uint64_t& handleOut);
    // An unknown or spent handle changes nothing.
    void remove(uint64_t handle);
    [[nodiscard]] bool find(uint64_t storeKey, Entry& entryOut) const;

    // The stored object as T; the key must have been made from T's type name. Empty when absent.
    template <typename T>
    std::shared_ptr<const T> get(uint64_t storeKey) const {
        Entry entry;
        if (!find(storeKey, entry)) {
            return nullptr;
        }
        return std::static_pointer_cast<const T>(entry.object);
    }
    template <typename T>
    std::shared_ptr<const T> get(std::string_view typeName, std::string_view key) const {
        return get<T>(makeKey(typeName, key));
    }

    // The configuration environment's name, read by the GraphQL client; empty at creation.
    std::string environment() const;
    void setEnvironment(std::string name);

    ~DataStore();
    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;

private:
    DataStore();

    mutable Vey::Thread::StdMutex mMutex;
    std::unordered_map<uint64_t, Entry> mEntries VEY_GUARDED_BY(mMutex);
    std::unordered_map<uint64_t, uint64_t> mHandles VEY_GUARDED_BY(mMutex);
    std::mt19937_64 mGenerator VEY_GUARDED_BY(mMutex);
    std::string mEnvironment VEY_GUARDED_BY(mMutex);
};

// The process's store; null outside the application object's life.
extern DataStore* gDataStore;

} // namespace vyx::foundation
