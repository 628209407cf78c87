/*
 * Runs StreamBuffer over a counting memory stream and over real files, to pin down when it touches
 * the stream beneath and what it keeps when that stream fails. The spy's counters reveal window
 * fills, direct reads and write-outs, and its budget cuts a write short at a chosen byte. Tests
 * that inspect a stream after its buffer has gone take their own reference first and release it at
 * the end. The fixture publishes an allocator before each test, because without one the buffer
 * ends up with no storage.
 */
#include "IoTestSupport.h"

#include "base/io/FileStream.h"
#include "base/io/MemoryStream.h"
#include "base/io/StreamBuffer.h"
#include "base/io/StreamUtil.h"
#include "base/io/WinError.h"

#include <csignal>
#include <string>
#include <sys/resource.h>

namespace {

using namespace Vey::IO;

// A memory stream that counts reads and can run out of room like a full disk: a write beyond
// the budget stores what fits and fails.
class SpyStream : public MemoryStream {
public:
    SpyStream() { SetResizable(true); }
    size_type Read(void* buffer, size_type count) override {
        // Counted before forwarding, so reads that return nothing count too.
        ++reads;
        return MemoryStream::Read(buffer, count);
    }
    bool Write(const void* buffer, size_type count) override {
        ++writes;
        // The comparison keeps the unsigned subtraction from wrapping once the position is past
        // the budget. With budget 6, position 4 and count 5, room is 2: two bytes are stored and
        // the write reports failure.
        const size_type room = budget > GetPosition() ? budget - GetPosition() : 0;
        if (count <= room) {
            return MemoryStream::Write(buffer, count);
        }
        MemoryStream::Write(buffer, room);
        return false;
    }
    std::string text() const { return std::string(static_cast<const char*>(GetData()), GetSize()); }
    int reads = 0;
    int writes = 0;
    // The largest size_type value, so there is no limit until a test lowers it.
    size_type budget = ~size_type(0);
};

class StreamBufferTest : public ::testing::Test {
protected:
    void SetUp() override { iotest::publishAllocator(); }
};

TEST_F(StreamBufferTest, BufferSizesAreNormalised) {
    // Asking for 1 gives no buffer at all, 2 and 7 are raised to 16, 2049 comes down to 2048, and
    // 5000001 is capped at 4000000.
    const std::pair<size_type, size_type> cases[] = {
        {7, 16},
        {StreamBuffer::kBufferSizeDefault, 2048},
        {5000001, 4000000},
        {0, 0},
        {1, 0},
        {2049, 2048},
        {2, 16},
        {16, 16},
    };
    for (const auto& [asked, expected] : cases) {
        StreamBuffer buffer(asked, asked);
        EXPECT_EQ(buffer.GetReadBufferSize(), expected) << asked;
        EXPECT_EQ(buffer.GetWriteBufferSize(), expected) << asked;
    }
    StreamBuffer buffer(64, 64);
    buffer.SetBufferSizes(StreamBuffer::kBufferSizeUnspecified, 0); // 0 keeps an existing buffer
    EXPECT_EQ(buffer.GetReadBufferSize(), 64u);
    EXPECT_EQ(buffer.GetWriteBufferSize(), 64u);
}

TEST_F(StreamBufferTest, ReadsThroughTheWindowAndBypassesItForLargeReads) {
    auto* spy = new SpyStream();
    std::string data(20000, '\0');
    // The letters repeat only every 26 bytes, so data taken from a slightly wrong offset does not
    // match.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = char('a' + i % 26);
    }
    ASSERT_TRUE(spy->SetData(data.data(), data.size()));
    spy->SetResizable(true);
    StreamBuffer buffer(2048, 0, spy);
    EXPECT_EQ(buffer.GetType(), StreamBuffer::kTypeStreamBuffer);

    std::string out(10000, '\0');
    // The request is larger than the 2048-byte window, so it goes straight into the caller's
    // memory. Going through the window would have taken five fills.
    EXPECT_EQ(buffer.Read(out.data(), out.size()), 10000u);
    EXPECT_EQ(spy->reads, 1); // one direct read
    EXPECT_EQ(out, data.substr(0, 10000));

    char byte;
    // The window now starts at 10000 and spans 2048 bytes, which covers the hundred reads below
    // and position 10500, but not position 100.
    EXPECT_EQ(buffer.Read(&byte, 1), 1u); // fills the window
    EXPECT_EQ(spy->reads, 2);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(buffer.Read(&byte, 1), 1u);
        EXPECT_EQ(byte, data[10001 + i]);
    }
    EXPECT_EQ(spy->reads, 2); // served from the window
    // Moving inside the window costs no read either; moving outside it refills.
    ASSERT_TRUE(buffer.SetPosition(10500));
    EXPECT_EQ(buffer.Read(&byte, 1), 1u);
    EXPECT_EQ(byte, data[10500]);
    EXPECT_EQ(spy->reads, 2);
    ASSERT_TRUE(buffer.SetPosition(100));
    EXPECT_EQ(buffer.Read(&byte, 1), 1u);
    EXPECT_EQ(byte, data[100]);
    EXPECT_EQ(spy->reads, 3);
    // The spy has read ahead to fill the window, so the buffer must report its own logical
    // position and not the spy's. What is available follows from it: 20000 - 101 = 19899.
    EXPECT_EQ(buffer.GetPosition(), 101u);
    EXPECT_EQ(buffer.GetSize(), 20000u);
    EXPECT_EQ(buffer.GetAvailable(), 19899u);
    // One byte before the end: the first read comes back short with 1, and the next returns 0,
    // which is not an error.
    ASSERT_TRUE(buffer.SetPosition(-1, kPositionTypeEnd));
    EXPECT_EQ(buffer.Read(out.data(), 50), 1u);
    EXPECT_EQ(buffer.Read(out.data(), 50), 0u);
}

TEST_F(StreamBufferTest, LinesOverAFileWithMixedEndings) {
    iotest::TempDir dir;
    const std::string path = dir / "lines.txt";
    std::string content;
    std::vector<std::string> expected;
    const char* endings[] = {"\n", "\r", "\r\n"};
    // The varying padding and the cycle of three endings shift where each line break falls against
    // the 64-byte window. The longest line stays well below the 128 characters of the line buffer,
    // so none is cut.
    for (int i = 0; i < 600; ++i) {
        expected.push_back("line " + std::to_string(i) + std::string(i % 37, 'x'));
        content += expected.back() + endings[i % 3];
    }
    iotest::writeFile(path, content);
    auto* file = new FileStream(path.c_str());
    ASSERT_TRUE(file->Open(kAccessFlagRead, kCDOpenExisting, kShareRead, kUsageHintSequential));
    StreamBuffer buffer(64, 0, file); // small window: lines and CR LF pairs straddle refills
    char line[128];
    for (const std::string& want : expected) {
        ASSERT_EQ(ReadLine(&buffer, line, sizeof(line)), want.size());
        ASSERT_EQ(std::string(line), want);
    }
    // The end needs its own value, since 0 would mean an empty line.
    EXPECT_EQ(ReadLine(&buffer, line, sizeof(line)), kSizeTypeDone);
}

TEST_F(StreamBufferTest, WritesAreBufferedAndMixWithReads) {
    auto* spy = new SpyStream();
    spy->AddRef(); // the test keeps it after the buffer goes
    {
        StreamBuffer buffer(32, 32, spy);
        // Ten bytes fit in the 32-byte buffer, so the spy sees nothing yet.
        EXPECT_TRUE(buffer.Write("0123456789", 10));
        EXPECT_EQ(spy->writes, 0);
        EXPECT_EQ(buffer.GetSize(), 10u); // pending bytes count
        // Forty bytes are more than the buffer holds, so the spy has to be written. The ten
        // pending bytes must go out first to keep the order.
        EXPECT_TRUE(buffer.Write(std::string(40, 'w').data(), 40));
        EXPECT_GE(spy->writes, 1);
        // The read has to see what was written earlier, whether it was still pending or already in
        // the spy.
        ASSERT_TRUE(buffer.SetPosition(2));
        char two[2];
        EXPECT_EQ(buffer.Read(two, 2), 2u);
        EXPECT_EQ(std::string(two, 2), "23");
        // The read left the logical position at 4, so "AB" replaces "45". The spy may stand
        // further on because of read-ahead, so the write-out has to return to 4 first.
        EXPECT_TRUE(buffer.Write("AB", 2)); // overwrites at the logical position
        EXPECT_TRUE(buffer.Flush());
        EXPECT_EQ(spy->text(), "0123AB6789" + std::string(40, 'w'));
        // Cuts the content to "0123A", and the "!" written at the new end stays pending until the
        // buffer is destroyed.
        EXPECT_TRUE(buffer.SetSize(5));
        EXPECT_EQ(buffer.GetSize(), 5u);
        EXPECT_TRUE(buffer.SetPosition(0, kPositionTypeEnd));
        EXPECT_TRUE(buffer.Write("!", 1));
    } // destruction writes out the rest
    EXPECT_EQ(spy->text(), "0123A!");
    spy->Release();
}

TEST_F(StreamBufferTest, FailedWriteOutKeepsPendingBytes) {
    auto* spy = new SpyStream();
    spy->AddRef();
    spy->budget = 6;
    {
        StreamBuffer buffer(0, 64, spy);
        EXPECT_TRUE(buffer.Write("abcdefghij", 10));
        EXPECT_FALSE(buffer.Flush()); // the "disk" took six bytes
        EXPECT_EQ(spy->text(), "abcdef");
        char c;
        // Reading needs the pending bytes written out first, and the spy is still full, so the
        // read reports an error.
        EXPECT_EQ(buffer.Read(&c, 1), kSizeTypeError); // not past unwritten data
        // The logical position counts all ten bytes, although the spy took six.
        EXPECT_EQ(buffer.GetPosition(), 10u);
        spy->budget = ~size_type(0); // room again
        // Only the four bytes left over may go out now. Sending all ten again would repeat
        // "abcdef".
        EXPECT_TRUE(buffer.Flush());
        EXPECT_EQ(spy->text(), "abcdefghij");
        EXPECT_EQ(buffer.GetPosition(), 10u);
    }
    spy->Release();
}

// A write's result says whether its bytes were taken: true all of them, false none. A caller that
// tries again after a failure (here once the "disk" has room) writes every byte exactly once.
TEST_F(StreamBufferTest, AWriteTakesAllOrNoneOfItsBytesSoARetryNeverDuplicates) {
    struct Case {
        size_t first;  // bytes written before, while the stream has room for six
        size_t second; // the write under test (the buffer holds 64)
        bool taken;    // its result: it fits beside the pending bytes
    };
    // 10 + 54 fills the 64 bytes exactly and is taken, while 10 + 55 is one too many and would
    // need a write-out that the six-byte budget stops. 65 bytes exceed the buffer even when it is
    // empty.
    const Case cases[] = {{0, 64, true},   {10, 54, true},  {63, 1, true},  {64, 1, false},
                          {10, 55, false}, {10, 60, false}, {0, 65, false}, {10, 200, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second));
        auto* spy = new SpyStream();
        spy->AddRef();
        spy->budget = 6;
        {
            StreamBuffer buffer(0, 64, spy);
            ASSERT_EQ(buffer.GetWriteBufferSize(), 64u);
            std::string payload;
            for (size_t i = 0; i < c.first + c.second; ++i) {
                payload.push_back(static_cast<char>('a' + i % 26));
            }
            // The first part is at most 64 bytes, so it is held without touching the spy. The
            // empty case skips the write.
            EXPECT_TRUE(c.first == 0 || buffer.Write(payload.data(), c.first));
            EXPECT_EQ(buffer.Write(payload.data() + c.first, c.second), c.taken);
            // A refused write leaves the position where it was, so a retry starts at the same
            // byte.
            EXPECT_EQ(buffer.GetPosition(), c.taken ? c.first + c.second : c.first);
            std::string expected = payload;
            if (c.taken) {
                // One more byte: taken beside the others, or (the buffer being full) refused whole.
                const bool extraTaken = buffer.Write("!", 1);
                // Each accepted case in the table adds up to 64, so the buffer is full and the
                // extra byte has to wait until the budget is lifted.
                EXPECT_EQ(extraTaken, c.first + c.second < 64);
                spy->budget = ~size_type(0);
                EXPECT_TRUE(extraTaken || buffer.Write("!", 1));
                expected += "!";
            } else {
                spy->budget = ~size_type(0);
                EXPECT_TRUE(buffer.Write(payload.data() + c.first, c.second));
            }
            EXPECT_TRUE(buffer.Flush());
            // The spy may have stored up to six bytes during a failed attempt. They must be
            // neither repeated nor skipped afterwards.
            EXPECT_EQ(spy->text(), expected);
            EXPECT_EQ(buffer.GetPosition(), expected.size());
        }
        spy->Release();
    }
}

TEST_F(StreamBufferTest, FileLimitDoesNotLoseBufferedData) {
    iotest::TempDir dir;
    const std::string path = dir / "limited";
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The soft limit cannot be set above the hard one, so a limit of 100 bytes must be possible.
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 100) {
        GTEST_SKIP() << "file size limit too low";
    }
    struct rlimit small = old;
    small.rlim_cur = 100;
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error that the stream can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    auto* file = new FileStream(path.c_str());
    ASSERT_TRUE(file->Open(kAccessFlagWrite, kCDCreateAlways));
    file->AddRef();
    {
        StreamBuffer buffer(0, 256, file);
        const std::string payload(150, 'p');
        // Done before the limit is lowered: 150 bytes fit in the 256-byte buffer and wait there.
        ASSERT_TRUE(buffer.Write(payload.data(), payload.size()));
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_FALSE(buffer.Flush());
        EXPECT_EQ(file->GetState(), int32_t(Error::kFileTooLarge));
        EXPECT_EQ(iotest::readFile(path), std::string(100, 'p')); // what was written stays
        // The limit holds for the whole process, so it is put back before the retry. That works
        // without privileges because the hard limit was left alone.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        // Writes the 50 bytes still pending after the 100 that reached the file.
        EXPECT_TRUE(buffer.Flush());
    }
    std::signal(SIGXFSZ, previous);
    file->Release();
    EXPECT_EQ(iotest::readFile(path), std::string(150, 'p'));
}

TEST_F(StreamBufferTest, WithoutStreamOrAllocator) {
    // With no stream attached each call reports failure through its own result type, and there are
    // no access flags.
    StreamBuffer empty;
    char c;
    EXPECT_EQ(empty.Read(&c, 1), kSizeTypeError);
    EXPECT_FALSE(empty.Write("x", 1));
    EXPECT_FALSE(empty.SetPosition(0));
    EXPECT_EQ(empty.GetSize(), kSizeTypeError);
    EXPECT_EQ(empty.GetAccessFlags(), 0u);
    EXPECT_FALSE(empty.SetStream(nullptr));

    // No default allocator yet: no buffers, but the stream still works unbuffered.
    VeyIO::detail::ResetAllocatorCacheForTest();
    Vey::Allocator::SetDefaultAllocator(nullptr);
    auto* spy = new SpyStream();
    // Asks for 2048 bytes each way while no allocator can be found, so the sizes come out as 0.
    StreamBuffer unbuffered(2048, 2048, nullptr, nullptr);
    EXPECT_EQ(unbuffered.GetReadBufferSize(), 0u);
    iotest::publishAllocator();
    ASSERT_TRUE(spy->SetData(const_cast<char*>("abc"), 3));
    EXPECT_TRUE(unbuffered.SetStream(spy));
    EXPECT_EQ(unbuffered.Read(&c, 1), 1u);
    EXPECT_EQ(c, 'a');
    EXPECT_TRUE(unbuffered.Write("Z", 1));
    // No Flush is needed, since an unbuffered write reaches the spy at once. It lands at position
    // 1, after the byte just read.
    EXPECT_EQ(spy->text(), "aZc");
}

} // namespace
