/*
 * Exercises FileStream on real files: path storage, open dispositions, seeking, sizes, reference
 * counting and error reporting. A failing call returns false or an error size, and the reason is
 * then read with GetState, so each state check directly follows the call it explains. Tests that
 * create files do so in their own TempDir, and the iotest helpers read and write the same files
 * without going through a stream. Streams on the stack are closed by scope, while the heap and
 * allocator ones end through Release.
 */
#include "IoTestSupport.h"

#include "base/io/FileStream.h"
#include "base/io/StreamUtil.h"
#include "base/io/WinError.h"

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>

namespace {

using namespace Vey::IO;
using iotest::TempDir;

TEST(FileStream, PathIsCutTo259Units) {
    const std::string longPath(300, 'p');
    FileStream stream(longPath.c_str());
    char out8[400];
    EXPECT_EQ(stream.GetPath(out8, sizeof(out8)), 259u);
    EXPECT_EQ(std::string(out8), longPath.substr(0, 259));
    // GetPath returns the full stored length even when the buffer is smaller. Five units hold four
    // characters and the terminator, so the text is "pppp" while the result is still 259.
    char16_t small[5];
    EXPECT_EQ(stream.GetPath(small, 5), 259u);
    EXPECT_EQ(std::u16string(small), u"pppp");
    char32_t wide[300];
    EXPECT_EQ(stream.GetPath(wide, 300), 259u);

    // Non-ASCII paths survive the round trip through UTF-16.
    FileStream named("/tmp/caf\xc3\xa9-\xf0\x9f\x98\x80");
    // The length counts UTF-8 bytes, not characters: 8 for "/tmp/caf", 2 for the accented letter,
    // 1 for the dash and 4 for the emoji make 15. The emoji needs a surrogate pair in UTF-16.
    EXPECT_EQ(named.GetPath(out8, sizeof(out8)), std::strlen("/tmp/caf\xc3\xa9-\xf0\x9f\x98\x80"));
    EXPECT_STREQ(out8, "/tmp/caf\xc3\xa9-\xf0\x9f\x98\x80");
}

TEST(FileStream, OpenDispositionsAndErrors) {
    TempDir dir;
    const std::string path = dir / "f.bin";
    {
        FileStream reader(path.c_str());
        EXPECT_EQ(reader.GetState(), kStateNotOpen);
        // With read access the default disposition does not create a missing file. With write
        // access, further down, the same disposition does.
        EXPECT_FALSE(reader.Open(kAccessFlagRead, kCDDefault));
        EXPECT_EQ(reader.GetState(), int32_t(Error::kFileNotFound));
        EXPECT_EQ(reader.GetAccessFlags(), 0u);
        EXPECT_FALSE(reader.Open(0, kCDDefault)); // no access opens nothing
        EXPECT_EQ(reader.Read(nullptr, 0), kSizeTypeError);
    }
    {
        FileStream writer(path.c_str());
        ASSERT_TRUE(writer.Open(kAccessFlagWrite, kCDDefault));
        // The second Open reports success but grants no read access, so a caller must close the
        // stream first to change its flags.
        EXPECT_TRUE(writer.Open(kAccessFlagRead)); // already open: nothing changes
        EXPECT_EQ(writer.GetAccessFlags(), uint32_t(kAccessFlagWrite));
        EXPECT_EQ(writer.GetState(), 0);
        EXPECT_TRUE(writer.Write("0123456789", 10));
        EXPECT_FALSE(writer.SetPath("/elsewhere")); // not while open
        EXPECT_TRUE(writer.Close());
        EXPECT_EQ(writer.GetState(), kStateNotOpen);
    }
    FileStream again(path.c_str());
    // The file exists by now, so create-new must refuse it and leave its ten bytes alone; the
    // content is checked below.
    EXPECT_FALSE(again.Open(kAccessFlagWrite, kCDCreateNew));
    EXPECT_EQ(again.GetState(), int32_t(Error::kFileExists));
    FileStream inMissingDir((dir / "no/such/file").c_str());
    EXPECT_FALSE(inMissingDir.Open(kAccessFlagRead, kCDOpenExisting));
    EXPECT_EQ(inMissingDir.GetState(), int32_t(Error::kPathNotFound));
    FileStream onDirectory(dir.path().c_str());
    EXPECT_FALSE(onDirectory.Open(kAccessFlagRead, kCDOpenExisting));
    EXPECT_EQ(onDirectory.GetState(), int32_t(Error::kAccessDenied));
    EXPECT_EQ(iotest::readFile(path), "0123456789");

    FileStream trunc(path.c_str());
    ASSERT_TRUE(trunc.Open(kAccessFlagReadWrite, kCDTruncateExisting));
    EXPECT_EQ(trunc.GetSize(), 0u);
}

TEST(FileStream, PositionsAndSizes) {
    TempDir dir;
    const std::string path = dir / "hundred";
    iotest::writeFile(path, std::string(100, 'x'));
    FileStream stream(path.c_str());
    ASSERT_TRUE(stream.Open(kAccessFlagRead, kCDOpenExisting, kShareRead));
    EXPECT_EQ(stream.GetSize(), 100u);
    // Positions from the end are zero or negative inside the file: position 0 minus size 100 is
    // -100. The return type is unsigned, hence the cast.
    EXPECT_EQ(int64_t(stream.GetPosition(kPositionTypeEnd)), -100);
    EXPECT_TRUE(stream.SetPosition(0, kPositionTypeEnd));
    EXPECT_EQ(stream.GetPosition(kPositionTypeEnd), 0u);
    // The distance from the current position to itself, so 0 even though the stream stands at 100.
    EXPECT_EQ(stream.GetPosition(kPositionTypeCurrent), 0u);
    EXPECT_TRUE(stream.SetPosition(-10, kPositionTypeCurrent));
    EXPECT_EQ(stream.GetPosition(), 90u);
    EXPECT_EQ(stream.GetAvailable(), 10u);
    EXPECT_FALSE(stream.SetPosition(-1, kPositionTypeBegin));
    EXPECT_EQ(stream.GetState(), int32_t(Error::kNegativeSeek));

    // A read-only stream that others may not write keeps its size; a writer asks every time.
    iotest::writeFile(path, std::string(150, 'y'));
    // The file now holds 150 bytes, yet the reader still answers with the 100 it learned before.
    // The ofstream behind writeFile is not held back by the share mode.
    EXPECT_EQ(stream.GetSize(), 100u);
    FileStream writer(path.c_str());
    ASSERT_TRUE(writer.Open(kAccessFlagReadWrite, kCDOpenExisting));
    EXPECT_EQ(writer.GetSize(), 150u);
    ASSERT_TRUE(writer.SetPosition(20));
    // Cutting to 40 leaves position 20 inside the file, so it need not move.
    ASSERT_TRUE(writer.SetSize(40));
    EXPECT_EQ(writer.GetSize(), 40u);
    EXPECT_EQ(writer.GetPosition(), 20u); // position kept
    ASSERT_TRUE(writer.SetSize(60));
    EXPECT_EQ(writer.GetSize(), 60u);
}

TEST(FileStream, ReadsWritesAndReleases) {
    TempDir dir;
    const std::string path = dir / "rw";
    auto* stream = new FileStream(path.c_str());
    ASSERT_TRUE(stream->Open(kAccessFlagReadWrite, kCDCreateAlways));
    EXPECT_EQ(stream->GetType(), FileStream::kTypeFileStream);
    EXPECT_TRUE(stream->Write("hello world", 11));
    EXPECT_TRUE(stream->Flush());
    ASSERT_TRUE(stream->SetPosition(6));
    char buf[16] = {};
    // Asks for 16 bytes where 11 - 6 = 5 remain: a short read is a success. The buffer starts
    // zeroed, which terminates the text for the comparison.
    EXPECT_EQ(stream->Read(buf, sizeof(buf)), 5u);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(stream->Read(buf, sizeof(buf)), 0u); // at the end
    EXPECT_EQ(stream->AddRef(), 1);
    EXPECT_EQ(stream->AddRef(), 2);
    EXPECT_EQ(stream->Release(), 1);
    EXPECT_EQ(stream->Release(), 0); // count below 2: destroyed (the sanitizer checks the rest)

    // A stream placed in an allocator's memory goes back to it.
    FileStream* placed = FileStream::Create(&iotest::testAllocator(), path.c_str());
    ASSERT_NE(placed, nullptr);
    EXPECT_TRUE(placed->Open(kAccessFlagRead, kCDOpenExisting));
    // No AddRef came before, so the count is 0 and this one Release already destroys the stream.
    // The pointer must not be used afterwards.
    EXPECT_EQ(placed->Release(), 0);
    EXPECT_EQ(FileStream::Create(nullptr, path.c_str()), nullptr);
}

TEST(FileStream, FullDiskIsReported) {
    // On Linux this device accepts an open for writing and then fails each write with "no space
    // left", so the error mapping can be tested without filling a disk.
    FileStream full("/dev/full");
    if (!full.Open(kAccessFlagWrite, kCDOpenExisting)) {
        GTEST_SKIP() << "/dev/full not available";
    }
    EXPECT_FALSE(full.Write("data", 4));
    EXPECT_EQ(full.GetState(), int32_t(Error::kDiskFull));
}

TEST(FileStream, VanishedFileKeepsWhatWasWritten) {
    TempDir dir;
    const std::string path = dir / "gone";
    FileStream stream(path.c_str());
    ASSERT_TRUE(stream.Open(kAccessFlagReadWrite, kCDCreateAlways));
    ASSERT_TRUE(stream.Write("kept", 4));
    // On POSIX systems unlink removes only the name. The data lives until the last open descriptor
    // is closed, which is why the stream can still read it.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // The open stream still holds its data; a new open reports the missing file.
    ASSERT_TRUE(stream.SetPosition(0));
    char buf[8] = {};
    EXPECT_EQ(stream.Read(buf, 8), 4u);
    EXPECT_STREQ(buf, "kept");
    FileStream reopen(path.c_str());
    EXPECT_FALSE(reopen.Open(kAccessFlagRead, kCDOpenExisting));
    EXPECT_EQ(reopen.GetState(), int32_t(Error::kFileNotFound));
}

} // namespace
