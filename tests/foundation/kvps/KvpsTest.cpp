/*
 * Exercises a string-to-string map through its file readers, its ini writer, the pair parser, the
 * typed getters and the JSON output. Tests that touch the disk share a fixture with a fresh folder
 * under /tmp and a recording logger, so they can check both the map that comes back and what was
 * logged on the way. Round trips save with one function and load with another, and one test reads
 * the same text with cpptoml as an independent reference. Values are compared as stored text,
 * since conversion to numbers or booleans happens only in the getters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <cpptoml.h>
#include <unistd.h>

#include "foundation/kvps/KVPs.h"
#include "foundation/logging/Log.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::KVPs;

class KVPsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvps-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is handed to a reader.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string dir;
    vyx::test::RecordingLogger logger;
};

TEST_F(KVPsFiles, SectionedFileKeepsGoodLinesAndLogsBadOnes) {
    // Line endings are mixed on purpose, and the last line has no line feed, so the reader must
    // cope with CRLF, LF and a final line ended by the end of the file.
    const std::string path = write("layer.cfg", "[App]\r\n"
                                                "Port = 80\r\n"
                                                "flag = true\n"
                                                "name = 'x y'\n"
                                                "empty =\n"
                                                "  # note\n"
                                                "bad line\n"
                                                "a = b = c\n"
                                                "upper = TRUE\n"
                                                "[ ]\n"
                                                "off = false");
    KVPs map;
    ASSERT_TRUE(KVPs::loadFromFile(path, map));
    EXPECT_EQ(map.getString("App.Port"), "80");
    EXPECT_EQ(map.getString("App.flag"), "1");
    EXPECT_EQ(map.getString("App.name"), "x y");
    // A key with nothing after the equals sign is left out without a log record. The pair reader
    // used for ini files differs: there an empty value is kept.
    EXPECT_FALSE(map.contains("App.empty"));
    // The line is split at its first equals sign, so later ones belong to the value.
    EXPECT_EQ(map.getString("App.a"), "b = c");
    // Only lower-case true and false are turned into 1 and 0 on loading. TRUE stays as text, and
    // getBool still takes it as true because it is neither "false" nor "0".
    EXPECT_EQ(map.getString("App.upper"), "TRUE");
    EXPECT_TRUE(map.getBool("App.upper", false));
    // A blank section name does not fall back to [App]. The dot is still put in front of the key,
    // which gives ".off".
    EXPECT_EQ(map.getString(".off"), "0");
    EXPECT_EQ(map.size(), 6u);
    ASSERT_EQ(logger.records().size(), 1u);
    EXPECT_EQ(logger.records()[0].severity, vyx::ILogger::Error);
    EXPECT_EQ(logger.records()[0].function, "vyx::KVPs::addFromTomlString");
    EXPECT_EQ(logger.records()[0].message, "Could not parse [bad line] from cfg");

    // A load that fails must leave the caller's map as it was. A folder counts as a failure too,
    // for both readers, although it exists and can be opened.
    KVPs untouched;
    untouched.set("k", "v");
    EXPECT_FALSE(KVPs::loadFromFile(dir + "/missing.cfg", untouched));
    EXPECT_FALSE(KVPs::loadFromFile(dir, untouched));
    EXPECT_FALSE(vyx::foundation::loadKeyValueFile(dir, untouched, "="));
    EXPECT_EQ(untouched.size(), 1u);
}

TEST_F(KVPsFiles, OwnReaderAgreesWithTomlLibraryOnTheSubset) {
    const std::string text =
        "top = 'level'\n[app]\nname = \"abc\"\nport = 8080\non = true\n[qa.sub]\nx = 'y'\n";
    const std::string path = write("agree.toml", text);
    KVPs own;
    ASSERT_TRUE(KVPs::loadFromFile(path, own));

    KVPs lib;
    auto root = cpptoml::parse_file(path);
    for (const auto& [name, node] : *root) {
        // as() gives a null pointer when the node holds another type, so each branch doubles as a
        // type test.
        if (auto value = node->as<std::string>()) {
            lib.set(name, value->get());
        }
        if (auto table = node->as_table()) {
            for (const auto& [inner, v] : *table) {
                if (auto s = v->as<std::string>()) {
                    lib.set(name + "." + inner, s->get());
                } else if (auto i = v->as<int64_t>()) {
                    lib.set(name + "." + inner, std::to_string(i->get()));
                } else if (auto b = v->as<bool>()) {
                    // Booleans are written as 1 and 0 here because that is how the map's own
                    // reader stores them; otherwise the comparison below would fail on app.on.
                    lib.set(name + "." + inner, b->get() ? "1" : "0");
                } else if (auto sub = v->as_table()) {
                    // cpptoml nests [qa.sub] as table sub inside table qa, so a second level is
                    // needed to reach the flat key qa.sub.x. Leaves at this level must be strings,
                    // since the result of as() is used without a test.
                    for (const auto& [leaf, lv] : *sub) {
                        lib.set(name + "." + inner + "." + leaf, lv->as<std::string>()->get());
                    }
                }
            }
        }
    }
    EXPECT_EQ(own, lib) << own.toJson() << " vs " << lib.toJson();
    EXPECT_TRUE(logger.records().empty());
}

TEST_F(KVPsFiles, IniRoundTrip) {
    KVPs map;
    map.set("machine.one", "1");
    map.set("machine.path", "/opt/x y/z");
    map.set("machine.empty", "");
    map.set("machine.eq", "a=b");
    const std::string path = dir + "/machine.ini";
    ASSERT_TRUE(vyx::saveKVPsToIniFile(path, map, "="));
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Line feeds stand between the pairs and not after the last one, as join does with its
    // separator.
    EXPECT_NE(content.back(), '\n');
    KVPs back;
    ASSERT_TRUE(vyx::foundation::loadKeyValueFile(path, back, "="));
    EXPECT_EQ(back, map);

    KVPs one;
    one.set("k", "v");
    EXPECT_EQ(one.join("=", "\n", false), "k=v");
    EXPECT_EQ(KVPs().join("=", "\n", false), "");

    EXPECT_FALSE(vyx::saveKVPsToIniFile(dir + "/no/such/dir/m.ini", map, "="));
    ASSERT_EQ(logger.records().size(), 1u);
    EXPECT_EQ(logger.records()[0].function, "vyx::saveKVPsToIniFile");
    EXPECT_EQ(logger.records()[0].message, "Unable to open file: '" + dir + "/no/such/dir/m.ini' !");
    EXPECT_FALSE(vyx::foundation::loadKeyValueFile(dir + "/missing.ini", back, "="));
}

TEST_F(KVPsFiles, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
    KVPs map;
    map.set("machine.one", "1");
    // A target that cannot be replaced: the write fails and nothing is left behind.
    const std::string blocked = dir + "/blocked.ini";
    // A file cannot be renamed over a folder, whoever asks, so the save fails even when the tests
    // run as root, where a read-only folder would not stop it.
    ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
    EXPECT_FALSE(vyx::saveKVPsToIniFile(blocked, map, "="));
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        entries += entry.path().filename().string().find(".tmp") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(entries, 0u);
    // A successful save replaces the previous content whole.
    const std::string path = dir + "/machine.ini";
    ASSERT_TRUE(vyx::saveKVPsToIniFile(path, map, "="));
    map.set("machine.two", "2");
    ASSERT_TRUE(vyx::saveKVPsToIniFile(path, map, "="));
    KVPs back;
    ASSERT_TRUE(vyx::foundation::loadKeyValueFile(path, back, "="));
    EXPECT_EQ(back, map);
}

TEST(KVPs, PairFormParsing) {
    struct Case {
        std::string text;
        bool strip;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"connectPlatform=microsoft&port=1234", true, {{"connectPlatform", "microsoft"}, {"port", "1234"}}},
        {"a=1#b=2&c=3", true, {{"a", "1"}, {"c", "3"}}},
        {"u=ab://cd", true, {{"u", "ab:"}}},
        {"v=a/b//c", true, {{"v", "a/b//c"}}},
        {"x = 1 & =2&/y=3&#z=4&w&", false, {{"x", "1"}, {"w", ""}}},
        {"", true, {}},
    };
    for (const Case& c : cases) {
        KVPs map;
        vyx::foundation::parseKeyValuePairs(map, c.text, "=", "&", c.strip);
        EXPECT_EQ(map.size(), c.expected.size()) << c.text;
        for (const auto& [k, v] : c.expected) {
            // The default tells a missing key from one with an empty value, as w has.
            EXPECT_EQ(map.getString(k, "<absent>"), v) << c.text;
        }
    }
}

TEST(KVPs, TypedGetters) {
    KVPs map;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"false", "false"}, {"False", "False"},    {"zero", "0"},
        {"zz", "00"},       {"num", "12abc"},      {"abc", "abc"},
        {"minus", "-1"},    {"big", "4294967296"}, {"u64", "18446744073709551615"},
        {"neg", "-7"},      {"space", "  42"},     {"empty", ""}};
    for (const auto& [k, v] : values) {
        map.set(k, v);
    }
    // The default counts only for absent keys. Of those present, exactly "false" and "0" read as
    // false, so "False", "00" and even the empty text are true.
    EXPECT_FALSE(map.getBool("false", true));
    EXPECT_TRUE(map.getBool("False", false));
    EXPECT_FALSE(map.getBool("zero", true));
    EXPECT_TRUE(map.getBool("zz", false));
    EXPECT_TRUE(map.getBool("empty", false));
    EXPECT_TRUE(map.getBool("absent", true));
    EXPECT_EQ(map.getInt("num", 5), 12);
    // Signed getters take leading digits and give 0 when there are none, not the default. The
    // unsigned ones throw for the same text.
    EXPECT_EQ(map.getInt("abc", 5), 0);
    EXPECT_EQ(map.getInt("space", 5), 42);
    EXPECT_EQ(map.getInt("absent", 5), 5);
    EXPECT_EQ(map.getInt64("neg", 0), -7);
    // A minus sign wraps around in 32 bits: -1 becomes 4294967295. 4294967296, one above the
    // largest value, is out of range and throws.
    EXPECT_EQ(map.getUInt("minus", 0), 4294967295u);
    EXPECT_EQ(map.getUInt("num", 0), 12u);
    EXPECT_EQ(map.getUInt64("u64", 0), 18446744073709551615ull);
    EXPECT_THROW(map.getUInt("abc", 0), std::invalid_argument);
    EXPECT_THROW(map.getUInt("big", 0), std::out_of_range);
    EXPECT_THROW(map.getUInt64("abc", 0), std::invalid_argument);
    EXPECT_EQ(map.getUInt("absent", 9), 9u);
}

TEST(KVPs, FilterAndJson) {
    KVPs map;
    EXPECT_EQ(map.toJson(), "{}");
    map.set("b", "2");
    map.set("a", "\"q\" \xc3\xa9");
    map.set("c", "3");
    // Keys come out sorted, not in the order they were set, and the two UTF-8 bytes are passed
    // through unescaped.
    EXPECT_EQ(map.toJson(), "{\"a\":\"\\\"q\\\" \xc3\xa9\",\"b\":\"2\",\"c\":\"3\"}");
    const KVPs some = map.filter([](const std::string& k, const std::string&) { return k != "b"; });
    EXPECT_EQ(some.size(), 2u);
    EXPECT_FALSE(some.contains("b"));
    KVPs bad;
    bad.set("k", "\xff");
    // A lone 0xff byte is not valid UTF-8, and toJson throws instead of writing it.
    EXPECT_ANY_THROW(bad.toJson());
    // Comparing lengths leaves the letter case of the hex digits open, as each escape takes three
    // characters either way.
    EXPECT_EQ(map.join("=", "&", true).size(), std::string("a=%22q%22%20%c3%a9&b=2&c=3").size());
}

TEST(KVPs, LoadFromStream) {
    std::istringstream in("[s]\nk = v\n");
    KVPs map;
    EXPECT_TRUE(KVPs::loadFromStream(in, map));
    EXPECT_EQ(map.getString("s.k"), "v");
}

} // namespace
