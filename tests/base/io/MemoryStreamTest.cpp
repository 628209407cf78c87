/*
 * Tests MemoryStream as a fixed block, as a growing buffer and as one of several owners of a
 * shared block. A fixed stream stops at its size, while a resizable one asks the default allocator
 * for more room. The last tests take the allocator away or let it refuse, and check that a failed
 * call leaves size, position and old data as they were.
 */
#include "IoTestSupport.h"

#include "base/io/MemoryStream.h"
#include "base/io/StreamUtil.h"

#include <cstring>
#include <string>

namespace {

using namespace Vey::IO;

class MemoryStreamTest : public ::testing::Test {
protected:
    // Runs before each test and so also restores the allocator that one of the tests sets to null.
    void SetUp() override { iotest::publishAllocator(); }
};

TEST_F(MemoryStreamTest, FixedStreamWritesOnlyWhatFits) {
    MemoryStream stream;
    ASSERT_TRUE(stream.SetData(nullptr, 10)); // an uninitialised block of 10 bytes
    EXPECT_EQ(stream.GetSize(), 10u);
    EXPECT_EQ(stream.GetAccessFlags(), uint32_t(kAccessFlagReadWrite));
    ASSERT_TRUE(stream.SetPosition(8));
    // From position 8 only two of the five bytes fit. They are written and the position moves to
    // 10, yet the call returns false, so false does not mean that nothing changed.
    EXPECT_FALSE(stream.Write("abcde", 5));
    EXPECT_EQ(stream.GetPosition(), 10u);
    EXPECT_EQ(std::memcmp(static_cast<char*>(stream.GetData()) + 8, "ab", 2), 0);
    // Writing nothing succeeds even with the position at the end of a full stream.
    EXPECT_TRUE(stream.Write("", 0));
    // Past the end: a fixed stream stops at its size and fails; it refuses any other size.
    EXPECT_FALSE(stream.SetPosition(20));
    EXPECT_EQ(stream.GetPosition(), 10u);
    EXPECT_FALSE(stream.SetSize(5));
    EXPECT_EQ(int64_t(stream.GetPosition(kPositionTypeEnd)), 0);
    ASSERT_TRUE(stream.SetPosition(-4, kPositionTypeEnd));
    EXPECT_EQ(int64_t(stream.GetPosition(kPositionTypeEnd)), -4);
    EXPECT_EQ(stream.GetAvailable(), 4u);
}

TEST_F(MemoryStreamTest, ResizableStreamGrowsAndShrinks) {
    MemoryStream stream;
    stream.SetResizable(true);
    EXPECT_TRUE(stream.Write("hello", 5));
    EXPECT_TRUE(stream.Write(" world", 6));
    EXPECT_EQ(stream.GetSize(), 11u);
    EXPECT_GE(stream.GetCapacity(), 11u);
    // Growth by factor: capacity 11 * 1.5 = 16 when that beats the need.
    const size_type before = stream.GetCapacity();
    EXPECT_TRUE(stream.Write("!", 1));
    EXPECT_EQ(stream.GetCapacity(), std::max<size_type>(before, size_type(float(before) * 1.5f)));
    ASSERT_TRUE(stream.SetPosition(0));
    char buf[32] = {};
    EXPECT_EQ(stream.Read(buf, sizeof(buf)), 12u);
    EXPECT_STREQ(buf, "hello world!");
    // Positioning past the end keeps the position and makes room; the gap reads as zeros.
    ASSERT_TRUE(stream.SetPosition(100));
    // A byte at position 100 needs a block of 101. Only the write that follows raises the size to
    // 101.
    EXPECT_GE(stream.GetCapacity(), 101u);
    EXPECT_TRUE(stream.Write("z", 1));
    EXPECT_EQ(stream.GetSize(), 101u);
    ASSERT_TRUE(stream.SetPosition(50));
    char gap = 'x';
    EXPECT_EQ(stream.Read(&gap, 1), 1u);
    EXPECT_EQ(gap, 0);
    ASSERT_TRUE(stream.SetSize(5));
    // The read had left the position at 51, past the new size, so shrinking pulls it back to the
    // end.
    EXPECT_EQ(stream.GetPosition(), 5u);
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(stream.GetSize(), 0u);
}

TEST_F(MemoryStreamTest, SharedBlocksAndReferenceCounts) {
    auto* first = new MemoryStream();
    char text[] = "shared";
    ASSERT_TRUE(first->SetData(text, 6, false, true));
    EXPECT_NE(first->GetData(), static_cast<void*>(text)); // copied
    SharedPointer* block = first->GetSharedPointer();
    // Traced through the test, the count goes 1 for first, 2 here, 3 and back to 2 with second, 1
    // once first is destroyed, and 2 with third.
    block->AddRef(); // keep the block while its streams come and go
    {
        MemoryStream second(block, 6);
        char out[8] = {};
        EXPECT_EQ(second.Read(out, 8), 6u);
        EXPECT_STREQ(out, "shared");
    }
    // Unlike FileStream, a release at count 0 does not destroy the stream. It leaves -1, so two
    // AddRef calls are needed to reach 1, where Release does destroy it.
    EXPECT_EQ(first->Release(), -1); // count 0: only lowered
    EXPECT_EQ(first->AddRef(), 0);
    EXPECT_EQ(first->AddRef(), 1);
    EXPECT_EQ(first->Release(), 0); // exactly 1: destroyed
    MemoryStream third(block, 6);
    EXPECT_EQ(std::memcmp(third.GetData(), "shared", 6), 0);
    // Gives back the reference taken by the test. The remaining 1 belongs to third, whose
    // destructor drops it.
    EXPECT_EQ(block->Release(), 1);

    // In place, not freed by the stream.
    static char fixed[4] = {'a', 'b', 'c', 'd'};
    MemoryStream inPlace;
    // The third argument chooses using the memory in place over copying it; the fourth says
    // whether the stream frees it, which must be false for a static array.
    ASSERT_TRUE(inPlace.SetData(fixed, 4, true, false));
    EXPECT_EQ(inPlace.GetData(), static_cast<void*>(fixed));
    inPlace.Close();

    MemoryStream* placed = MemoryStream::Create(&iotest::testAllocator());
    ASSERT_NE(placed, nullptr);
    // Needed before Release: from count 0 it would only go down to -1 and the memory would not be
    // returned.
    placed->AddRef();
    EXPECT_EQ(placed->Release(), 0);
}

TEST_F(MemoryStreamTest, WithoutAnyAllocatorOperationsFailCleanly) {
    VeyIO::detail::ResetAllocatorCacheForTest();
    Vey::Allocator::SetDefaultAllocator(nullptr);
    MemoryStream stream;
    EXPECT_FALSE(stream.SetData(nullptr, 16));
    stream.SetResizable(true);
    EXPECT_FALSE(stream.Write("x", 1));
    EXPECT_EQ(stream.GetSize(), 0u);
    EXPECT_FALSE(stream.SetPosition(10));
    EXPECT_EQ(stream.GetPosition(), 0u);
    iotest::publishAllocator();
    // The same stream works once an allocator is published, so the earlier failure is not
    // remembered.
    EXPECT_TRUE(stream.Write("x", 1));
}

TEST_F(MemoryStreamTest, FailedSetDataKeepsTheOldBlock) {
    struct Refusing : Vey::Allocator::ICoreAllocator {
        // Both forms of Alloc return null, so the request fails whichever one is called. Free can
        // be empty because no memory was ever handed out.
        void* Alloc(uint64_t, const char*, uint32_t, uint32_t, uint32_t) override { return nullptr; }
        void* Alloc(uint64_t, const char*, uint32_t) override { return nullptr; }
        void Free(void*, uint64_t) override {}
    } refusing;
    MemoryStream stream;
    ASSERT_TRUE(stream.SetData(const_cast<char*>("keep"), 4));
    // Keeping the old block requires that the new one is obtained before the old is released. In
    // the other order this failure would lose "keep".
    EXPECT_FALSE(stream.SetData(const_cast<char*>("other"), 5, false, true, &refusing));
    EXPECT_EQ(stream.GetSize(), 4u);
    EXPECT_EQ(std::memcmp(stream.GetData(), "keep", 4), 0);
}

} // namespace
