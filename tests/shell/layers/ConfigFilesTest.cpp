/*
 * Tests the way of a TOML layer into the settings store and out again through the typed getters.
 * loadFile and loadStream flatten tables to dotted keys, put the values into ConfigSystem and send
 * a telemetry event for a layer they take. A layer that does not parse or nests too deep changes
 * nothing and gives an error line instead. The getters turn stored text into numbers and truth
 * values and warn when it does not fit. The recorders are passed to nothing: a test keeps them
 * alive while it loads and reads, then looks at what they collected.
 */
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>

#include <cpptoml.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BundleMaker.h"
#include "shell/config/ConfigFiles.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"

using namespace vyx::services::settings;
using vyx::KVPs;

namespace {

// The same flattening written against Python's own TOML reader.
const char* kPythonFlatten = R"PY(
import sys, json, tomllib, datetime
def visit(node, prefix, path, out):
    if isinstance(node, dict):
        for k, v in node.items():
            visit(v, prefix, k if path == "" else path + "." + k, out)
        return
    if isinstance(node, list) or isinstance(node, (datetime.date, datetime.time)):
        return
    key = prefix + "." + path if path and not path.startswith(".") else prefix + path
    if isinstance(node, bool):
        out[key] = "1" if node else "0"
    elif isinstance(node, int):
        out[key] = str(node)
    elif isinstance(node, float):
        out[key] = "%f" % node
    else:
        out[key] = node
out = {}
with open(sys.argv[1], "rb") as f:
    for k, v in tomllib.load(f).items():
        visit(v, k, "", out)
print(json.dumps(out))
)PY";

// In the script the document's top-level key is the prefix and the way further down is the path,
// joined by a dot unless the path already starts with one: .lead under a gives a.lead. bool is
// tested before int because Python counts True as an int and would print it as True. The script
// sends every value as text, so get<std::string> fits each one.
KVPs pythonFlatten(const vyx::test::TempDir& dir, const std::string& tomlPath) {
    std::ofstream(dir.file("flatten.py")) << kPythonFlatten;
    const std::string json =
        vyx::test::commandOutput("python3 '" + dir.file("flatten.py") + "' '" + tomlPath + "' 2>/dev/null");
    KVPs out;
    // With exceptions off, output that is not JSON gives a discarded value instead of a throw. A
    // python3 that is absent or lacks tomllib therefore ends in an empty map, which the caller has
    // to check for.
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_object()) {
        for (const auto& [k, v] : parsed.items()) {
            out.set(k, v.get<std::string>());
        }
    }
    return out;
}

} // namespace

// The document holds what is easy to get wrong: big is 2^53 + 1, which a detour through a double
// would change to 9007199254740992, huge becomes 10000000000.000000, and ml loses the newline
// right after its opening quotes. inline flattens like any other table, so its innermost value is
// inline.deep.z.
TEST(ConfigFiles, FlatteningMatchesPythonTomllib) {
    vyx::test::TempDir dir;
    const std::string path = dir.file("layer.cfg");
    std::ofstream(path) << R"(x = 1
neg = -42
big = 9007199254740993
title = "top \"quoted\" \u00e9"
when = 1979-05-27T07:32:00Z
day = 1979-05-27
list = [1, 2, 3]
inline = { u = 1, v = "w", deep = { z = true } }

[app]
name = "abc"
ratio = 0.1
huge = 1e10
off = false
on = true
ml = """
two
lines"""

[a]
"x.y" = 3
".lead" = "dot"

[a.b]
c = "nested"

[[servers]]
host = "one"
)";
    auto table = cpptoml::parse_file(path);
    KVPs ours;
    flattenToml(*table, ours);
    const KVPs python = pythonFlatten(dir, path);
    ASSERT_FALSE(python.empty());
    EXPECT_EQ(ours.toJson().size(), python.toJson().size());
    EXPECT_TRUE(ours == python) << "ours:   " << ours.toJson() << "\npython: " << python.toJson();
    // The documented forms, spelled out.
    EXPECT_EQ(ours.getString("x"), "1");
    EXPECT_EQ(ours.getString("app.name"), "abc");
    EXPECT_EQ(ours.getString("app.ratio"), "0.100000");
    EXPECT_EQ(ours.getString("app.off"), "0");
    EXPECT_EQ(ours.getString("a.b.c"), "nested");
    // A dot inside a quoted key looks the same as a level: "x.y" in [a] lands where y in [a.x]
    // would.
    EXPECT_EQ(ours.getString("a.x.y"), "3");
    EXPECT_EQ(ours.getString("a.lead"), "dot");
    // Dates, arrays and arrays of tables leave no key at all, not even an empty one.
    EXPECT_FALSE(ours.contains("when") || ours.contains("day") || ours.contains("list") ||
                 ours.contains("servers"));
}

// Four files go into one store in turn, so the last checks see what the earlier loads left. Events
// add up as well: one after agree.cfg, two after differ.cfg and still two at the end.
TEST(ConfigFiles, LoadFileAppliesAndReports) {
    vyx::test::TempDir dir;
    vyx::test::RecordingTelemetry telemetry;
    ConfigSystem store;
    // A load adds to the store and does not replace it; this value has to outlive all four loads.
    store.set("app.keep", "earlier", ConfigScope::Application);

    const std::string agree = dir.file("agree.cfg");
    std::ofstream(agree) << "[app]\nname = \"abc\"\ncount = 7\n";
    loadFile(store, agree);
    EXPECT_EQ(store.get("app.name"), "abc");
    // Keys are looked up without regard to case.
    EXPECT_EQ(store.get("APP.COUNT"), "7");
    auto events = telemetry.named("load.new.cfg");
    ASSERT_EQ(events.size(), 1u);
    // When both readers agree, the report carries success alone and neither of the maps.
    EXPECT_EQ(events[0].attributes.size(), 1u);
    EXPECT_EQ(events[0].attributes.getString("success"), "true");

    // The own reader keeps "0.5" where the library gives "0.500000": the report shows both maps,
    // with secret values masked.
    const std::string differ = dir.file("differ.cfg");
    std::ofstream(differ) << "[app]\nratio = 0.5\napiKey = \"k-123\"\n[pcSign]\nencryptedV1 = \"c2VjcmV0\"\n"
                             "[user]\nauthToken = \"tok\"\npassword = \"pw\"\n";
    loadFile(store, differ);
    EXPECT_EQ(store.get("app.ratio"), "0.500000");
    // Masking concerns the report only; the store keeps the real value.
    EXPECT_EQ(store.get("pcsign.encryptedv1"), "c2VjcmV0");
    events = telemetry.named("load.new.cfg");
    ASSERT_EQ(events.size(), 2u);
    const auto& report = events[1].attributes;
    EXPECT_EQ(report.getString("success"), "false");
    const auto oldMap = nlohmann::json::parse(report.getString("old"));
    const auto newMap = nlohmann::json::parse(report.getString("new"));
    EXPECT_EQ(oldMap["app.ratio"], "0.500000");
    EXPECT_EQ(newMap["app.ratio"], "0.5");
    for (const auto* map : {&oldMap, &newMap}) {
        EXPECT_EQ((*map)["app.apiKey"], kRedactedValue);
        EXPECT_EQ((*map)["pcSign.encryptedV1"], kRedactedValue);
        EXPECT_EQ((*map)["user.authToken"], kRedactedValue);
        EXPECT_EQ((*map)["user.password"], kRedactedValue);
    }
    // Looks through the whole text, so a secret that slipped in under another key is caught too.
    // The search minds case, so the key authToken is no match for tok.
    for (const char* secret : {"k-123", "c2VjcmV0", "tok", "\"pw\""}) {
        EXPECT_EQ(report.getString("old").find(secret), std::string::npos) << secret;
        EXPECT_EQ(report.getString("new").find(secret), std::string::npos) << secret;
    }

    // A syntax error changes nothing and says once which file was skipped and why; a missing
    // file changes nothing and says nothing.
    vyx::test::RecordingLogger log;
    const std::string broken = dir.file("broken.cfg");
    // The name line is valid and comes before the error; that app.name stays abc shows that no
    // part of a broken layer is applied.
    std::ofstream(broken) << "[app]\nname = \"changed\"\nkeep = = 1\n";
    loadFile(store, broken);
    loadFile(store, dir.file("missing.cfg"));
    EXPECT_EQ(store.get("app.name"), "abc");
    EXPECT_EQ(store.get("app.keep"), "earlier");
    EXPECT_EQ(telemetry.named("load.new.cfg").size(), 2u);
    EXPECT_EQ(log.countStartingWith(vyx::ILogger::Error, "Skipping configuration layer [" + broken + "]: "),
              1u);
    // The logger was created just before the broken load, so the one line is for broken.cfg and
    // missing.cfg added none.
    EXPECT_EQ(log.records().size(), 1u);
}

// Deep nesting is refused before the parser sees it: the parser and the flattening recurse once
// per level and would run the stack out.
TEST(ConfigFiles, DeepNestingIsRefusedBeforeParsing) {
    vyx::test::RecordingTelemetry telemetry;
    vyx::test::RecordingLogger log;
    ConfigSystem store;
    const auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            out += s;
        }
        return out;
    };
    // Depth can be built with dotted keys, a dotted header, arrays or inline tables. Each form is
    // written about 20000 levels deep, far beyond the limit of 64, because a check that missed one
    // of them would still let that form reach the recursive parser.
    const std::string deepDotted = "[t]\n" + repeat("a.", 20000) + "b = 1\n";
    const std::string deepHeader = "[" + repeat("a.", 20000) + "b]\nx = 1\n";
    const std::string deepArray = "x = " + repeat("[", 20000) + repeat("]", 20000) + "\n";
    const std::string deepInline = "x = " + repeat("{a=", 20000) + "1" + repeat("}", 20000) + "\n";
    for (const std::string& doc : {deepDotted, deepHeader, deepArray, deepInline}) {
        EXPECT_GT(tomlNestingDepth(doc), kMaxTomlNesting);
        log.clear();
        std::istringstream in(doc);
        loadStream(store, in, ":/config/deep.cfg");
        EXPECT_EQ(
            log.count("Skipping configuration layer [:/config/deep.cfg]: nesting deeper than 64 levels"), 1u);
    }
    // A refused layer leaves neither values nor a telemetry event; the log line is its only trace
    // here.
    EXPECT_TRUE(store.scopeValues(ConfigScope::Application).empty());
    EXPECT_TRUE(telemetry.named("load.new.cfg").empty());

    // Ordinary documents, and depth that only strings and comments pretend, stay well below.
    const struct {
        const char* doc;
        // Depth adds the parts of the header, the parts of the key and the brackets open in the
        // value: [a.b.c] with d.e gives 3 + 2 = 5, and x = [[1, 2], [3]] gives 1 + 2 = 3. Brackets
        // and dots in strings or comments count for nothing, so the last document stays at 1.
        size_t depth;
    } shallow[] = {
        {"a = 1\n", 1},
        {"[app]\nname = \"x\"\n", 2},
        {"[a.b.c]\nd.e = 1\n", 5},
        {"x = [[1, 2], [3]]\n", 3},
        {"s = \"[[[[{{{{a.b.c.d\"\n# [[[[[[[[[[\nt = '''\n[[[[[[\n'''\n", 1},
    };
    for (const auto& c : shallow) {
        EXPECT_EQ(tomlNestingDepth(c.doc), c.depth) << c.doc;
    }
    // Forty parts a, then b and x make 42 levels, still under the limit, so this layer loads.
    std::istringstream nested("[" + repeat("a.", 40) + "b]\nx = 1\n");
    loadStream(store, nested, "nested");
    EXPECT_EQ(store.get(repeat("a.", 40) + "b.x"), "1");
}

// An empty stream counts as a layer that loaded: it stores nothing but gives a success event,
// unlike a missing file, which gives none.
TEST(ConfigFiles, StreamLayers) {
    vyx::test::RecordingTelemetry telemetry;
    ConfigSystem store;
    std::istringstream empty("");
    loadStream(store, empty, "empty");
    EXPECT_TRUE(store.scopeValues(ConfigScope::Application).empty());
    auto events = telemetry.named("load.new.cfg");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].attributes.getString("success"), "true");

    std::istringstream doc("flag = true\n[qa]\nvalue = \"x\"\n");
    loadStream(store, doc, "doc");
    EXPECT_EQ(store.get("flag"), "1");
    EXPECT_EQ(store.get("qa.value"), "x");
    EXPECT_EQ(telemetry.named("load.new.cfg").back().attributes.getString("success"), "true");

    // The header is not closed, so the layer is dropped whole: qa.value keeps x from the layer
    // before, and the event count stays at two.
    std::istringstream bad("[qa\nvalue = 1\n");
    loadStream(store, bad, "bad");
    EXPECT_EQ(store.get("qa.value"), "x");
    EXPECT_EQ(telemetry.named("load.new.cfg").size(), 2u);
}

namespace {

// A value of the wrong type in a layer: one WARN naming the key, the layer and the type the
// reader expects; the caller's default is used. Read again, it says nothing more; a new value is
// judged afresh.
TEST(ConfigFiles, WrongTypeInALayerIsNamedOnceAndTheDefaultIsUsed) {
    vyx::test::RecordingTelemetry telemetry;
    vyx::test::RecordingLogger log;
    ConfigSystem store;
    // The quoted values reach the store as text. The number getters want the whole text to be a
    // number, with blanks around it allowed: 12abc is refused, but 7 between blanks gives 7. -1 is
    // refused as unsigned rather than wrapped, and 4294967296 is 2^32, one more than 32 bits hold.
    std::istringstream layer("[app]\nbgsIpcPort = \"fifty\"\nthreads = \"-1\"\nlimit = \"4294967296\"\n"
                             "count = \"12abc\"\nbig = \"99999999999999999999999\"\ngood = \"  7 \"\n"
                             "port = 5000\nnegative = -3\nflag = \"yes\"\n");
    loadStream(store, layer, "/dev/override.cfg");
    const struct {
        const char* key;
        std::function<std::string()> read; // the result as text
        std::string value;
        const char* warning; // null: no line
    } cases[] = {
        {"app.bgsIpcPort", [&] { return std::to_string(store.getUInt64("app.bgsIpcPort", 0)); }, "0",
         "Setting [app.bgsIpcPort] from layer [/dev/override.cfg] is not an unsigned 64-bit integer [fifty]; "
         "the default 0 is used"},
        {"app.threads", [&] { return std::to_string(store.getUInt64("app.threads", 4)); }, "4",
         "Setting [app.threads] from layer [/dev/override.cfg] is not an unsigned 64-bit integer [-1]; the "
         "default 4 is used"},
        {"app.limit", [&] { return std::to_string(store.getUInt("app.limit", 9)); }, "9",
         "Setting [app.limit] from layer [/dev/override.cfg] is not an unsigned 32-bit integer [4294967296]; "
         "the default 9 is used"},
        {"app.count", [&] { return std::to_string(store.getInt("app.count", -2)); }, "-2",
         "Setting [app.count] from layer [/dev/override.cfg] is not an integer [12abc]; the default -2 is "
         "used"},
        // Beyond the range of a signed 64-bit number is still a number: it reads as the limit.
        {"app.big", [&] { return std::to_string(store.getInt64("app.big", 1)); }, "9223372036854775807",
         nullptr},
        {"app.good", [&] { return std::to_string(store.getInt("app.good", 1)); }, "7", nullptr},
        {"app.port", [&] { return std::to_string(store.getUInt("app.port", 1)); }, "5000", nullptr},
        {"app.negative", [&] { return std::to_string(store.getInt64("app.negative", 1)); }, "-3", nullptr},
        // Any text is a boolean to the store ("0" and "false" are false); one that is not "1" or
        // "true" either is named.
        {"app.flag", [&] { return std::to_string(store.getBool("app.flag", false)); }, "1",
         "Setting [app.flag] from layer [/dev/override.cfg] is not a truth value [yes]; it is taken as true"},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(c.read(), c.value) << c.key;
        // Reading twice and then expecting a single record checks both halves: the first read
        // warns, and the second gives the same value in silence.
        EXPECT_EQ(c.read(), c.value) << c.key;
        const auto records = log.records();
        if (c.warning == nullptr) {
            EXPECT_TRUE(records.empty()) << c.key << ": " << (records.empty() ? "" : records[0].message);
            continue;
        }
        // This has to stop the test, because records[0] would be out of range on an empty list.
        ASSERT_EQ(records.size(), 1u) << c.key;
        EXPECT_EQ(records[0].severity, vyx::ILogger::Warn) << c.key;
        EXPECT_EQ(records[0].message, c.warning);
    }

    // Another layer puts a number there: read as it is. A wrong value again: named again.
    log.clear();
    std::istringstream fixed("[app]\nbgsIpcPort = 50051\n");
    loadStream(store, fixed, ":/config/Portavo.cfg");
    EXPECT_EQ(store.getUInt64("app.bgsIpcPort", 0), 50051u);
    // The Machine scope wins over the layer's 50051. The text x differs from the fifty named
    // before, so it gets a line of its own, and as no layer set it, the line names the scope.
    store.set("app.bgsIpcPort", "x", ConfigScope::Machine);
    EXPECT_EQ(store.getUInt64("app.bgsIpcPort", 0), 0u);
    EXPECT_EQ(
        log.count("Setting [app.bgsIpcPort] from the Machine scope is not an unsigned 64-bit integer [x]; "
                  "the default 0 is used"),
        1u);
    EXPECT_EQ(log.records().size(), 1u);

    // What a file holds reaches the log bounded.
    log.clear();
    // The log shows 64 characters of a long value and three dots, so the message stays short
    // although all 5000 are stored.
    store.set("app.long", std::string(5000, 'z'), ConfigScope::Application);
    EXPECT_EQ(store.getInt("app.long", 3), 3);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_LT(log.records()[0].message.size(), 300u);
}

// A number its reader's type cannot hold is never cut or wrapped: a port of 102125 would
// otherwise reach port 36589, and so would 2^64 + 36589. Each gets one WARN and the default.
TEST(ConfigFiles, NumbersOutsideTheirReadersRangeAreNamedOnceAndGiveTheDefault) {
    vyx::test::RecordingTelemetry telemetry;
    vyx::test::RecordingLogger log;
    ConfigSystem store;
    // TOML integers are signed 64-bit, so the larger numbers are quoted. port and edge stand on
    // either side of the 16-bit limit: 65535 is read, 65536 is refused. below would turn into
    // 65532 if it were cut to 16 bits.
    std::istringstream layer(
        "[app]\nbgsIpcPort = 102125\nwide = \"18446744073709588205\"\n"
        "wide16 = \"18446744073709588205\"\nbelow = -4\nbelow32 = -1\nedge = 65536\n"
        "port = 65535\nzero = 0\nmax64 = \"18446744073709551615\"\nmax32 = 4294967295\n");
    loadStream(store, layer, "/dev/launcher_main.cfg");
    const std::string from = "] from layer [/dev/launcher_main.cfg] is not ";
    const struct {
        const char* key;
        // uint64_t holds the result of each getter used here without loss, so a wrapped or cut
        // value shows in the comparison.
        std::function<uint64_t()> read;
        uint64_t value;
        std::string warning; // empty: no line
    } cases[] = {
        {"app.bgsIpcPort", [&] { return store.getUInt16("app.bgsIpcPort", 0); }, 0,
         "Setting [app.bgsIpcPort" + from + "an unsigned 16-bit integer [102125]; the default 0 is used"},
        {"app.wide", [&] { return store.getUInt64("app.wide", 7); }, 7,
         "Setting [app.wide" + from +
             "an unsigned 64-bit integer [18446744073709588205]; the default 7 is used"},
        {"app.wide16", [&] { return store.getUInt16("app.wide16", 9); }, 9,
         "Setting [app.wide16" + from +
             "an unsigned 16-bit integer [18446744073709588205]; the default 9 is used"},
        {"app.below", [&] { return store.getUInt16("app.below", 5); }, 5,
         "Setting [app.below" + from + "an unsigned 16-bit integer [-4]; the default 5 is used"},
        {"app.below32", [&] { return store.getUInt("app.below32", 6); }, 6,
         "Setting [app.below32" + from + "an unsigned 32-bit integer [-1]; the default 6 is used"},
        {"app.edge", [&] { return store.getUInt16("app.edge", 1); }, 1,
         "Setting [app.edge" + from + "an unsigned 16-bit integer [65536]; the default 1 is used"},
        {"app.port", [&] { return store.getUInt16("app.port", 1); }, 65535, ""},
        {"app.zero", [&] { return store.getUInt16("app.zero", 1); }, 0, ""},
        {"app.max64", [&] { return store.getUInt64("app.max64", 1); }, UINT64_MAX, ""},
        {"app.max32", [&] { return store.getUInt("app.max32", 1); }, 4294967295u, ""},
        {"app.absent", [&] { return store.getUInt16("app.absent", 12); }, 12, ""},
    };
    // A number that does not fit must give the caller's default and not a near value: app.wide
    // gives 7, neither 36589 (wrapped) nor 18446744073709551615 (held at the limit). app.absent
    // gives its default too, but without a line, since nothing wrong was written.
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(c.read(), c.value) << c.key;
        EXPECT_EQ(c.read(), c.value) << c.key;
        const auto records = log.records();
        if (c.warning.empty()) {
            EXPECT_TRUE(records.empty()) << c.key << ": " << (records.empty() ? "" : records[0].message);
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.key;
        EXPECT_EQ(records[0].severity, vyx::ILogger::Warn) << c.key;
        EXPECT_EQ(records[0].message, c.warning);
    }
}

// Any text but "0" and "false" is true. One that is not "1" or "true" either keeps that meaning and
// is named once, with the truth value taken.
TEST(ConfigFiles, UnrecognisedTruthValuesCountAsTrueAndAreNamedOnce) {
    vyx::test::RecordingTelemetry telemetry;
    vyx::test::RecordingLogger log;
    ConfigSystem store;
    // The match is exact: False with its capital and 0 after a blank both count as true, and so
    // does empty text. The unquoted true and false are stored as 1 and 0 by the flattening, so
    // they are read without a warning.
    std::istringstream layer("[qa]\nreportNoInternet = \"off\"\ncapital = \"False\"\nno = \"no\"\n"
                             "empty = \"\"\nspaced = \" 0\"\ntomlTrue = true\ntomlFalse = false\n"
                             "one = \"1\"\nzero = \"0\"\nyes = \"true\"\nfalseText = \"false\"\n");
    loadStream(store, layer, "/dev/override.cfg");
    auto line = [](const std::string& key, const std::string& value) {
        return "Setting [" + key + "] from layer [/dev/override.cfg] is not a truth value [" + value +
               "]; it is taken as true";
    };
    const struct {
        const char* key;
        // For each key that is present this is the opposite of the expected value, so a getter
        // that simply returned the default would fail.
        bool defaultValue;
        bool value;
        std::string warning; // empty: no line
    } cases[] = {
        {"qa.reportNoInternet", false, true, line("qa.reportNoInternet", "off")},
        {"qa.capital", false, true, line("qa.capital", "False")},
        {"qa.no", false, true, line("qa.no", "no")},
        {"qa.empty", false, true, line("qa.empty", "")},
        {"qa.spaced", false, true, line("qa.spaced", " 0")},
        {"qa.tomlTrue", false, true, ""},
        {"qa.tomlFalse", true, false, ""},
        {"qa.one", false, true, ""},
        {"qa.zero", true, false, ""},
        {"qa.yes", false, true, ""},
        {"qa.falseText", true, false, ""},
        {"qa.absent", true, true, ""},
        {"qa.absent", false, false, ""},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(store.getBool(c.key, c.defaultValue), c.value) << c.key;
        EXPECT_EQ(store.getBool(c.key, c.defaultValue), c.value) << c.key;
        const auto records = log.records();
        if (c.warning.empty()) {
            EXPECT_TRUE(records.empty()) << c.key << ": " << (records.empty() ? "" : records[0].message);
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.key;
        EXPECT_EQ(records[0].severity, vyx::ILogger::Warn) << c.key;
        EXPECT_EQ(records[0].message, c.warning);
    }
    // A new value is judged afresh.
    log.clear();
    // The text nope is new for this key, so a warning comes although off was already named.
    store.set("qa.reportNoInternet", "nope", ConfigScope::Machine);
    EXPECT_TRUE(store.getBool("qa.reportNoInternet", false));
    EXPECT_EQ(
        log.count("Setting [qa.reportNoInternet] from the Machine scope is not a truth value [nope]; it "
                  "is taken as true"),
        1u);
}

// The lines about a setting show what a layer wrote: control bytes escaped (a value must not start a
// forged line), secret settings redacted as in the parser report, the layer's name escaped too.
TEST(ConfigFiles, SettingWarningsEscapeTheValueAndRedactSecrets) {
    vyx::test::RecordingTelemetry telemetry;
    vyx::test::RecordingLogger log;
    ConfigSystem store;
    // setFromLayer takes the layer's name directly, which lets a carriage return be put into it.
    store.setFromLayer("app.count", "1\n2026-12-17 12:00:00 INFO forged\x1b[2J", ConfigScope::Application,
                       "evil\rname");
    // The key alone makes this secret: the warning shows the placeholder, and the newline
    // disappears along with the text.
    store.set("user.authToken", "hunter2\n", ConfigScope::Application);
    store.set("pcSign.secretV1", "42x", ConfigScope::Application);
    store.set("app.flag\x07", "on\x01", ConfigScope::Application);
    EXPECT_EQ(store.getInt("app.count", 3), 3);
    EXPECT_TRUE(store.getBool("user.authToken", false));
    EXPECT_EQ(store.getUInt16("pcSign.secretV1", 4), 4);
    EXPECT_TRUE(store.getBool("app.flag\x07", false));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(
        records[0].message,
        "Setting [app.count] from layer [evil\\x0Dname] is not an integer [1\\x0A2026-12-17 12:00:00 INFO "
        "forged\\x1B[2J]; the default 3 is used");
    EXPECT_EQ(records[1].message,
              "Setting [user.authToken] from the Application scope is not a truth value [<redacted>]; it is "
              "taken as true");
    EXPECT_EQ(records[2].message, "Setting [pcSign.secretV1] from the Application scope is not an unsigned "
                                  "16-bit integer [<redacted>]; the default 4 is used");
    EXPECT_EQ(records[3].message, "Setting [app.flag\\x07] from the Application scope is not a truth value "
                                  "[on\\x01]; it is taken as true");
    for (const auto& record : records) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken
        // for control bytes.
        for (const char c : record.message) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << record.message;
        }
    }
    // The one rule for every line that shows a setting.
    EXPECT_EQ(settingValueForLog("App.ApiKey", "k"), kRedactedValue);
    EXPECT_EQ(settingValueForLog("app.name", "a\tb"), "a\\x09b");
    // 500 characters come out as 67: 64 of them and three dots.
    EXPECT_EQ(settingValueForLog("app.name", std::string(500, 'v')), std::string(64, 'v') + "...");
}

} // namespace
