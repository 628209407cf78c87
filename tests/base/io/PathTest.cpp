/*
 * Checks the path helpers with tables of input and expected results, from joining and splitting to
 * truncation and trailing separators. In text passed to sep, '|' marks the place where the helper
 * under test puts its own separator, while written slashes stay as given, so one table serves
 * whatever P::kSeparator is. Several tests repeat their cases on a second string type or character
 * width, which must agree with the first. The last test takes the default allocator away and
 * publishes it again, so its order of calls matters.
 */
#include "IoTestSupport.h"

#include "base/io/Path.h"

#include <string>

namespace {

namespace P = Vey::IO::Path;
using iotest::sep;

// Turns the pointer a lookup returns into the text from there to the end of the path, so a wrong
// position shows up as wrong text. The end is passed explicitly here.
std::string after(const std::string& path, const char* (*fn)(const char*, const char*)) {
    return std::string(fn(path.data(), path.data() + path.size()));
}

TEST(Path, Join) {
    struct Case {
        const char* first;
        const char* second;
        const char* expected;
    };
    // A rooted or drive-qualified second path replaces the first, and an empty side adds no
    // separator. In "b\\c:d" the colon comes after a separator, so it marks no drive and the text
    // is appended.
    const Case cases[] = {
        {"C:\\a", "b", "C:\\a|b"},   {"C:\\a\\", "b", "C:\\a\\b"},
        {"C:\\a", "D:\\x", "D:\\x"}, {"", "b", "b"},
        {"C:\\a", "", "C:\\a"},      {"/tmp/x", "y/z", "/tmp/x|y/z"},
        {"/tmp/x/", "/etc", "/etc"}, {"a", "\\b", "\\b"},
        {"a", "b\\c:d", "a|b\\c:d"}, {"\\\\srv", "share", "\\\\srv|share"},
    };
    for (const Case& c : cases) {
        std::string s = c.first;
        EXPECT_TRUE(P::Join(s, c.second));
        EXPECT_EQ(s, sep(c.expected)) << c.first << " + " << c.second;
        // PathString8 has to give the same result as std::string for each case.
        P::PathString8 ps(c.first);
        EXPECT_TRUE(P::Join(ps, c.second));
        EXPECT_EQ(std::string(ps.c_str()), sep(c.expected));
    }
}

TEST(Path, IsRelative) {
    // A drive makes a path non-relative even without a separator after it, as in "C:a". The empty
    // path counts as relative.
    const std::pair<const char*, bool> cases[] = {
        {"a\\b", true}, {"C:a", false}, {"\\a", false},  {"/a", false},       {"a\\b:c", true},
        {"", true},     {"a/b", true},  {"C:/x", false}, {"\\\\s\\x", false},
    };
    for (const auto& [path, relative] : cases) {
        EXPECT_EQ(P::IsRelative(path), relative) << path;
        // Widening char by char is enough because the cases are plain ASCII.
        const std::u16string wide(path, path + std::char_traits<char>::length(path));
        EXPECT_EQ(P::IsRelative(wide.c_str()), relative) << path;
    }
}

TEST(Path, FileNameAndExtension) {
    struct Case {
        const char* path;
        const char* name;
        const char* extension;
    };
    // The extension starts at the last dot of the name: "name.tar.gz" gives ".gz", and the dot in
    // "dir.x\\name" belongs to the directory. A server alone has no file name, but a share after
    // it does.
    const Case cases[] = {
        {"C:\\a\\b.txt", "b.txt", ".txt"},
        {"C:\\a\\", "", ""},
        {"\\\\server", "", ""},
        {"dir\\name.tar.gz", "name.tar.gz", ".gz"},
        {"dir.x\\name", "name", ""},
        {"dir\\", "", ""},
        {"C:name.x", "name.x", ".x"},
        {"/usr/lib/libz.so", "libz.so", ".so"},
        {"plain", "plain", ""},
        {"", "", ""},
        {"a/b\\c.d", "c.d", ".d"},
        {"\\\\server\\share", "share", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(after(c.path, P::GetFileName), c.name) << c.path;
        EXPECT_EQ(after(c.path, P::GetFileExtension), c.extension) << c.path;
        EXPECT_STREQ(P::GetFileName(c.path), c.name) << c.path; // unknown end
    }
}

TEST(Path, SplitRanges) {
    struct Case {
        const char* path;
        const char* drive;
        const char* dir;
        const char* name;
        const char* ext;
    };
    // Put together, the four parts give back the input, as "C:" + "\\a\\" + "b" + ".txt" does. A
    // part that is absent comes back as an empty range.
    const Case cases[] = {
        {"C:\\a\\b.txt", "C:", "\\a\\", "b", ".txt"},
        {"\\\\srv\\share\\f.log", "\\\\srv\\", "share\\", "f", ".log"},
        {"/home/u/Portavo", "", "/home/u/", "Portavo", ""},
        {"name.ext", "", "", "name", ".ext"},
        {"C:", "C:", "", "", ""},
    };
    for (const Case& c : cases) {
        P::Range<char> d, dir, n, e;
        P::Split(c.path, nullptr, &d, &dir, &n, &e);
        EXPECT_EQ(std::string(d.begin, d.end), c.drive) << c.path;
        EXPECT_EQ(std::string(dir.begin, dir.end), c.dir) << c.path;
        EXPECT_EQ(std::string(n.begin, n.end), c.name) << c.path;
        EXPECT_EQ(std::string(e.begin, e.end), c.ext) << c.path;
    }
}

TEST(Path, TruncateAndStepComponents) {
    struct Case {
        const char* path;
        int n;
        const char* expected;
    };
    // A positive count keeps that many components from the front and a negative one drops them
    // from the end. The root counts as one, so 2 on "C:\\a\\b\\" keeps "C:\\" and "a\\". Counts
    // past either end keep everything or leave nothing, and 0 changes nothing.
    const Case cases[] = {
        {"C:\\a\\b\\", -1, "C:\\a\\"},
        {"C:\\a\\b.txt", -1, "C:\\a\\"},
        {"C:\\a\\b\\", -2, "C:\\"},
        {"C:\\a\\b\\", 1, "C:\\"},
        {"C:\\a\\b\\", 2, "C:\\a\\"},
        {"/tmp/x/y", 2, "/tmp/"},
        {"/tmp/x/y", -1, "/tmp/x/"},
        {"\\\\srv\\share\\d", 1, "\\\\srv\\"},
        {"\\\\srv", -1, ""},
        {"a\\b", 9, "a\\b"},
        {"a\\b", -9, ""},
        {"C:\\a", 0, "C:\\a"},
    };
    for (const Case& c : cases) {
        std::string s = c.path;
        P::TruncateComponents(s, c.n);
        EXPECT_EQ(s, c.expected) << c.path << " by " << c.n;
    }
}

TEST(Path, RootEnd) {
    // The separator after a drive is left outside the root, while the one after a server name
    // belongs to it. A lone leading slash is not skipped.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\a", "\\a"}, {"\\\\srv\\share\\x", "share\\x"}, {"\\\\srv", ""}, {"/x/y", "/x/y"}, {"a:", ""},
    };
    for (const auto& [path, rest] : cases) {
        EXPECT_STREQ(P::GetRootEnd(path), rest) << path;
    }
}

TEST(Path, TrailingSeparators) {
    std::string s;
    P::EnsureTrailingSeparator(s);
    EXPECT_EQ(s, sep("|"));
    s = "a\\";
    P::EnsureTrailingSeparator(s);
    EXPECT_EQ(s, "a\\");
    P::StripTrailingSeparator(s);
    EXPECT_EQ(s, "a");
    // A second strip finds no separator and leaves the text alone.
    P::StripTrailingSeparator(s);
    EXPECT_EQ(s, "a");

    // Buffer form: true only when appended, and only with room for separator and terminator.
    char16_t buf[4] = u"ab";
    // Two characters, the separator and the terminator fill the four units exactly.
    EXPECT_TRUE(P::EnsureTrailingSeparator(buf, 4));
    EXPECT_EQ(std::u16string(buf), u"ab" + std::u16string(1, char16_t(P::kSeparator)));
    EXPECT_FALSE(P::EnsureTrailingSeparator(buf, 4)); // already ends with one
    char16_t full[3] = u"ab";
    EXPECT_FALSE(P::EnsureTrailingSeparator(full, 3));
    EXPECT_EQ(std::u16string(full), u"ab");

    std::u16string mixed = u"a/b\\c";
    P::SetSeparators(mixed, u'\\');
    EXPECT_EQ(mixed, u"a\\b\\c");
}

TEST(Path, LongPathsNeedTheLibraryAllocator) {
    VeyIO::detail::ResetAllocatorCacheForTest();
    Vey::Allocator::SetDefaultAllocator(nullptr);
    // Too long for the room the string has without allocating, so the joins below depend on
    // growth.
    const std::string longName(300, 'x');
    P::PathString8 s("/base");
    EXPECT_FALSE(P::Join(s, longName.c_str())); // no allocator yet: growth fails cleanly
    EXPECT_STREQ(s.c_str(), "/base");

    iotest::publishAllocator();
    EXPECT_TRUE(P::Join(s, longName.c_str()));
    EXPECT_EQ(std::string(s.c_str()), sep("/base|") + longName);
    P::PathString8 copy(s);
    EXPECT_TRUE(P::Join(copy, "tail"));
    // Five more characters are the separator and "tail". Comparing with s also shows that the copy
    // grew apart from it.
    EXPECT_EQ(copy.size(), s.size() + 5);
}

} // namespace
