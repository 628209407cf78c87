/*
 * Checks how the elevation component reads its port setting and what it does when that setting is
 * unusable. Each test puts a private configuration behind the global pointer through a guard, then
 * calls the component, while a recording logger keeps the messages for the checks that follow.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "elevation/component/GameElevationProxyComponent.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::apps::GameElevationProxyComponent;
using vyx::services::settings::ConfigScope;
using vyx::services::settings::ConfigSystem;

// The destructor resets the global to null rather than to its earlier value, so guards must not be
// nested.
class ConfigScopeGuard {
public:
    ConfigScopeGuard() { vyx::services::settings::gConfigSystem = &config; }
    ~ConfigScopeGuard() { vyx::services::settings::gConfigSystem = nullptr; }
    ConfigSystem config;
};

// A number beyond 16 bits is not cut to its low bits (65541 would be port 5): it is named and
// reads as unset.
TEST(GameElevationProxyComponent, PortComesFromSettingsWithinSixteenBits) {
    vyx::test::RecordingLogger logger;
    struct Case {
        const char* value; // null: not set
        // Zero and empty are different results: 65541 gives 0, while "abc" and the 23-digit number
        // give an empty optional.
        std::optional<uint16_t> expected;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"5000", 5000},
        {"65541", 0},
        {"65535", 65535},
        {"0", 0},
        {"abc", std::nullopt},
        {"-1", std::nullopt},
        {"12x", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        // A new guard for each case keeps one case's value out of the next, so the null case
        // really runs unset.
        ConfigScopeGuard guard;
        if (c.value != nullptr) {
            guard.config.set("app.gelvaneIpcPort", std::string(c.value), ConfigScope::Application);
        }
        EXPECT_EQ(GameElevationProxyComponent::configuredPort(), c.expected)
            << (c.value ? c.value : "(unset)");
    }
    EXPECT_TRUE(logger.contains("Invalid app.gelvaneIpcPort [abc]: not an unsigned number"));
    EXPECT_EQ(logger.count("Setting [app.gelvaneIpcPort] from the Application scope is not an unsigned "
                           "16-bit integer [65541]; the default 0 is used"),
              1u);
}

TEST(GameElevationProxyComponent, NamedAndServingOnlyWithAValidPort) {
    vyx::test::RecordingLogger logger;
    ConfigScopeGuard guard;
    guard.config.set("APP.gelvaneIpcPort", std::string("nonsense"), ConfigScope::Application);
    // Constructed after the setting is stored, since isServing() is asked with no step between.
    GameElevationProxyComponent refused;
    EXPECT_EQ(refused.name(), "GameElevationProxyComponent");
    EXPECT_FALSE(refused.isServing());
    refused.onTick(); // the coordinator still ticks, idle
}

} // namespace
