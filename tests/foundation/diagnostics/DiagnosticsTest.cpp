/*
 * Checks a string decoder against hand-built input and against the output of a Python build
 * script, then checks what a failed assumption logs and reports. An encoded text is 12 leading
 * units, the body and 12 trailing units, for char and char16_t alike. The script test runs the
 * tool through a shell, splits its output into one line of hex per text, turns the hex into units
 * and decodes them. The logging test reads its results from recording objects, which must exist
 * before the failure is raised.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/diagnostics/Diagnostics.h"
#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"

using vyx::foundation::deobfuscate;
using vyx::foundation::kPlainObfuscationMarker;

namespace {

// The arguments go to the shell as given, so the caller must quote them. If popen fails, the loop
// is skipped and the result is empty; the tool's exit status is not looked at.
std::string runTool(const std::string& args) {
    const std::string cmd = "python3 " VEY_TEST_SOURCE_DIR "/scripts/obfuscate.py " + args;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof(buffer), pipe.get()) != nullptr) {
        out += buffer;
    }
    // A newline left at the end would make lines() return one empty element too many and upset the
    // count checks.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// Splits at each newline and keeps empty pieces: "a\nb" gives two elements, "a\n" gives "a" and
// "", and an empty text gives one empty element, not none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

// Width is the number of hex digits per unit: 2 for char, 4 for char16_t, so "00e9" at width 4
// becomes the single unit 0xE9. Digits left over at the end that don't fill a unit are dropped.
template <typename String>
String unitsFromHex(const std::string& hex, size_t width) {
    String out;
    for (size_t i = 0; i + width <= hex.size(); i += width) {
        out.push_back(
            static_cast<typename String::value_type>(std::stoul(hex.substr(i, width), nullptr, 16)));
    }
    return out;
}

} // namespace

// The frame takes 24 units, so a text of 23 can't be encoded and must come back unchanged. Marker
// plus trailer is exactly 24 and decodes to an empty body.
TEST(Deobfuscate, FramingAndPlainMarker) {
    const std::string short23(23, 'x');
    EXPECT_EQ(deobfuscate(short23), short23);
    EXPECT_EQ(deobfuscate(std::string()), "");
    const std::string trailer = "0123456789ab";
    EXPECT_EQ(deobfuscate(std::string(kPlainObfuscationMarker) + trailer), "");
    EXPECT_EQ(deobfuscate(std::string(kPlainObfuscationMarker) + "payload text" + trailer), "payload text");
    const std::u16string wideShort = u"only twenty-three chars";
    ASSERT_EQ(wideShort.size(), 23u);
    EXPECT_EQ(deobfuscate(wideShort), wideShort);
    EXPECT_EQ(deobfuscate(u"~VYXPLAIN12~wide\u00e9\u4e2d~~~~~~~~~~~~"), u"wide\u00e9\u4e2d");
}

// The first unit is the starting key and the next 11 are filler. Each body unit is XORed with the
// current key, so 'a' (0x61) under 'K' (0x4B) becomes 0x2A. A zero is stored as zero, yet the key
// still moves on; a decoder that held it back would get "cd" wrong.
TEST(Deobfuscate, ZeroStaysZeroAndTheKeyAdvancesPastIt) {
    // The explicit length keeps the embedded zeros, where a plain C string would end at the first.
    const std::string plain("ab\0cd\0", 6);
    std::string encoded = "K" + std::string(11, 'h');
    uint8_t key = 'K';
    for (char c : plain) {
        encoded.push_back(c == 0 ? '\0' : static_cast<char>(static_cast<uint8_t>(c) ^ key));
        key = vyx::foundation::detail::nextObfuscationKey(key);
    }
    encoded += std::string(12, 't');
    EXPECT_EQ(deobfuscate(encoded), plain);

    const std::u16string wplain(u"x\0\u20acy", 4);
    std::u16string wencoded = u"\u1234" + std::u16string(11, u'h');
    uint16_t wkey = 0x1234;
    for (char16_t c : wplain) {
        wencoded.push_back(c == 0 ? u'\0' : static_cast<char16_t>(c ^ wkey));
        wkey = vyx::foundation::detail::nextObfuscationKey(wkey);
    }
    wencoded += std::u16string(12, u't');
    EXPECT_EQ(deobfuscate(wencoded), wplain);
}

TEST(Deobfuscate, BuildToolOutputComesBack) {
    const std::vector<std::string> texts = {
        "a", "hello world", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
        "caf\xc3\xa9 \xe4\xb8\xad", "with spaces and = signs"};
    std::string args;
    for (const std::string& text : texts) {
        // Single quotes keep spaces and '=' within one shell argument, so a text added here must
        // not contain a single quote.
        args += " '" + text + "'";
    }
    const auto narrow = lines(runTool("--hex" + args));
    const auto plain = lines(runTool("--hex --plain" + args));
    const auto wide = lines(runTool("--hex --wide" + args));
    const auto widePlain = lines(runTool("--hex --wide --plain" + args));
    // The loop below indexes all four lists by the same i, so a short one has to end the test
    // here.
    ASSERT_EQ(narrow.size(), texts.size());
    ASSERT_EQ(plain.size(), texts.size());
    ASSERT_EQ(wide.size(), texts.size());
    ASSERT_EQ(widePlain.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const std::string encoded = unitsFromHex<std::string>(narrow[i], 2);
        ASSERT_EQ(encoded.size(), text.size() + 24) << text;
        EXPECT_NE(encoded.compare(0, 12, kPlainObfuscationMarker), 0);
        EXPECT_NE(encoded.substr(12, text.size()), text);
        EXPECT_EQ(deobfuscate(encoded), text);
        EXPECT_EQ(deobfuscate(unitsFromHex<std::string>(plain[i], 2)), text);
        // Both wide forms must give Python's own UTF-16 of the text.
        const std::u16string expect = deobfuscate(unitsFromHex<std::u16string>(widePlain[i], 4));
        // Without this, two decodes that both came back empty would count as equal.
        EXPECT_FALSE(expect.empty());
        EXPECT_EQ(deobfuscate(unitsFromHex<std::u16string>(wide[i], 4)), expect) << text;
    }
    // Ties the wide form to known units: the 9 UTF-8 bytes of this text become 6 UTF-16 units.
    EXPECT_EQ(deobfuscate(unitsFromHex<std::u16string>(widePlain[3], 4)), u"caf\u00e9 \u4e2d");
}

TEST(LogAssumptionFailure, LogsAndReportsOnce) {
    vyx::test::RecordingLogger logger;
    {
        // Lives only in this inner scope, so the second failure below is raised with no telemetry
        // recorder and must still be logged.
        vyx::test::RecordingTelemetry telemetry;
        vyx::foundation::LogAssumptionFailure("x != 0", "renderer gone");
        const auto records = logger.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].severity, vyx::ILogger::Error);
        EXPECT_EQ(records[0].function, "vyx::foundation::LogAssumptionFailure");
        EXPECT_EQ(records[0].message, "Assumption failed: cond[x != 0] msg[renderer gone]");
        const auto events = telemetry.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "erro.diag.chck");
        EXPECT_EQ(events[0].attributes.size(), 2u);
        EXPECT_EQ(events[0].attributes.getString("c"), "x != 0");
        EXPECT_EQ(events[0].attributes.getString("msg"), "renderer gone");
        EXPECT_TRUE(events[0].payload.empty());
        EXPECT_FALSE(events[0].critical || events[0].authenticated || events[0].debugAllowed);
    }
    logger.clear();
    // The percent sign must reach the message as it is, not be taken as the start of a format
    // specifier.
    vyx::foundation::LogAssumptionFailure("100%", "no facade");
    ASSERT_EQ(logger.records().size(), 1u);
    EXPECT_EQ(logger.records()[0].message, "Assumption failed: cond[100%] msg[no facade]");
}
