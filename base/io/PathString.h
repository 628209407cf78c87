/*
 * Holds a terminated string that moves from an array inside the object to a heap block when it
 * outgrows the array. Assigning and appending ask reserve for room, then write the text and its
 * terminator; releaseHeap returns a block and goes back to the array. Whether mData points to
 * mInline tells which storage is in use.
 */
#pragma once

// A path text that keeps up to 255 characters in place and takes larger storage from the I/O
// library's allocator. Growth that cannot get memory fails and leaves the text unchanged.

#include "base/io/IoAllocator.h"

#include <cstddef>
#include <cstring>

namespace Vey::IO::Path {

// While the text is short, mData points into the object itself, so a bytewise copy would refer to
// the other object's storage. Copying therefore goes through assign, and moving copies too, as no
// move operations are declared.
template <class C>
class BasicPathString {
public:
    using value_type = C;
    static constexpr size_t npos = static_cast<size_t>(-1);
    static constexpr size_t kInlineCapacity = 255;

    BasicPathString() { mInline[0] = 0; }
    // A constructor returns no result: if growth fails the text is empty, which a caller detects
    // by comparing the size with the expected length.
    BasicPathString(const C* text, size_t length = npos) : BasicPathString() { assign(text, length); }
    BasicPathString(const BasicPathString& other) : BasicPathString() { assign(other.mData, other.mSize); }
    BasicPathString& operator=(const BasicPathString& other) {
        if (this != &other) {
            assign(other.mData, other.mSize);
        }
        return *this;
    }
    ~BasicPathString() { releaseHeap(); }

    const C* c_str() const { return mData; }
    const C* data() const { return mData; }
    C* data() { return mData; }
    size_t size() const { return mSize; }
    size_t length() const { return mSize; }
    size_t capacity() const { return mCapacity; }
    bool empty() const { return mSize == 0; }
    C operator[](size_t i) const { return mData[i]; }
    C& operator[](size_t i) { return mData[i]; }
    // Needs a non-empty text, since mSize - 1 wraps at 0.
    C back() const { return mData[mSize - 1]; }
    const C* begin() const { return mData; }
    const C* end() const { return mData + mSize; }

    // Keeps a heap block for reuse; the destructor returns it.
    void clear() { erase(0); }
    // Cuts the text at pos (no effect beyond the end).
    void erase(size_t pos) {
        if (pos < mSize) {
            mSize = pos;
            mData[mSize] = 0;
        }
    }
    bool assign(const C* text, size_t length = npos) {
        if (text == nullptr) {
            length = 0;
        } else if (length == npos) {
            length = lengthOf(text);
        }
        // No room has to be reserved here, provided that text and length stay within the held
        // text.
        if (text >= mData && text <= mData + mSize) {
            // A part of this text: move it to the front.
            std::memmove(mData, text, length * sizeof(C));
            mSize = length;
            mData[mSize] = 0;
            return true;
        }
        if (!reserve(length)) {
            return false;
        }
        if (length > 0) {
            std::memcpy(mData, text, length * sizeof(C));
        }
        mSize = length;
        mData[mSize] = 0;
        return true;
    }
    bool append(const C* text, size_t length = npos) {
        if (text == nullptr) {
            return true;
        }
        if (length == npos) {
            length = lengthOf(text);
        }
        // Limiting the total to half the range keeps mSize + length from wrapping below.
        if (length > npos / 2 - mSize) {
            return false;
        }
        if (mSize + length > mCapacity) {
            // Growing could free the block that text points into, so the piece is copied out
            // first. The nested call then sees outside text and does not come back here. A copy of
            // another size means that its own allocation failed.
            if (text >= mData && text <= mData + mSize) {
                BasicPathString copy(text, length);
                return copy.size() == length && append(copy.c_str(), length);
            }
            if (!reserve(mSize + length)) {
                return false;
            }
        }
        std::memmove(mData + mSize, text, length * sizeof(C));
        mSize += length;
        mData[mSize] = 0;
        return true;
    }
    bool push_back(C c) { return append(&c, 1); }
    bool reserve(size_t count) {
        if (count <= mCapacity) {
            return true;
        }
        // From 255, a request for 256 gets 510, so repeated small appends seldom reallocate; a
        // request for 600 gets 600.
        size_t wanted = mCapacity * 2 > count ? mCapacity * 2 : count;
        Vey::Allocator::ICoreAllocator* allocator = VeyIO::GetAllocator();
        if (allocator == nullptr) {
            return false;
        }
        C* block = static_cast<C*>(allocator->Alloc((wanted + 1) * sizeof(C), "VeyIO/PathString", 0));
        if (block == nullptr) {
            return false;
        }
        std::memcpy(block, mData, (mSize + 1) * sizeof(C));
        // Must come before the assignments below, since it frees with the old capacity and
        // allocator and then resets mData to the array.
        releaseHeap();
        mData = block;
        mCapacity = wanted;
        mAllocator = allocator;
        return true;
    }

private:
    static size_t lengthOf(const C* text) {
        size_t n = 0;
        while (text[n] != 0) {
            ++n;
        }
        return n;
    }
    void releaseHeap() {
        if (mData != mInline) {
            // The size matches the request made in reserve, including the terminator.
            mAllocator->Free(mData, (mCapacity + 1) * sizeof(C));
            mData = mInline;
            mCapacity = kInlineCapacity;
        }
    }

    C* mData = mInline;
    size_t mSize = 0;
    // Excludes the terminator, so the storage holds one more unit.
    size_t mCapacity = kInlineCapacity;
    // The source of the current heap block; it has meaning while mData differs from mInline.
    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    C mInline[kInlineCapacity + 1];
};

using PathString8 = BasicPathString<char>;
using PathString16 = BasicPathString<char16_t>;

} // namespace Vey::IO::Path
