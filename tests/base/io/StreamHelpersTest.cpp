/*
 * Checks the free functions that read and write lines, integers and length-prefixed strings on a
 * stream, and that copy one stream to another. Memory streams hold the bytes, so a test can
 * compare the exact layout written and then read it back from position 0. Read results carry more
 * than a count: a full length even when the text was cut, an end marker, or an error. A variant
 * that refuses to seek shows which calls depend on stepping back.
 */
#include "IoTestSupport.h"

#include "base/io/MemoryStream.h"
#include "base/io/StreamUtil.h"

#include <string>
#include <vector>

namespace {

using namespace Vey::IO;

class StreamHelpers : public ::testing::Test {
protected:
    void SetUp() override { iotest::publishAllocator(); }
    void load(MemoryStream& stream, const std::string& bytes) {
        // A failed ASSERT leaves only this helper, and the calling test carries on.
        ASSERT_TRUE(stream.SetData(const_cast<char*>(bytes.data()), bytes.size()));
    }
    static std::string contents(MemoryStream& stream) {
        return std::string(static_cast<const char*>(stream.GetData()), stream.GetSize());
    }
};

TEST_F(StreamHelpers, ReadLineEndings) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    // CR LF is one ending, so "\n\r\n\r" holds three empty lines, while in "x\r\r\ny" the first CR
    // stands alone. An ending at the very end starts no further line.
    const Case cases[] = {
        {"ab\r\ncd", {"ab", "cd"}}, {"ab\rcd", {"ab", "cd"}},     {"ab\ncd\n", {"ab", "cd"}},
        {"\n\r\n\r", {"", "", ""}}, {"x\r\r\ny", {"x", "", "y"}}, {"", {}},
        {"only", {"only"}},
    };
    for (const Case& c : cases) {
        MemoryStream stream;
        // The empty case leaves the stream without data, so its first ReadLine already reports the
        // end.
        if (!c.bytes.empty()) {
            load(stream, c.bytes);
        }
        char line[16];
        for (const std::string& expected : c.lines) {
            EXPECT_EQ(ReadLine(&stream, line, sizeof(line)), expected.size()) << c.bytes;
            EXPECT_EQ(std::string(line), expected);
        }
        EXPECT_EQ(ReadLine(&stream, line, sizeof(line)), kSizeTypeDone) << c.bytes;
    }
}

TEST_F(StreamHelpers, ReadLineCutsAndMeasures) {
    MemoryStream stream;
    load(stream, "abcdef\nxy");
    EXPECT_EQ(ReadLine(&stream, nullptr, 0), 6u); // measure only
    EXPECT_EQ(stream.GetPosition(), 0u);
    char line[3];
    // The result is the full length of 6 although only two characters and the terminator fit. The
    // rest of the line is skipped, so the next call starts at "xy".
    EXPECT_EQ(ReadLine(&stream, line, sizeof(line)), 6u);
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(ReadLine(&stream, line, sizeof(line)), 2u);
    EXPECT_STREQ(line, "xy");
}

// A stream that reads forward only, as a pipe does: whatever needs to step back must say it could not.
class ForwardOnlyStream : public MemoryStream {
public:
    bool SetPosition(off_type, int) override { return false; }
};

TEST_F(StreamHelpers, StepsBackThatFailAreErrors) {
    ForwardOnlyStream stream;
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    const std::string bytes = std::string("ab\rcd\0\0\0\1x", 11);
    ASSERT_TRUE(stream.SetData(const_cast<char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(ReadLine(&stream, nullptr, 0), kSizeTypeError); // cannot measure and put back
    ForwardOnlyStream lone;
    ASSERT_TRUE(lone.SetData(const_cast<char*>(bytes.data()), bytes.size()));
    char line[8];
    // After the CR the reader has to look at the next byte to see whether an LF follows. It gets
    // 'c' and cannot put it back, so it reports an error.
    EXPECT_EQ(ReadLine(&lone, line, sizeof(line)), kSizeTypeError); // "c" would be lost
    ForwardOnlyStream measured;
    ASSERT_TRUE(measured.SetData(const_cast<char*>(bytes.data() + 6), 5));
    // Measuring consumes the length prefix and must then return to its start, which this stream
    // refuses.
    EXPECT_EQ(ReadString(&measured, nullptr, 0, kEndianBig), -1);
}

TEST_F(StreamHelpers, IntegersAndStringsRoundTrip) {
    MemoryStream stream;
    stream.SetResizable(true);
    // Passing kSizeTypeError as the length makes the function measure the text itself. A four-byte
    // length goes first and no terminator is stored.
    ASSERT_TRUE(WriteString(&stream, "abc", kSizeTypeError, kEndianBig));
    EXPECT_EQ(contents(stream), std::string("\0\0\0\3abc", 7));
    ASSERT_TRUE(WriteString(&stream, "xyz", 2, kEndianLittle));
    ASSERT_TRUE(WriteString(&stream, "", 0, kEndianBig));
    ASSERT_TRUE(WriteUint8(&stream, 0xfe));
    ASSERT_TRUE(WriteBool8(&stream, true));
    ASSERT_TRUE(WriteBool8(&stream, false));
    // Skips the seven bytes of the first string. The 13 left are 4 + 2 for "xy", 4 for the empty
    // string and one for each of the three single-byte values.
    EXPECT_EQ(contents(stream).substr(7), std::string("\2\0\0\0xy\0\0\0\0\xfe\1\0", 13));

    ASSERT_TRUE(stream.SetPosition(0));
    uint32_t length = 0;
    EXPECT_TRUE(ReadUint32(&stream, length, kEndianBig));
    EXPECT_EQ(length, 3u);
    uint16_t u16 = 0;
    EXPECT_TRUE(ReadUint16(&stream, u16, kEndianLittle)); // "ab" little-endian
    EXPECT_EQ(u16, 0x6261);
    ASSERT_TRUE(stream.SetPosition(0));
    uint64_t u64 = 0;
    EXPECT_TRUE(ReadUint64(&stream, u64, kEndianBig));
    // The eight bytes are 00 00 00 03, then "abc", then 02, which already belongs to the
    // little-endian length of the next string.
    EXPECT_EQ(u64, 0x0000000361626302ull);

    ASSERT_TRUE(stream.SetPosition(0));
    char buf[3];
    EXPECT_EQ(ReadString(&stream, nullptr, 0, kEndianBig), 3); // measure, stream put back
    EXPECT_EQ(ReadString(&stream, buf, sizeof(buf), kEndianBig), 3);
    EXPECT_STREQ(buf, "ab"); // cut to the buffer; the rest is skipped
    EXPECT_EQ(ReadString(&stream, buf, sizeof(buf), kEndianLittle), 2);
    EXPECT_STREQ(buf, "xy");
    EXPECT_EQ(ReadString(&stream, buf, sizeof(buf), kEndianBig), 0);
    EXPECT_STREQ(buf, "");
    uint8_t byte = 0;
    bool flag = false;
    EXPECT_TRUE(ReadUint8(&stream, byte));
    EXPECT_EQ(byte, 0xfe);
    EXPECT_TRUE(ReadBool(&stream, flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(ReadBool8(&stream, flag));
    EXPECT_FALSE(flag);
    // The stream is used up, so each further read reports failure, and ReadString gives -1 instead
    // of the 0 of an empty string.
    EXPECT_FALSE(ReadBool(&stream, flag));
    EXPECT_FALSE(ReadUint32(&stream, length, kEndianBig));
    EXPECT_EQ(ReadString(&stream, buf, sizeof(buf), kEndianBig), -1);
}

TEST_F(StreamHelpers, TruncatedStringNeverOverrunsTheBuffer) {
    MemoryStream stream;
    load(stream, std::string("\xff\xff\xff\xf0"
                             "abc",
                             7)); // claims ~4 GiB, holds 3 bytes
    char buf[8];
    // The result is the length claimed by the prefix, not the number of bytes stored. The copy is
    // bounded by the buffer and by what the stream holds, and it is still terminated.
    EXPECT_EQ(ReadString(&stream, buf, sizeof(buf), kEndianBig), 0xfffffff0);
    EXPECT_STREQ(buf, "abc");
}

TEST_F(StreamHelpers, CopyStreamStopsAtLimitAndEnd) {
    std::string big(5000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // The pattern repeats every 256 bytes, so a block copied to a nearby wrong place would
        // show.
        big[i] = char(i * 7);
    }
    // Asking for 99999 bytes of a 5000-byte source copies what is there and is no error.
    const std::pair<size_type, size_type> cases[] = {{0, 0}, {100, 100}, {4097, 4097}, {99999, 5000}};
    for (const auto& [count, expected] : cases) {
        MemoryStream source;
        load(source, big);
        MemoryStream destination;
        destination.SetResizable(true);
        EXPECT_EQ(CopyStream(&source, &destination, count), expected);
        EXPECT_EQ(contents(destination), big.substr(0, expected));
    }
    MemoryStream source;
    load(source, big);
    MemoryStream fixed;
    // Ten fixed bytes cannot take the 100 asked for, and the result is an error, not the count
    // copied so far.
    ASSERT_TRUE(fixed.SetData(nullptr, 10));
    EXPECT_EQ(CopyStream(&source, &fixed, 100), kSizeTypeError); // a failed write
}

} // namespace
