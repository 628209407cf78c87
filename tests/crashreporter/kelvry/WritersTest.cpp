/*
 * Tests the parts that reports are built from: checksum, base64 and escaping, the memory and file
 * writers, the line reader, the buffer and the calendar. The writers share one interface, so an
 * encoder can be put in front of any target and passes its refusals on. Expected values are fixed
 * vectors or worked by hand, except for one calendar test that compares with the C library.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "crashreporter/kelvry/Crc64.h"
#include "crashreporter/kelvry/DateTime.h"
#include "crashreporter/kelvry/KelvryAlloc.h"
#include "crashreporter/kelvry/ReportText.h"
#include "crashreporter/kelvry/ReportWriter.h"
#include "support/TempDir.h"

namespace {

using namespace Vey::Kelvry;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class StringWriter : public IReportWriter {
public:
    // A negative length is refused before the cast, which would turn it into a huge size.
    bool write(const void* data, int32_t length) override {
        if (length < 0) {
            return false;
        }
        text.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return true;
    }
    const char* position() const override { return nullptr; }
    std::string text;
};

TEST(Crc64, KnownVectors) {
    const char* text = "123456789";
    // The third argument is the starting value and the fourth asks for the result to be inverted.
    // Both vectors use the customary check string "123456789".
    EXPECT_EQ(Vey::StdC::CRC64(text, 9, ~0ull, true), 0x62EC59E3F1A4F00Aull);
    EXPECT_EQ(Vey::StdC::CRC64(text, 9, 0, false), 0x6C40DF5F0B497347ull);
    // Chained calls equal one call; the inversion only at the end.
    const uint64_t head = Vey::StdC::CRC64(text, 4, ~0ull, false);
    // The first part must be taken without inversion, because its result is the running state for
    // the second part.
    EXPECT_EQ(Vey::StdC::CRC64(text + 4, 5, head, true), 0x62EC59E3F1A4F00Aull);
    // A length that wraps the address range counts as nothing.
    EXPECT_EQ(Vey::StdC::CRC64(text, SIZE_MAX, 7, false), 7u);
}

TEST(Base64EncoderWriter, GroupsWithoutPadding) {
    struct Case {
        std::vector<std::string> pieces;
        std::string expected;
    };
    // A short last group is filled with zero bits, not with "=": "M" is 010011 01, which fills up
    // to 010011 010000 000000 000000, "TQAA". Bytes left over from one write are kept for the
    // next, so "M" and "an" give the same text as "Man".
    const Case cases[] = {
        {{"Man"}, "TWFu"},
        {{"M"}, "TQAA"},
        {{"Ma"}, "TWEA"},
        {{"M", "an"}, "TWFu"},
        {{"M", "a", "n", "Man"}, "TWFuTWFu"},
        {{std::string("\xff\xfe\xfd\x00", 4)}, "//79AAAA"},
    };
    for (const Case& c : cases) {
        StringWriter target;
        {
            Base64EncoderWriter base64(target);
            for (const std::string& piece : c.pieces) {
                ASSERT_TRUE(base64.write(piece.data(), static_cast<int32_t>(piece.size())));
            }
            // Without finish() the last one or two bytes would stay in the encoder and be missing
            // from the target.
            ASSERT_TRUE(base64.finish());
        }
        EXPECT_EQ(target.text, c.expected);
        EXPECT_EQ(target.text.size() % 4, 0u);
    }
    StringWriter target;
    Base64EncoderWriter base64(target);
    EXPECT_FALSE(base64.write(nullptr, 3));
    EXPECT_FALSE(base64.write("abc", 0));
}

TEST(Base64EncoderWriter, RefusedTargetFails) {
    char buffer[6];
    ReportMemoryWriter small(buffer, sizeof(buffer));
    Base64EncoderWriter base64(small);
    EXPECT_TRUE(base64.write("Man", 3));
    // The refusal shows up in the write that completes a group, not only at finish().
    EXPECT_FALSE(base64.write("Man", 3)); // 8 characters do not fit in 6
}

TEST(ReportMemoryWriter, CapacityIsExact) {
    char buffer[10];
    ReportMemoryWriter writer(buffer, sizeof(buffer));
    EXPECT_EQ(writer.position(), buffer);
    // All ten bytes can be used, since no room is kept for a terminating null. A refused write
    // leaves position and size as they were.
    EXPECT_TRUE(writer.write("0123456789", 10));
    EXPECT_FALSE(writer.write("x", 1));
    EXPECT_EQ(writer.position(), buffer + 10);
    EXPECT_EQ(writer.size(), 10);

    ReportMemoryStatsWriter stats;
    // This writer only adds up lengths, 5 + 3 = 8, and does not look at the data, so null is
    // accepted. It can measure a report before memory is set aside for it.
    EXPECT_TRUE(stats.write(nullptr, 5));
    EXPECT_TRUE(stats.write("abc", 3));
    EXPECT_EQ(stats.size(), 8);
    EXPECT_EQ(stats.position(), nullptr);
}

// Each writer has its own block so that it is gone before the file is opened again or read back.
TEST(ReportFileWriter, CreatesTruncatesAppends) {
    vyx::test::TempDir dir;
    const std::string path = dir.file("report.txt");
    {
        ReportFileWriter append(path.c_str(), true); // missing file: created
        ASSERT_TRUE(append.isOpen());
        EXPECT_TRUE(append.write("one\r\n", 5));
        EXPECT_FALSE(append.write("", 0));
    }
    {
        ReportFileWriter append(path.c_str(), true);
        EXPECT_TRUE(append.write("two\r\n", 5));
    }
    EXPECT_EQ(readFile(path), "one\r\ntwo\r\n");
    {
        ReportFileWriter replace(path.c_str(), false);
        EXPECT_TRUE(replace.write("three\r\n", 7));
    }
    EXPECT_EQ(readFile(path), "three\r\n");
    // Only the file itself is created; with its parent folder missing, the writer stays closed and
    // refuses every write.
    ReportFileWriter missing(dir.file("no/such/folder").c_str(), false);
    EXPECT_FALSE(missing.isOpen());
    EXPECT_FALSE(missing.write("x", 1));
}

TEST(ReportFileReader, ReadsLines) {
    vyx::test::TempDir dir;
    const std::string path = dir.file("lines.txt");
    std::ofstream(path) << "first\r\nsecond line that is long\nlast";
    ReportFileReader reader(path.c_str());
    char line[8];
    ASSERT_TRUE(reader.read(line, sizeof(line)));
    // A buffer of 8 takes 7 characters and the null, so "first\r\n" just fits with its line end
    // kept. A longer line is delivered in pieces: the next read stops after "second " and the one
    // after that continues from there.
    EXPECT_STREQ(line, "first\r\n");
    ASSERT_TRUE(reader.read(line, sizeof(line)));
    EXPECT_STREQ(line, "second ");
    char big[64];
    ASSERT_TRUE(reader.read(big, sizeof(big)));
    EXPECT_STREQ(big, "line that is long\n");
    ASSERT_TRUE(reader.read(big, sizeof(big)));
    EXPECT_STREQ(big, "last");
    EXPECT_FALSE(reader.read(big, sizeof(big)));
    ReportFileReader none(dir.file("missing").c_str());
    EXPECT_FALSE(none.read(big, sizeof(big)));
}

// Counts the blocks in use and can be told to refuse. The longer Alloc forwards to the shorter
// one, so both are counted and named in the same place; the name is recorded even for a refused
// request.
class CountingAllocator : public Vey::Allocator::ICoreAllocator {
public:
    void* Alloc(uint64_t size, const char* name, uint32_t, uint32_t, uint32_t) override {
        return Alloc(size, name, 0);
    }
    void* Alloc(uint64_t size, const char* name, uint32_t) override {
        lastName = name != nullptr ? name : "";
        if (refuse) {
            return nullptr;
        }
        ++live;
        return ::operator new(size);
    }
    void Free(void* block, uint64_t) override {
        --live;
        ::operator delete(block);
    }
    int live = 0;
    bool refuse = false;
    std::string lastName;
};

TEST(RawBuffer, NamedAllocationAndRelease) {
    CountingAllocator allocator;
    {
        RawBuffer buffer(&allocator, 100);
        EXPECT_EQ(allocator.lastName, "Vey::Kelvry::RawBuffer");
        EXPECT_NE(buffer.data(), nullptr);
        EXPECT_EQ(buffer.size(), 100u);
        buffer.release();
        EXPECT_EQ(buffer.size(), 0u);
        // Checked while the buffer is still in scope, so it is release() and not the destructor
        // that gave the block back.
        EXPECT_EQ(allocator.live, 0);
    }
    allocator.refuse = true;
    RawBuffer empty(&allocator, 100);
    // After a refused allocation the size is 0 as well, so a caller never sees a length without
    // memory behind it.
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
}

TEST(DateTime, CalendarRules) {
    using Vey::StdC::DateTime;
    DateTime t;
    t.set(1, 1, 1, 0, 0, 0, 0);
    // Days count from 1, so the first day of year 1 already stands at 86400 seconds. It was a
    // Monday, and 2 shows that the week starts with Sunday as 1.
    EXPECT_EQ(t.seconds(), 86400);
    EXPECT_EQ(t.get(DateTime::kDayOfWeek), 2);

    // A month past 12 carries into the year: month 14 of 2024 is February 2025.
    t.set(2024, 14, 1, 0, 0, 0, 0);
    EXPECT_EQ(t.get(DateTime::kYear), 2025);
    EXPECT_EQ(t.get(DateTime::kMonth), 2);
    EXPECT_EQ(t.get(DateTime::kDayOfMonth), 1);

    // 1500000000 nanoseconds carry one second, so 9 becomes 10 and 500000000 remain. Day 60 is 31
    // days of January plus 29.
    t.set(2024, 2, 29, 13, 45, 9, 1500000000);
    EXPECT_EQ(t.get(DateTime::kSecond), 10);
    EXPECT_EQ(t.get(DateTime::kNanosecond), 500000000);
    EXPECT_EQ(t.get(DateTime::kDayOfYear), 60);
    t.set(-1, -1, -1, 7, -1, -1, -1); // only the hour changes
    EXPECT_EQ(t.get(DateTime::kHour), 7);
    EXPECT_EQ(t.get(DateTime::kMinute), 45);
    EXPECT_EQ(t.get(DateTime::kMonth), 2);
    EXPECT_EQ(t.get(DateTime::kDayOfMonth), 29);
    EXPECT_EQ(t.get(99), 0);
    EXPECT_TRUE(Vey::StdC::isLeapYear(2000));
    EXPECT_FALSE(Vey::StdC::isLeapYear(1900));
}

TEST(DateTime, AgreesWithTheSystemCalendar) {
    using Vey::StdC::DateTime;
    // Every 13 days and 7 hours over several centuries, including year ends and leap days.
    for (int64_t unix = -6000000000; unix < 8000000000; unix += 13 * 86400 + 7 * 3600 + 11) {
        // The uneven step shifts weekday and time of day on each pass. The range runs from about
        // 1779 to 2223 and so holds century years with and without a leap day.
        const time_t seconds = static_cast<time_t>(unix);
        std::tm expected{};
        gmtime_r(&seconds, &expected);
        // 719163 is the day number of 1 January 1970 when 1 January of year 1 is day 1; it moves
        // Unix time to the origin used here.
        const DateTime t(unix + 719163LL * 86400, 0);
        std::tm got{};
        t.toTm(got);
        ASSERT_EQ(got.tm_year, expected.tm_year) << unix;
        ASSERT_EQ(got.tm_mon, expected.tm_mon) << unix;
        ASSERT_EQ(got.tm_mday, expected.tm_mday) << unix;
        ASSERT_EQ(got.tm_hour, expected.tm_hour) << unix;
        ASSERT_EQ(got.tm_min, expected.tm_min) << unix;
        ASSERT_EQ(got.tm_sec, expected.tm_sec) << unix;
        ASSERT_EQ(got.tm_wday, expected.tm_wday) << unix;
        ASSERT_EQ(got.tm_yday, expected.tm_yday) << unix;
    }
}

TEST(Escaping, HostileTextStaysInsideItsValue) {
    struct Case {
        std::string input;
        std::string xml;
        std::string json;
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;", "<a href=\\\"x\\\">&'"},
        {"line\r\nbreak\ttab", "line&#13;&#10;break&#9;tab", "line\\r\\nbreak\\ttab"},
        {std::string("nul\x01\x1f", 5), "nul\xEF\xBF\xBD\xEF\xBF\xBD", "nul\\u0001\\u001f"},
        {"back\\slash", "back\\slash", "back\\\\slash"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"bad\xC3(\xFF\xED\xA0\x80", "bad\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "bad\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        for (const auto& [mode, expected] :
             {std::pair{TextEscape::kXml, c.xml}, std::pair{TextEscape::kJson, c.json}}) {
            StringWriter out;
            ASSERT_TRUE(WriteEscaped(out, mode, c.input.data(), c.input.size()));
            EXPECT_EQ(out.text, expected) << c.input;
            // The length calculation must agree with the writer to the byte, in both modes.
            EXPECT_EQ(EscapedLength(mode, c.input.data(), c.input.size()), expected.size());
        }
    }
}

TEST(Escaping, ChunksKeepWholeCharacters) {
    const std::string input = "<<\xC3\xA9>>";
    char out[6];
    size_t consumed = 0;
    const size_t produced =
        EscapeChunk(TextEscape::kXml, input.data(), input.size(), &consumed, out, sizeof(out));
    // The second "<" would need 4 more bytes and only 2 are left, so the chunk ends after the
    // first instead of splitting "&lt;". The caller goes on from input plus consumed.
    EXPECT_EQ(std::string(out, produced), "&lt;");
    EXPECT_EQ(consumed, 1u);
}

} // namespace
