/*
 * Tests a shared store that keeps objects under a 64-bit key derived from a type name and a key
 * string. `add` returns that key together with a handle; readers look up by key or by names, while
 * removal goes by handle. A taken key is refused, so replacing an object means removing it first,
 * and readers hold shared pointers that survive the removal. The last test runs writers and a
 * reader at the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "foundation/datastore/DataStore.h"

namespace {

using vyx::foundation::DataStore;

struct AuthInfo {
    std::string token;
};

constexpr const char* kAuthType = "vyx::domain::model::auth::AuthInfo";

TEST(DataStore, KeysAreFnv1aOfTypeXorScaledFnv1aOfKey) {
    uint64_t typeHash = 0, keyHash = 0;
    // With an empty key the key hash is the FNV offset basis, scaled by 31 with wrap-around.
    const uint64_t key = DataStore::makeKey("", "", typeHash, keyHash);
    EXPECT_EQ(typeHash, 0xcbf29ce484222325ULL);
    EXPECT_EQ(keyHash, 0xcbf29ce484222325ULL);
    // The second constant is the offset basis times 31, modulo 2^64. Key strings are scaled this
    // way, so swapping type and key gives a different result in general.
    EXPECT_EQ(key, 0xcbf29ce484222325ULL ^ 0xB260FFAC0022417BULL);
    // Known FNV-1a-64 values.
    EXPECT_EQ(DataStore::makeKey("a", "", typeHash, keyHash), 0xaf63dc4c8601ec8cULL ^ 0xB260FFAC0022417BULL);
    EXPECT_EQ(typeHash, 0xaf63dc4c8601ec8cULL);
    DataStore::makeKey("x", "foobar", typeHash, keyHash);
    EXPECT_EQ(keyHash, 0x85944171f73967e8ULL);
    EXPECT_EQ(DataStore::makeKey(kAuthType, "user"), DataStore::makeKey(kAuthType, "user"));
    EXPECT_NE(DataStore::makeKey(kAuthType, "user"), DataStore::makeKey(kAuthType, "other"));
    // High bytes enter as unsigned octets.
    DataStore::makeKey("\xff", "", typeHash, keyHash);
    // One FNV-1a step written out: XOR with the byte, then multiply by the prime. The byte is not
    // sign-extended, unlike in `fnv1aHash`, so the two hashes differ for non-ASCII input.
    EXPECT_EQ(typeHash, (0xcbf29ce484222325ULL ^ 0xffULL) * 0x100000001b3ULL);
}

TEST(DataStore, AddRefusesTakenKeyAndRemoveFreesIt) {
    auto store = DataStore::create();
    uint64_t key = 0, handle = 0;
    store->add(std::make_shared<AuthInfo>(AuthInfo{"v1"}), kAuthType, "user", key, handle);
    EXPECT_EQ(key, DataStore::makeKey(kAuthType, "user"));
    const uint64_t firstHandle = handle;

    uint64_t key2 = 0, handle2 = 12345;
    store->add(std::make_shared<AuthInfo>(AuthInfo{"v2"}), kAuthType, "user", key2, handle2);
    // A refused `add` reports an all-ones key and leaves the handle as it was, so callers must
    // test the key, not the handle.
    EXPECT_EQ(key2, ~uint64_t{0});
    EXPECT_EQ(handle2, 12345u);
    EXPECT_EQ(store->get<AuthInfo>(key)->token, "v1");

    DataStore::Entry entry;
    ASSERT_TRUE(store->find(key, entry));
    // With an empty key string the store key is the type hash XOR the scaled offset basis; XOR
    // with the same constant again leaves the type hash.
    EXPECT_EQ(entry.typeHash, DataStore::makeKey(kAuthType, "") ^ 0xB260FFAC0022417BULL);
    const auto held = store->get<AuthInfo>(kAuthType, "user");

    store->remove(firstHandle);
    EXPECT_FALSE(store->find(key, entry));
    EXPECT_EQ(store->get<AuthInfo>(key), nullptr);
    EXPECT_EQ(held->token, "v1"); // a reader keeps its object after removal

    store->add(std::make_shared<AuthInfo>(AuthInfo{"v3"}), kAuthType, "user", key2, handle2);
    EXPECT_EQ(key2, key); // every version has the same store key
    // Versions share the key but not the handle. That is what keeps the old handle from removing
    // the new object below.
    EXPECT_NE(handle2, firstHandle);
    store->remove(firstHandle); // spent handle: nothing happens
    store->remove(0x1234);
    EXPECT_EQ(store->get<AuthInfo>(key)->token, "v3");
    // Drops whatever the earlier `find` put into the entry, so that after the store is gone `held`
    // is the only owner left.
    entry = DataStore::Entry{};
    DataStore::destroy(std::move(store));
    EXPECT_EQ(held.use_count(), 1);
}

TEST(DataStore, EnvironmentAndFindLeaveOutputAlone) {
    auto store = DataStore::create();
    EXPECT_EQ(store->environment(), "");
    store->setEnvironment("production");
    EXPECT_EQ(store->environment(), "production");
    DataStore::Entry entry;
    entry.typeHash = 7;
    EXPECT_FALSE(store->find(42, entry));
    // A miss must not touch the output, so the marker 7 survives.
    EXPECT_EQ(entry.typeHash, 7u);
}

TEST(DataStore, ConcurrentPublishersAndReaders) {
    auto store = DataStore::create();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            uint64_t handle = 0;
            bool stored = false;
            for (int v = 0; v < 500; ++v) {
                if (stored) {
                    // The writer has to free its key before each new version, or `add` would
                    // refuse it. Between the two calls the key is absent, which is why the reader
                    // accepts a null result.
                    store->remove(handle);
                }
                uint64_t key = 0;
                store->add(std::make_shared<AuthInfo>(AuthInfo{std::to_string(v)}), kAuthType,
                           "user" + std::to_string(w), key, handle);
                stored = key != ~uint64_t{0};
                // Each writer has its own "user" key, so no other thread can occupy it and the
                // `add` must succeed.
                ASSERT_TRUE(stored);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            for (int w = 0; w < 4; ++w) {
                if (auto info = store->get<AuthInfo>(kAuthType, "user" + std::to_string(w))) {
                    EXPECT_FALSE(info->token.empty());
                }
            }
        }
    });
    for (int i = 0; i < 4; ++i) {
        threads[static_cast<size_t>(i)].join();
    }
    // Set after the four writers have been joined, so the reader, last in the vector, overlaps
    // with all their work.
    stop = true;
    threads.back().join();
    for (int w = 0; w < 4; ++w) {
        // The last of the 500 versions is v = 499, and no later round removes it.
        EXPECT_EQ(store->get<AuthInfo>(kAuthType, "user" + std::to_string(w))->token, "499");
    }
}

} // namespace
