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

KVPs pythonFlatten(const vyx::test::TempDir& dir, const std::string& tomlPath) {
    std::ofstream(dir.file("flatten.py")) << kPythonFlatten;
    const std::string json =
        vyx::test::commandOutput("python3 '" + dir.file("flatten.py") + "' '" + tomlPath + "' 2>/dev/null");
    KVPs out;
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_object()) {
        for (const auto& [k, v] : parsed.items()) {
            out.set(k, v.get<std::string>());
        }
    }
    return out;
}

} // namespace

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
    EXPECT_EQ(ours.getString("a.x.y"), "3");
    EXPECT_EQ(ours.getString("a.lead"), "dot");
    EXPECT_FALSE(ours.contains("when") || ours.contains("day") || ours.contains("list") ||
                 ours.contains("servers"));
}

TEST(ConfigFiles, LoadFileAppliesAndReports) {
    vyx::test::TempDir dir;
    vyx::test::RecordingTelemetry telemetry;
    ConfigSystem store;
    store.set("app.keep", "earlier", ConfigScope::Application);

    const std::string agree = dir.file("agree.cfg");
    std::ofstream(agree) << "[app]\nname = \"abc\"\ncount = 7\n";
    loadFile(store, agree);
    EXPECT_EQ(store.get("app.name"), "abc");
    EXPECT_EQ(store.get("APP.COUNT"), "7");
    auto events = telemetry.named("load.new.cfg");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].attributes.size(), 1u);
    EXPECT_EQ(events[0].attributes.getString("success"), "true");

    // The own reader keeps "0.5" where the library gives "0.500000": the report shows both maps,
    // with secret values masked.
    const std::string differ = dir.file("differ.cfg");
    std::ofstream(differ) << "[app]\nratio = 0.5\napiKey = \"k-123\"\n[pcSign]\nencryptedV1 = \"c2VjcmV0\"\n"
                             "[user]\nauthToken = \"tok\"\npassword = \"pw\"\n";
    loadFile(store, differ);
    EXPECT_EQ(store.get("app.ratio"), "0.500000");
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
    for (const char* secret : {"k-123", "c2VjcmV0", "tok", "\"pw\""}) {
        EXPECT_EQ(report.getString("old").find(secret), std::string::npos) << secret;
        EXPECT_EQ(report.getString("new").find(secret), std::string::npos) << secret;
    }

    // A syntax error changes nothing and says once which file was skipped and why; a missing
    // file changes nothing and says nothing.
    vyx::test::RecordingLogger log;
    const std::string broken = dir.file("broken.cfg");
    std::ofstream(broken) << "[app]\nname = \"changed\"\nkeep = = 1\n";
    loadFile(store, broken);
    loadFile(store, dir.file("missing.cfg"));
    EXPECT_EQ(store.get("app.name"), "abc");
    EXPECT_EQ(store.get("app.keep"), "earlier");
    EXPECT_EQ(telemetry.named("load.new.cfg").size(), 2u);
    EXPECT_EQ(log.countStartingWith(vyx::ILogger::Error, "Skipping configuration layer [" + broken + "]: "),
              1u);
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
    EXPECT_TRUE(store.scopeValues(ConfigScope::Application).empty());
    EXPECT_TRUE(telemetry.named("load.new.cfg").empty());

    // Ordinary documents, and depth that only strings and comments pretend, stay well below.
    const struct {
        const char* doc;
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
    std::istringstream nested("[" + repeat("a.", 40) + "b]\nx = 1\n");
    loadStream(store, nested, "nested");
    EXPECT_EQ(store.get(repeat("a.", 40) + "b.x"), "1");
}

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
        // Any text is a boolean to the store ("0" and "false" are false).
        {"app.flag", [&] { return std::to_string(store.getBool("app.flag", false)); }, "1", nullptr},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(c.read(), c.value) << c.key;
        EXPECT_EQ(c.read(), c.value) << c.key;
        const auto records = log.records();
        if (c.warning == nullptr) {
            EXPECT_TRUE(records.empty()) << c.key << ": " << (records.empty() ? "" : records[0].message);
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.key;
        EXPECT_EQ(records[0].severity, vyx::ILogger::Warn) << c.key;
        EXPECT_EQ(records[0].message, c.warning);
    }

    // Another layer puts a number there: read as it is. A wrong value again: named again.
    log.clear();
    std::istringstream fixed("[app]\nbgsIpcPort = 50051\n");
    loadStream(store, fixed, ":/config/Portavo.cfg");
    EXPECT_EQ(store.getUInt64("app.bgsIpcPort", 0), 50051u);
    store.set("app.bgsIpcPort", "x", ConfigScope::Machine);
    EXPECT_EQ(store.getUInt64("app.bgsIpcPort", 0), 0u);
    EXPECT_EQ(
        log.count("Setting [app.bgsIpcPort] from the Machine scope is not an unsigned 64-bit integer [x]; "
                  "the default 0 is used"),
        1u);
    EXPECT_EQ(log.records().size(), 1u);

    // What a file holds reaches the log bounded.
    log.clear();
    store.set("app.long", std::string(5000, 'z'), ConfigScope::Application);
    EXPECT_EQ(store.getInt("app.long", 3), 3);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_LT(log.records()[0].message.size(), 300u);
}

} // namespace
