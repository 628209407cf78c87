/*
 * Finds component boundaries in path text without allocating, and leaves the text alone except
 * where a trailing separator is appended. Templates in the unnamed namespace hold the logic, and
 * the public char and char16_t overloads forward to them. Templates with an optional end settle it
 * through endOf first, then return pointers into the caller's text, valid as long as that text is.
 * The split combines the root, file name and extension searches into four adjoining ranges.
 */
#include "base/io/Path.h"

namespace Vey::IO::Path {

namespace {

// A null begin with a null end gives an empty range, so the loops that follow do not read through
// null.
template <class C>
const C* endOf(const C* begin, const C* end) {
    if (end != nullptr || begin == nullptr) {
        return end != nullptr ? end : begin;
    }
    const C* p = begin;
    while (*p != 0) {
        ++p;
    }
    return p;
}

template <class C>
bool isStop(C c) {
    return IsSeparator(c) || c == C(':');
}

template <class C>
bool beginsUnc(const C* begin, const C* end) {
    return end - begin >= 2 && IsSeparator(begin[0]) && IsSeparator(begin[1]);
}

template <class C>
bool isRelative(const C* p, const C* end) {
    end = endOf(p, end);
    if (p == end) {
        return true;
    }
    if (IsSeparator(*p)) {
        return false;
    }
    // A colon counts only in the first component: "C:a" is not relative, while "a/b:c" is.
    for (; p != end && !IsSeparator(*p); ++p) {
        if (*p == C(':')) {
            return false;
        }
    }
    return true;
}

// Returns the start of the next component. From "C:\a\b" it moves to "a\b", as a drive prefix and
// the separator after it form one step; from "\\srv\share" it moves to "share".
template <class C>
const C* stepForward(const C* p, const C* end) {
    end = endOf(p, end);
    if (beginsUnc(p, end)) {
        p += 2;
    }
    while (p != end) {
        const C c = *p++;
        if (IsSeparator(c)) {
            break;
        }
        if (c == C(':')) {
            if (p != end && IsSeparator(*p)) {
                ++p;
            }
            break;
        }
    }
    return p;
}

template <class C>
const C* stepBack(const C* begin, const C* end) {
    end = endOf(begin, end);
    const C* p = end;
    // A separator just before the end belongs to the component being stepped over, so it is passed
    // before the search.
    if (p != begin && IsSeparator(p[-1])) {
        --p;
    }
    // Takes the drive together with its separator: stepping back from the end of "C:\" reaches the
    // start, not the place after the colon.
    if (p != begin && p[-1] == C(':')) {
        --p;
    }
    while (p != begin && !isStop(p[-1])) {
        --p;
    }
    // Stopping after the two leading separators would cut them off from the server name, so
    // "\\srv\" counts as one component.
    if (p - begin == 2 && beginsUnc(begin, end)) {
        p = begin;
    }
    return p;
}

template <class C>
const C* stepComponents(const C* begin, const C* end, int n) {
    end = endOf(begin, end);
    // Positive n counts from the front, negative n from the back, and 0 gives the end. For "a/b/c"
    // both 2 and -1 give "c"; larger counts stop at the bounds.
    if (n > 0) {
        const C* p = begin;
        for (int i = 0; i < n && p != end; ++i) {
            p = stepForward(p, end);
        }
        return p;
    }
    const C* p = end;
    for (int i = 0; i < -n && p != begin; ++i) {
        p = stepBack(begin, p);
    }
    return p;
}

// Text that ends in a separator or colon has an empty file name, returned as end.
template <class C>
const C* getFileName(const C* begin, const C* end) {
    end = endOf(begin, end);
    const C* p = end;
    while (p != begin && !isStop(p[-1])) {
        --p;
    }
    if (p - begin == 2 && beginsUnc(begin, end)) {
        return end; // a bare server name is no file name
    }
    return p;
}

template <class C>
const C* getFileExtension(const C* begin, const C* end) {
    end = endOf(begin, end);
    const C* name = getFileName(begin, end);
    // The search stops at the start of the name, so a dot in a folder is ignored: "a.d/b" has no
    // extension, "a.tar.gz" gives ".gz", and ".cfg" is all extension.
    for (const C* p = end; p != name; --p) {
        if (p[-1] == C('.')) {
            return p - 1;
        }
    }
    return end;
}

// A UNC root includes the separator after the server, while a drive root stops before it:
// "\\srv\share" gives "\\srv\" and "C:\a" gives "C:". A single leading separator gives an empty
// root.
template <class C>
const C* getRootEnd(const C* begin, const C* end) {
    end = endOf(begin, end);
    if (beginsUnc(begin, end)) {
        const C* p = begin + 2;
        while (p != end && !IsSeparator(*p)) {
            ++p;
        }
        return p != end ? p + 1 : p;
    }
    for (const C* p = begin; p != end && !IsSeparator(*p); ++p) {
        if (*p == C(':')) {
            return end - begin >= 2 ? begin + 2 : end;
        }
    }
    return begin;
}

// Joined in order, the ranges give back the whole path: "C:\dir\a.txt" becomes "C:", "\dir\", "a"
// and ".txt".
template <class C>
void split(const C* begin, const C* end, Range<C>* drive, Range<C>* directory, Range<C>* name,
           Range<C>* extension) {
    end = endOf(begin, end);
    const C* root = getRootEnd(begin, end);
    const C* file = getFileName(begin, end);
    const C* ext = getFileExtension(begin, end);
    // For ":ab" the root ends at 2 while the name starts at 1, so the name is moved up. This check
    // and the next keep the ranges in order and without overlap.
    if (file < root) {
        file = root;
    }
    if (ext < file) {
        ext = file;
    }
    if (drive != nullptr) {
        *drive = {begin, root};
    }
    if (directory != nullptr) {
        *directory = {root, file};
    }
    if (name != nullptr) {
        *name = {file, ext};
    }
    if (extension != nullptr) {
        *extension = {ext, end};
    }
}

template <class C>
bool ensureTrailingSeparator(C* buffer, size_t capacity) {
    if (buffer == nullptr) {
        return false;
    }
    size_t n = 0;
    // Bounded by capacity, so a buffer without a terminator is refused rather than overrun.
    while (n < capacity && buffer[n] != 0) {
        ++n;
    }
    // Separator and terminator must both fit: with capacity 4, "ab" can grow and "abc" cannot.
    // Empty text becomes a lone separator.
    if (n == capacity || (n > 0 && IsSeparator(buffer[n - 1])) || n + 2 > capacity) {
        return false;
    }
    buffer[n] = C(kSeparator);
    buffer[n + 1] = 0;
    return true;
}

} // namespace

// The templates are local to this source, so another character type needs its own overloads here.
bool IsRelative(const char* path, const char* end) {
    return isRelative(path, end);
}
bool IsRelative(const char16_t* path, const char16_t* end) {
    return isRelative(path, end);
}
const char* StepForward(const char* p, const char* end) {
    return stepForward(p, end);
}
const char16_t* StepForward(const char16_t* p, const char16_t* end) {
    return stepForward(p, end);
}
const char* StepBack(const char* begin, const char* end) {
    return stepBack(begin, end);
}
const char16_t* StepBack(const char16_t* begin, const char16_t* end) {
    return stepBack(begin, end);
}
const char* StepComponents(const char* begin, const char* end, int n) {
    return stepComponents(begin, end, n);
}
const char16_t* StepComponents(const char16_t* begin, const char16_t* end, int n) {
    return stepComponents(begin, end, n);
}
const char* GetFileName(const char* begin, const char* end) {
    return getFileName(begin, end);
}
const char16_t* GetFileName(const char16_t* begin, const char16_t* end) {
    return getFileName(begin, end);
}
const char* GetFileExtension(const char* begin, const char* end) {
    return getFileExtension(begin, end);
}
const char16_t* GetFileExtension(const char16_t* begin, const char16_t* end) {
    return getFileExtension(begin, end);
}
const char* GetRootEnd(const char* begin, const char* end) {
    return getRootEnd(begin, end);
}
const char16_t* GetRootEnd(const char16_t* begin, const char16_t* end) {
    return getRootEnd(begin, end);
}

void Split(const char* begin, const char* end, Range<char>* drive, Range<char>* directory, Range<char>* name,
           Range<char>* extension) {
    split(begin, end, drive, directory, name, extension);
}
void Split(const char16_t* begin, const char16_t* end, Range<char16_t>* drive, Range<char16_t>* directory,
           Range<char16_t>* name, Range<char16_t>* extension) {
    split(begin, end, drive, directory, name, extension);
}

bool EnsureTrailingSeparator(char* buffer, size_t capacity) {
    return ensureTrailingSeparator(buffer, capacity);
}
bool EnsureTrailingSeparator(char16_t* buffer, size_t capacity) {
    return ensureTrailingSeparator(buffer, capacity);
}

} // namespace Vey::IO::Path
