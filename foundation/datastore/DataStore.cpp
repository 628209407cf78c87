/*
 * Keeps shared objects in one map by store key and a second map from random removal handles to
 * those keys. add fills both maps under a single lock and remove empties both, so a live handle
 * leads to its entry. Readers compute the same key with makeKey and get a shared_ptr copy, which
 * keeps the object alive even if it is removed meanwhile.
 */
#include "foundation/datastore/DataStore.h"

namespace vyx::foundation {

DataStore* gDataStore = nullptr;

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t fnv1a(std::string_view text) {
    uint64_t hash = kFnvOffset;
    for (const char c : text) {
        // The byte is taken as unsigned here, unlike in fnv1aHash, so the two hashes differ for
        // text with bytes from 0x80 up and must not be swapped.
        hash ^= static_cast<uint8_t>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

} // namespace

DataStore::DataStore() : mGenerator(static_cast<std::mt19937_64::result_type>(std::random_device()())) {}

DataStore::~DataStore() = default;

std::unique_ptr<DataStore> DataStore::create() {
    return std::unique_ptr<DataStore>(new DataStore());
}

void DataStore::destroy(std::unique_ptr<DataStore> store) {
    store.reset();
}

uint64_t DataStore::makeKey(std::string_view typeName, std::string_view key, uint64_t& typeHashOut,
                            uint64_t& keyHashOut) {
    typeHashOut = fnv1a(typeName);
    keyHashOut = fnv1a(key);
    // The factor makes the two parts play different roles. With a plain XOR, swapping type and key
    // would give the same result, and equal texts would give 0. The product wraps modulo 2^64.
    return typeHashOut ^ (keyHashOut * 31u);
}

uint64_t DataStore::makeKey(std::string_view typeName, std::string_view key) {
    uint64_t typeHash = 0;
    uint64_t keyHash = 0;
    return makeKey(typeName, key, typeHash, keyHash);
}

void DataStore::add(std::shared_ptr<const void> object, std::string_view typeName, std::string_view key,
                    uint64_t& keyOut, uint64_t& handleOut) {
    uint64_t typeHash = 0;
    uint64_t keyHash = 0;
    const uint64_t storeKey = makeKey(typeName, key, typeHash, keyHash);
    Vey::Thread::LockGuard lock(mMutex);
    // Set before the lookup, so the early return already reports refusal.
    keyOut = ~uint64_t{0};
    if (mEntries.find(storeKey) != mEntries.end()) {
        return;
    }
    uint64_t handle = mGenerator();
    while (mHandles.find(handle) != mHandles.end()) {
        handle = mGenerator(); // a handle names one entry only
    }
    mEntries.emplace(storeKey, Entry{typeHash, keyHash, std::move(object)});
    mHandles.emplace(handle, storeKey);
    keyOut = storeKey;
    handleOut = handle;
}

void DataStore::remove(uint64_t handle) {
    std::shared_ptr<const void> released; // the object may die here, outside the lock
    // Declared after `released` so that it is destroyed first: locals go in reverse order.
    // Swapping the two lines would run the object's destructor while the mutex is held.
    Vey::Thread::LockGuard lock(mMutex);
    const auto it = mHandles.find(handle);
    if (it == mHandles.end()) {
        return;
    }
    const auto entry = mEntries.find(it->second);
    if (entry != mEntries.end()) {
        released = std::move(entry->second.object);
        mEntries.erase(entry);
    }
    mHandles.erase(it);
}

bool DataStore::find(uint64_t storeKey, Entry& entryOut) const {
    Vey::Thread::LockGuard lock(mMutex);
    const auto it = mEntries.find(storeKey);
    if (it == mEntries.end()) {
        return false;
    }
    // Copies the entry under the lock, so the caller's shared_ptr stays good after a later remove.
    // On a miss `entryOut` is left as it was.
    entryOut = it->second;
    return true;
}

std::string DataStore::environment() const {
    Vey::Thread::LockGuard lock(mMutex);
    return mEnvironment;
}

void DataStore::setEnvironment(std::string name) {
    Vey::Thread::LockGuard lock(mMutex);
    mEnvironment = std::move(name);
}

} // namespace vyx::foundation
