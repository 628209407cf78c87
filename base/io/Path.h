#pragma once

// Text operations on paths. Both '\' and '/' are separators; ':' ends a drive prefix; a path that
// begins with two separators is a UNC path whose first component is the server. Forms that take
// an end pointer accept null for "up to the terminator". The separator the library writes is
// kSeparator.

#include "base/io/PathString.h"

#include <cstddef>

namespace Vey::IO::Path {

#if defined(_WIN32)
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

template <class C>
constexpr bool IsSeparator(C c) {
    return c == C('\\') || c == C('/');
}

template <class C>
struct Range {
    const C* begin = nullptr;
    const C* end = nullptr;
    size_t size() const { return static_cast<size_t>(end - begin); }
};

bool IsRelative(const char* path, const char* end = nullptr);
bool IsRelative(const char16_t* path, const char16_t* end = nullptr);

const char* StepForward(const char* position, const char* end = nullptr);
const char16_t* StepForward(const char16_t* position, const char16_t* end = nullptr);
const char* StepBack(const char* begin, const char* end = nullptr);
const char16_t* StepBack(const char16_t* begin, const char16_t* end = nullptr);
const char* StepComponents(const char* begin, const char* end, int n);
const char16_t* StepComponents(const char16_t* begin, const char16_t* end, int n);

const char* GetFileName(const char* begin, const char* end = nullptr);
const char16_t* GetFileName(const char16_t* begin, const char16_t* end = nullptr);
const char* GetFileExtension(const char* begin, const char* end = nullptr);
const char16_t* GetFileExtension(const char16_t* begin, const char16_t* end = nullptr);
const char* GetRootEnd(const char* begin, const char* end = nullptr);
const char16_t* GetRootEnd(const char16_t* begin, const char16_t* end = nullptr);

// Each output (optional) receives its range: root, folder up to the file name, the file name
// without its extension, the extension with its dot.
void Split(const char* begin, const char* end, Range<char>* drive, Range<char>* directory, Range<char>* name,
           Range<char>* extension);
void Split(const char16_t* begin, const char16_t* end, Range<char16_t>* drive, Range<char16_t>* directory,
           Range<char16_t>* name, Range<char16_t>* extension);

// Appends a separator to a terminated text in a buffer of the given capacity; true only when the
// text did not end with a separator and the buffer had room for it and the terminator.
bool EnsureTrailingSeparator(char* buffer, size_t capacity);
bool EnsureTrailingSeparator(char16_t* buffer, size_t capacity);

// The operations below work on any string with size(), data(), append(), push_back() and
// erase(pos): std::string, std::u16string, PathString8 and PathString16. They return false when
// the string could not grow.

template <class S>
bool EnsureTrailingSeparator(S& path) {
    if (path.size() > 0 && IsSeparator(path.data()[path.size() - 1])) {
        return true;
    }
    const size_t before = path.size();
    path.push_back(typename S::value_type(kSeparator));
    return path.size() == before + 1;
}

template <class S>
void StripTrailingSeparator(S& path) {
    if (path.size() > 0 && IsSeparator(path.data()[path.size() - 1])) {
        path.erase(path.size() - 1);
    }
}

template <class S>
bool Join(S& path, const typename S::value_type* second, size_t secondLength = static_cast<size_t>(-1)) {
    using C = typename S::value_type;
    if (second == nullptr) {
        return true;
    }
    if (secondLength == static_cast<size_t>(-1)) {
        secondLength = 0;
        while (second[secondLength] != 0) {
            ++secondLength;
        }
    }
    if (secondLength == 0) {
        return true;
    }
    if (!IsRelative(second, second + secondLength)) {
        path.erase(0);
        const size_t before = path.size();
        path.append(second, secondLength);
        return path.size() == before + secondLength;
    }
    const size_t before = path.size();
    if (before > 0 && !IsSeparator(path.data()[before - 1])) {
        path.push_back(C(kSeparator));
        if (path.size() != before + 1) {
            return false;
        }
    }
    const size_t mid = path.size();
    path.append(second, secondLength);
    if (path.size() != mid + secondLength) {
        path.erase(before);
        return false;
    }
    return true;
}

template <class S>
bool Join(S& path, const S& second) {
    return Join(path, second.data(), second.size());
}

// Erases from StepComponents(n) to the end: -1 drops the last component and keeps the separator
// before it.
template <class S>
void TruncateComponents(S& path, int n) {
    const auto* begin = path.data();
    const auto* cut = StepComponents(begin, begin + path.size(), n);
    path.erase(static_cast<size_t>(cut - begin));
}

template <class S>
void SetSeparators(S& path, typename S::value_type separator) {
    auto* p = path.data();
    for (size_t i = 0; i < path.size(); ++i) {
        if (IsSeparator(p[i])) {
            p[i] = separator;
        }
    }
}

} // namespace Vey::IO::Path
