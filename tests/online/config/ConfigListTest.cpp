/*
 * Checks how one setting's text becomes a list, from a key-value set with default entries and from
 * the global configuration. Both ways ignore the case of the key, keep empty pieces and drop the
 * one after a final delimiter.
 */
#include <gtest/gtest.h>

#include "online/config/ConfigList.h"
#include "shell/config/ConfigSystem.h"

using namespace vyx;
using namespace vyx::services;

namespace {

TEST(SplitConfigValue, FirstWordOfEachPieceOrTheDefault) {
    KVPs values;
    values.set("app.list", " alpha beta ,gamma,  , delta");
    values.set("app.empty", "");
    values.set("app.semi", "a;b c;");
    values.set("app.edges", ",a,,b,");
    values.set("app.comma", ",");
    values.set("app.pair", "v,");
    struct Case {
        std::string key;
        std::string delimiter;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> defaults = {"d1", "d2"};
    // Each piece is cut to its first word: " alpha beta " gives "alpha", and a blank piece gives
    // "". In ";," either character splits. Only a missing or empty value takes the defaults; a
    // lone "," gives one empty entry.
    const Case cases[] = {
        {"App.List", ",", {"alpha", "gamma", "", "delta"}},
        {"app.semi", ";,", {"a", "b"}},
        {"app.edges", ",", {"", "a", "", "b"}},
        {"app.comma", ",", {""}},
        {"app.pair", ",", {"v"}},
        {"app.empty", ",", defaults},
        {"app.missing", ",", defaults},
    };
    for (const Case& c : cases) {
        // The old entry must be gone afterwards, whichever case applies.
        std::vector<std::string> out = {"stale"};
        splitConfigValue(values, out, c.key, defaults, c.delimiter);
        EXPECT_EQ(out, c.expected) << c.key;
    }
}

TEST(GetConfigList, SplitsTheSettingText) {
    settings::ConfigSystem config;
    settings::gConfigSystem = &config;
    config.set("ui.hosts", "a.test|b.test", settings::ConfigScope::Application);
    EXPECT_EQ(getConfigList("UI.Hosts", '|'), (std::vector<std::string>{"a.test", "b.test"}));
    config.set("ui.trailing", "|a.test||b.test|", settings::ConfigScope::Application);
    EXPECT_EQ(getConfigList("ui.trailing", '|'), (std::vector<std::string>{"", "a.test", "", "b.test"}));
    EXPECT_TRUE(getConfigList("ui.none", '|').empty());
    // The configuration is a local object, so the global pointer is cleared before it goes away.
    // Without one the list is empty.
    settings::gConfigSystem = nullptr;
    EXPECT_TRUE(getConfigList("ui.hosts", '|').empty());
}

} // namespace
