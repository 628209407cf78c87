/*
 * Reads values from a text file that stands in for the machine registry, and checks what is
 * returned and what is logged. The fixture writes a fresh store for each test and points
 * RegistryUtils at it; that path is shared by the process, so teardown clears it. Failures never
 * reach the caller as anything but empty text, which is why the tests read the log to tell one
 * cause from another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include <sys/stat.h>

#include "foundation/logging/Log.h"
#include "foundation/system/RegistryUtils.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::RegistryRoot;
using vyx::RegistryUtils;

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/registry-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        store = dir + "/registry.ini";
        std::ofstream out(store);
        // The text is uneven on purpose: a comment line, both kinds of line end, and blanks around
        // one "=" but not the others. The three long values probe the size limit from below, just
        // under and above.
        out << "# machine registry\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Veyland\\Lumora]\r\n"
               "ClientPath = /opt/Lumora/Lumora\r\n"
               "Short="
            << std::string(100, 's')
            << "\n"
               "Long="
            << std::string(600, 'l')
            << "\n"
               "Edge="
            << std::string(511, 'e')
            << "\n"
               "[HKEY_CURRENT_USER\\Software\\Other]\n"
               "Name=user value\n";
        // Closing flushes the text; without it a read through the store path could find an
        // incomplete file.
        out.close();
        // Sets the mode whatever the umask, since a store writable by others is refused.
        ASSERT_EQ(chmod(store.c_str(), 0644), 0);
        RegistryUtils::setStorePath(store);
    }
    void TearDown() override {
        RegistryUtils::setStorePath("");
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    std::string dir;
    std::string store;
    // Every complaint goes out as an error from the one logging helper.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        // The checks sit inside the helper, so every call to messages() also verifies the severity
        // and source of all records so far.
        for (const auto& r : logger.records()) {
            EXPECT_EQ(r.severity, vyx::ILogger::Error);
            EXPECT_EQ(r.function, "vyx::RegistryUtils::logError");
            out.push_back(r.message);
        }
        return out;
    }
    vyx::test::RecordingLogger logger;
};

TEST_F(Registry, ReadsValuesOfTheRightKey) {
    const std::string key = "Software\\Veyland\\Lumora";
    EXPECT_EQ(RegistryUtils::readString(RegistryRoot::LocalMachine, key, "ClientPath", true),
              "/opt/Lumora/Lumora");
    // Key and value names match in any case, and forward slashes serve as well as backslashes.
    EXPECT_EQ(
        RegistryUtils::readString(RegistryRoot::LocalMachine, "software/veyland/LUMORA", "clientpath", false),
        "/opt/Lumora/Lumora");
    EXPECT_EQ(RegistryUtils::readString(RegistryRoot::LocalMachine, key, "Short", true),
              std::string(100, 's'));
    // 511 characters still come back whole; the 600 of "Long" are refused in the next test, not
    // cut short.
    EXPECT_EQ(RegistryUtils::readString(RegistryRoot::LocalMachine, key, "Edge", true),
              std::string(511, 'e'));
    EXPECT_EQ(RegistryUtils::readString(RegistryRoot::CurrentUser, "Software\\Other", "Name", true),
              "user value");
    // No root is treated as nothing to read, not as an error: the result is empty and the log
    // stays clean.
    EXPECT_EQ(RegistryUtils::readString(RegistryRoot::None, key, "ClientPath", true), "");
    EXPECT_TRUE(messages().empty());
}

TEST_F(Registry, EveryFailureGivesEmptyTextAndOneLine) {
    struct Case {
        RegistryRoot root;
        std::string key;
        std::string value;
        std::string message;
    };
    // The wording tells the stage: "opening" when the key is absent, "querying" when the key is
    // there but the value is missing or too long. The last case names a key that exists only under
    // the other root, so the roots are kept apart.
    const std::vector<Case> cases = {
        {RegistryRoot::LocalMachine, "Software\\Missing", "ClientPath",
         "Error opening RegKey Software\\Missing\\ClientPath: No such file or directory"},
        {RegistryRoot::LocalMachine, "Software\\Veyland\\Lumora", "Nope",
         "Error querying RegKey Software\\Veyland\\Lumora\\Nope: No such file or directory"},
        {RegistryRoot::LocalMachine, "Software\\Veyland\\Lumora", "Long",
         "Error querying RegKey Software\\Veyland\\Lumora\\Long: Value too large for defined data type"},
        {RegistryRoot::CurrentUser, "Software\\Veyland\\Lumora", "ClientPath",
         "Error opening RegKey Software\\Veyland\\Lumora\\ClientPath: No such file or directory"},
    };
    for (const Case& c : cases) {
        // Each case must log exactly one line, so the line of the case before has to go first.
        logger.clear();
        EXPECT_EQ(RegistryUtils::readString(c.root, c.key, c.value, true), "");
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_EQ(messages()[0], c.message);
    }
}

TEST_F(Registry, StoreThatOthersCanWriteIsIgnored) {
    // The content is unchanged and readable; the mode alone makes the lookup fail, and it is
    // reported as a denied permission.
    ASSERT_EQ(chmod(store.c_str(), 0666), 0);
    EXPECT_EQ(RegistryUtils::readString(RegistryRoot::LocalMachine, "Software\\Veyland\\Lumora", "ClientPath",
                                        true),
              "");
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "Error opening RegKey Software\\Veyland\\Lumora\\ClientPath: Permission denied");
    RegistryUtils::setStorePath(dir + "/absent.ini");
    EXPECT_EQ(RegistryUtils::readString(RegistryRoot::LocalMachine, "Software\\Veyland\\Lumora", "ClientPath",
                                        true),
              "");
    // The log was not cleared in between, so this is one line for the writable store and one for
    // the absent file.
    EXPECT_EQ(messages().size(), 2u);
}

} // namespace
