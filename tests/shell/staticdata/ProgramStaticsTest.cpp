/*
 * Checks state that has to be in place before main runs: one test finds the registry through the
 * process environment with no setup call first, the other looks names up in the tier and status
 * tables.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/registry/OSGlobalRegistry.h"
#include "shell/staticdata/ProgramStatics.h"

using namespace vyx::apps;

TEST(ProgramStatics, RegistryAttachedBeforeMain) {
    EXPECT_TRUE(programStaticsAttached());
    char name[32];
    // The variable's name is built from this process's id, and its value is read as a hexadecimal
    // number that must not be 0.
    Vey::StdC::detail::registryName(static_cast<uint32_t>(getpid()), name);
    const char* root = std::getenv(name);
    ASSERT_NE(nullptr, root);
    EXPECT_NE(0ull, std::strtoull(root, nullptr, 16));
    // Attaching again is the same attachment.
    EXPECT_TRUE(Vey::StdC::InitOSGlobalRegistry());
    EXPECT_STREQ(root, std::getenv(name));
}

TEST(ProgramStatics, PersonaTablesAndTimeFormat) {
    struct Case {
        const char* name;
        int tier; // -1: not in the table
        int status;
    };
    // UNKNOWN is in both tables with the value 0, so a missing name needs -1. Lower-case "premium"
    // must miss: lookups are case-sensitive.
    const Case cases[] = {
        {"UNKNOWN", 0, 0},   {"NONE", 1, -1},   {"STANDARD", 2, -1}, {"PREMIUM", 3, -1},
        {"INACTIVE", -1, 1}, {"ACTIVE", -1, 2}, {"premium", -1, -1}, {"", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tier = subscriptionTierNames().find(c.name);
        const auto status = subscriptionStatusNames().find(c.name);
        EXPECT_EQ(c.tier, tier == subscriptionTierNames().end() ? -1 : tier->second);
        EXPECT_EQ(c.status, status == subscriptionStatusNames().end() ? -1 : status->second);
    }
    // Four cases above expect a tier and three a status, so a name added to either table fails
    // here.
    EXPECT_EQ(4u, subscriptionTierNames().size());
    EXPECT_EQ(3u, subscriptionStatusNames().size());
    EXPECT_EQ("%Y-%m-%dT%H:%M:%S", kPersonaTimeFormat);
}
