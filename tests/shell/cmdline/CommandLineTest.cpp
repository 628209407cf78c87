/*
 * Checks how program arguments become switches and a launch address, and how these end up as
 * settings. Tests build a command line through one helper, then query it directly, parse the
 * launch address out of it or apply it to a fresh settings store. The live command line is also
 * reachable through a global accessor, so a test that relies on this must keep the object in a
 * variable. The address and port rules are laid out as tables of input and expected result.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/cmdline/CommandLine.h"
#include "shell/config/ConfigSystem.h"

using namespace vyx::apps;
using vyx::services::settings::ConfigScope;
using vyx::services::settings::ConfigSystem;

namespace {

// Puts a program path in front, as the system would, and parses with allowRemoteConnection as the
// one known switch. The strings end with this function, so the returned object must have its own
// copy of whatever the tests read later.
std::unique_ptr<CommandLine> makeCommandLine(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/lumora/Portavo");
    std::vector<char*> argv;
    // The pointers are taken only after the insert above, which can move the strings and leave
    // earlier pointers dangling.
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    int argc = static_cast<int>(argv.size());
    auto commandLine = getCommandLine(argc, argv.data());
    commandLine->parse({CommandLineFlag{{"allowRemoteConnection"}}}, {});
    return commandLine;
}

} // namespace

TEST(CommandLine, SwitchesWithOneOrTwoDashesAndExactCase) {
    EXPECT_TRUE(makeCommandLine({"-allowRemoteConnection"})->isSet("allowRemoteConnection"));
    EXPECT_TRUE(makeCommandLine({"--allowRemoteConnection"})->isSet("allowRemoteConnection"));
    // Three arguments that must not count: wrong case, an unknown switch and a plain word. None of
    // them is an error, and asking for a null name is simply false.
    auto lower = makeCommandLine({"-allowremoteconnection", "--bogus", "stray"});
    EXPECT_FALSE(lower->isSet("allowRemoteConnection"));
    EXPECT_FALSE(lower->isSet(nullptr));
    EXPECT_FALSE(lower->isSet("bogus"));
    auto plain = makeCommandLine({"pallack2://x", "--allowRemoteConnection"});
    EXPECT_TRUE(plain->isSet("allowRemoteConnection"));
    EXPECT_EQ(plain->positionalArguments(), std::vector<std::string>{"pallack2://x"});
    // The most recently built command line is the current one. Once it is destroyed the accessor
    // gives null, even though the older one in lower is still alive.
    EXPECT_EQ(currentCommandLine(), plain.get());
    plain.reset();
    EXPECT_EQ(currentCommandLine(), nullptr);
}

TEST(LaunchUri, Grammar) {
    struct Case {
        std::string text;
        bool accepted;
        std::string scheme;
        std::string path;
        std::vector<std::pair<std::string, std::string>> query;
    };
    // The LaunchGame form of pallack is rewritten: the scheme becomes pallack2, the path
    // game/launch/, and the rest of the path offerIds. CommandParams is kept and repeated as
    // cmdParams, which is present but empty when nothing was given. The word LaunchGame matches in
    // any case, the scheme only in lower case. Values are trimmed but not percent-decoded, so
    // "%20" stays. A name without '=' gets an empty value, and an entry without a name is dropped.
    const std::vector<Case> cases = {
        {"pallack://LaunchGame/OFB-1,OFB-2?CommandParams=-x%20y",
         true,
         "pallack2",
         "game/launch/",
         {{"offerIds", "OFB-1,OFB-2"}, {"cmdParams", "-x%20y"}, {"CommandParams", "-x%20y"}}},
        {"pallack://launchgame/7", true, "pallack2", "game/launch/", {{"offerIds", "7"}, {"cmdParams", ""}}},
        {"Pallack://LaunchGame/7", false, "", "", {}},
        {"portavo.microsoft://launch?port=50050&version=1.2",
         true,
         "portavo.microsoft",
         "launch",
         {{"port", "50050"}, {"version", "1.2"}}},
        {"pallack2://", true, "pallack2", "", {}},
        {"pallack://store/x", true, "pallack", "store/x", {}},
        {"://x", false, "", "", {}},
        {"other://x?port=1", false, "", "", {}},
        {"no separator", false, "", "", {}},
        {"pallack2://p?a=x//y&b= v ", true, "pallack2", "p", {{"a", "x"}, {"b", "v"}}},
        {"pallack2://p?a=u/v//w", true, "pallack2", "p", {{"a", "u/v//w"}}},
        {"pallack2://p?flag&=empty", true, "pallack2", "p", {{"flag", ""}}},
    };
    for (const Case& c : cases) {
        LaunchUri uri;
        EXPECT_EQ(uri.parse(c.text), c.accepted) << c.text;
        // An accepted address is kept exactly as typed, even when scheme and path were rewritten.
        // A refused one leaves every field empty.
        EXPECT_EQ(uri.uri, c.accepted ? c.text : "") << c.text;
        EXPECT_EQ(uri.scheme, c.scheme) << c.text;
        EXPECT_EQ(uri.path, c.path) << c.text;
        // Equal sizes together with the loop below prove an exact match, so an unexpected extra
        // entry fails too.
        EXPECT_EQ(uri.query.size(), c.query.size()) << c.text;
        for (const auto& [k, v] : c.query) {
            ASSERT_TRUE(uri.query.contains(k)) << c.text << " " << k;
            EXPECT_EQ(uri.query.getString(k), v) << c.text << " " << k;
        }
    }
}

TEST(LaunchUri, FirstAcceptedPositionalArgumentWins) {
    auto commandLine = makeCommandLine(
        {"http://not.ours", "--allowRemoteConnection", "pallack2://first?x=1", "pallack://second"});
    const LaunchUri uri = parseLaunchUri(*commandLine);
    EXPECT_EQ(uri.uri, "pallack2://first?x=1");
    EXPECT_EQ(uri.path, "first");
    const LaunchUri none = parseLaunchUri(*makeCommandLine({"plain", "other://x"}));
    EXPECT_TRUE(none.uri.empty() && none.scheme.empty() && none.path.empty() && none.query.empty());
}

TEST(CommandLineOverrides, LaunchPortAndVersion) {
    struct Case {
        std::string uri;
        std::string msPort; // "" leaves app.portavoMsPort unset
        bool launch;
        int port;
        std::string version;
    };
    // A launch needs an accepted scheme and "launch" in the path, in any case. The port comes from
    // the query, or from app.portavoMsPort when the query has none or an empty one. Outside 1 to
    // 65535 it becomes 0. Leading digits are enough, so "123ab" gives 123, while "abc" gives 0.
    // The setting 18446744073709551617 is 2^64 + 1 and must give 0, not the 1 that wrapping round
    // would produce.
    const std::vector<Case> cases = {
        {"portavo.microsoft://launch?port=50050&version=1.2", "", true, 50050, "1.2"},
        {"portavo.microsoft://LAUNCH?port=1", "", true, 1, ""},
        {"pallack2://game/LaUnCh/x?port=65535", "", true, 65535, ""},
        {"portavo.microsoft://launch?port=65536", "", true, 0, ""},
        {"portavo.microsoft://launch?port=0", "", true, 0, ""},
        {"portavo.microsoft://launch?port=-5", "", true, 0, ""},
        {"portavo.microsoft://launch?port=abc", "", true, 0, ""},
        {"portavo.microsoft://launch?port=123ab", "", true, 123, ""},
        {"portavo.microsoft://launch?port= 80", "", true, 80, ""},
        {"portavo.microsoft://launch?port=99999999999999999999999", "", true, 0, ""},
        {"portavo.microsoft://launch", "", true, 0, ""},
        {"portavo.microsoft://launch?version=", "4242", true, 4242, ""},
        {"portavo.microsoft://launch?port=", "not a number", true, 0, ""},
        {"portavo.microsoft://launch", "-3", true, 0, ""},
        {"portavo.microsoft://launch", "70000", true, 0, ""},
        {"portavo.microsoft://launch", "65535", true, 65535, ""},
        {"portavo.microsoft://launch", "65536", true, 0, ""},
        {"portavo.microsoft://launch", "18446744073709551617", true, 0, ""},
        {"pallack://LaunchGame/OFB-1", "7", true, 7, ""},
        {"portavo.microsoft://store?port=50050&version=1.2", "", false, 0, ""},
        {"other://launch?port=50050", "", false, 0, ""},
    };
    for (const Case& c : cases) {
        // A new store for each case, since the checks on absent keys would otherwise see what an
        // earlier case wrote.
        ConfigSystem store;
        if (!c.msPort.empty()) {
            store.set("app.portavoMsPort", c.msPort, ConfigScope::Application);
        }
        // Not used by name below, but it has to stay alive: the overload that takes only a store
        // finds its arguments through the current command line.
        auto commandLine = makeCommandLine({c.uri});
        EXPECT_NO_THROW(applyCommandLineOverrides(store));
        EXPECT_EQ(store.contains("connectPlatform"), c.launch) << c.uri;
        EXPECT_EQ(store.contains("grpcPort"), c.launch) << c.uri;
        EXPECT_FALSE(store.contains("allowRemoteConnection"));
        if (c.launch) {
            EXPECT_EQ(store.get("connectPlatform"), "microsoft");
            // The default of -1 tells a missing port from a stored 0, which is what a bad port
            // leaves behind.
            EXPECT_EQ(store.getInt("grpcPort", -1), c.port) << c.uri;
            EXPECT_EQ(store.get("connectVersion"), c.version) << c.uri;
            EXPECT_EQ(store.scopeValues(ConfigScope::Application).getString("grpcport"),
                      std::to_string(c.port));
        }
    }
    ConfigSystem store;
    auto remote = makeCommandLine({"--allowRemoteConnection"});
    // This overload takes the command line explicitly. The switch is stored as "1", and without a
    // launch address no connection settings are written.
    applyCommandLineOverrides(*remote, store);
    EXPECT_EQ(store.get("allowRemoteConnection"), "1");
    EXPECT_FALSE(store.contains("connectPlatform"));
}
