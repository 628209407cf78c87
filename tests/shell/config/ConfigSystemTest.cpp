/*
 * Exercises the settings store: lookup regardless of case, values shared between scopes,
 * conversion from text, and change listeners. A write stores the value first and then calls the
 * listeners, which may read, write or unregister from inside the call. Values are kept as text and
 * are converted only when a typed getter asks. The last test runs the same path from several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/config/ConfigSystem.h"

namespace {

using vyx::services::settings::ConfigScope;
using vyx::services::settings::ConfigSystem;

TEST(ConfigSystem, KeysFoldButListenersSeeTheKeyAsWritten) {
    ConfigSystem config;
    std::vector<std::pair<ConfigScope, std::string>> heard;
    config.addListener([&](ConfigScope scope, const std::string& key) { heard.emplace_back(scope, key); });
    config.set("App.Environment", "QA", ConfigScope::Application);
    EXPECT_EQ(config.get("app.environment"), "QA");
    // The value is lowered, not just the key, and the next line shows that a default is lowered as
    // well.
    EXPECT_EQ(config.getLower("APP.ENVIRONMENT", "production"), "qa");
    EXPECT_EQ(config.getLower("app.other", "Production"), "production");
    EXPECT_EQ(config.get("missing", "dflt"), "dflt");
    EXPECT_TRUE(config.contains("APP.environment"));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, ConfigScope::Application);
    EXPECT_EQ(heard[0].second, "App.Environment");
    // Listeners hear about writes, not about differences, so one that reacts to a setting must
    // cope with an unchanged value.
    config.set("app.environment", "QA", ConfigScope::Application);
    EXPECT_EQ(heard.size(), 2u) << "setting the same value notifies again";
}

TEST(ConfigSystem, LastWriteWinsAcrossScopes) {
    ConfigSystem config;
    config.set("machine.key", "1", ConfigScope::Machine);
    config.set("MACHINE.KEY", "2", ConfigScope::Application);
    EXPECT_EQ(config.get("machine.key"), "2");
    // There is one value per key, not one per scope. After the second write the Machine scope
    // still lists the key but reports "2", so a scope tells where a key was written, not what was
    // written there.
    const vyx::KVPs machine = config.scopeValues(ConfigScope::Machine);
    ASSERT_EQ(machine.size(), 1u);
    EXPECT_EQ(machine.getString("machine.key"), "2");
    EXPECT_EQ(config.scopeValues(ConfigScope::Application).getString("machine.key"), "2");
    EXPECT_TRUE(config.scopeValues(ConfigScope::User).empty());
}

TEST(ConfigSystem, TypedGettersAndSetters) {
    ConfigSystem config;
    const auto app = ConfigScope::Application;
    config.set("b.zero", "0", app);
    config.set("b.false", "false", app);
    config.set("b.capital", "False", app);
    config.set("b.no", "no", app);
    config.set("b.empty", "", app);
    config.set("i.spaced", "  42", app);
    config.set("i.letters", "abc", app);
    config.set("i.big", "4294967296", app);
    config.set("i.huge", "99999999999999999999999", app);
    config.set("i.ok", "17", app);
    config.set("t", true, app);
    config.set("n", -7, app);
    config.set("c", std::string("text"), app);
    // Only the exact texts "0" and "false" are false. "False", "no" and even an empty value count
    // as true, and the default applies only to an absent key such as b.false2.
    EXPECT_FALSE(config.getBool("b.zero", true));
    EXPECT_FALSE(config.getBool("b.false", true));
    EXPECT_TRUE(config.getBool("b.false2", true));
    EXPECT_TRUE(config.getBool("b.capital", false));
    EXPECT_TRUE(config.getBool("b.no", false));
    EXPECT_TRUE(config.getBool("b.empty", false));
    EXPECT_EQ(config.getInt("i.spaced", 1), 42);
    EXPECT_EQ(config.getInt("i.letters", 1), 1); // no number: the default
    EXPECT_EQ(config.getInt("i.absent", 1), 1);
    EXPECT_EQ(config.getInt64("i.big", 0), 4294967296ll);
    // A signed value that is too large stops at the highest one, whereas the unsigned getter below
    // returns the caller's default for the same text.
    EXPECT_EQ(config.getInt64("i.huge", 0), INT64_MAX);
    // Malformed numbers fall back to the caller's default instead of throwing.
    EXPECT_EQ(config.getUInt("i.letters", 6), 6u);
    // 4294967296 is 2^32, one more than 32 bits can hold, so the default of 6 comes back instead
    // of a wrapped 0.
    EXPECT_EQ(config.getUInt("i.big", 6), 6u);
    EXPECT_EQ(config.getUInt("i.ok", 6), 17u);
    EXPECT_EQ(config.getUInt64("i.letters", 8), 8u);
    EXPECT_EQ(config.getUInt64("i.huge", 8), 8u);
    EXPECT_EQ(config.getUInt64("i.big", 8), 4294967296ull);
    // Typed setters store plain text: true becomes "1" and -7 becomes "-7".
    EXPECT_EQ(config.get("t"), "1");
    EXPECT_EQ(config.get("n"), "-7");
    EXPECT_EQ(config.get("c"), "text");
}

TEST(ConfigSystem, ApplyValuesNotifiesEachEntry) {
    ConfigSystem config;
    int calls = 0;
    config.addListener([&](ConfigScope scope, const std::string&) {
        EXPECT_EQ(scope, ConfigScope::Machine);
        ++calls;
    });
    vyx::KVPs map;
    map.set("Machine.A", "1");
    map.set("machine.b", "2");
    // A whole map goes through the same path as single writes: two entries give two notifications,
    // and "Machine.A" is found as "machine.a".
    config.applyValues(map, ConfigScope::Machine);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(config.scopeValues(ConfigScope::Machine).size(), 2u);
    EXPECT_TRUE(config.scopeValues(ConfigScope::Machine).contains("machine.a"));
}

TEST(ConfigSystem, ListenerMayRemoveItselfAndWriteSettings) {
    ConfigSystem config;
    int selfCalls = 0;
    int otherCalls = 0;
    // Declared ahead of the listener and captured by reference, because the id is known only once
    // addListener has returned.
    int32_t selfId = 0;
    selfId = config.addListener([&](ConfigScope, const std::string& key) {
        ++selfCalls;
        // Removal takes effect at once. The write to "second" a few lines down notifies again
        // while this call is still running, and this listener must not be called for it.
        EXPECT_TRUE(config.removeListener(selfId));
        // Writing from a listener re-enters; the store holds no lock while listeners run.
        if (key == "first") {
            config.set("second", config.get("first") + "!", ConfigScope::User);
        }
    });
    config.addListener([&](ConfigScope, const std::string&) { ++otherCalls; });
    config.set("first", "x", ConfigScope::Application);
    EXPECT_EQ(selfCalls, 1);
    // One call for "first" and one for the nested "second". The self-removing listener heard only
    // "first", and its removal didn't make the other one miss a call.
    EXPECT_EQ(otherCalls, 2);
    EXPECT_EQ(config.get("second"), "x!");
    config.set("third", "y", ConfigScope::Application);
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(otherCalls, 3);
    EXPECT_FALSE(config.removeListener(selfId));
}

TEST(ConfigSystem, ConcurrentReadersAndWriters) {
    ConfigSystem config;
    std::atomic<int> notified{0};
    config.addListener([&](ConfigScope, const std::string&) { notified.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. Each
        // thread writes its own key and reads its neighbour's, so thread 3 writes k3 and reads k0.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                config.set("k" + std::to_string(t), i, ConfigScope::Application);
                (void)config.getInt("k" + std::to_string((t + 1) % 4), 0);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // 4 threads times 500 writes, each notifying exactly once. The threads are joined first, so
    // the count is final, and k0 has a single writer, so its last value is 499.
    EXPECT_EQ(notified.load(), 2000);
    EXPECT_EQ(config.getInt("k0", 0), 499);
}

} // namespace
