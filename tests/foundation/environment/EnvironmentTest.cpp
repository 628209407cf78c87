#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/environment/Environment.h"

namespace {

using vyx::foundation::EnvironmentMap;
using vyx::foundation::parseEnvironmentImpl;

TEST(Environment, ParsesBlocks) {
    struct Case {
        std::string block;
        bool ok;
        EnvironmentMap expected;
    };
    const Case cases[] = {
        {std::string("A=1\0B=x=y\0\0", 12), true, {{"A", "1"}, {"B", "x=y"}}},
        {std::string("=C:=C:\\work\0\0", 13), true, {{"=C:", "C:\\work"}}},
        {std::string("\0", 1), true, {}},
        {std::string("A=1\0NOEQUALS\0\0", 15), false, {{"A", "1"}}},
        {std::string("A=1\0A=2\0B=3\0\0", 13), false, {{"A", "1"}}},
        {std::string("a=1\0A=2\0\0", 9), true, {{"A", "2"}, {"a", "1"}}},
        {std::string("E=\0\0", 4), true, {{"E", ""}}},
    };
    for (const Case& c : cases) {
        EnvironmentMap out{{"stale", "x"}};
        EXPECT_EQ(parseEnvironmentImpl(c.block.c_str(), out), c.ok);
        EXPECT_EQ(out, c.expected);
    }
    EnvironmentMap out;
    EXPECT_FALSE(parseEnvironmentImpl(nullptr, out));
}

TEST(Environment, ReadsProcessEnvironment) {
    ASSERT_EQ(setenv("VYX_ENV_TEST", "a=b", 1), 0);
    EnvironmentMap out;
    ASSERT_TRUE(vyx::foundation::getEnvironment(out));
    EXPECT_EQ(out["VYX_ENV_TEST"], "a=b");
    unsetenv("VYX_ENV_TEST");
}

} // namespace
