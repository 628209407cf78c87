/*
 * Checks the thin layer over the operating system: ids, error texts, random identifiers, text
 * conversion and the network address. Where the result varies by machine or run, the test checks
 * its shape instead of its value. The failure of the random source is provoked in a child process,
 * so the restriction placed there does not reach the other tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "foundation/system/SystemUtils.h"

namespace {

using namespace vyx::foundation;

TEST(SystemUtils, Ids) {
    EXPECT_EQ(getCurrentProcessId(), static_cast<uint32_t>(getpid()));
    uint32_t other = 0;
    std::thread t([&] { other = getCurrentThreadId(); });
    // Joining first makes the read of "other" below free of a race.
    t.join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, getCurrentThreadId());
}

TEST(SystemUtils, ErrorTexts) {
    EXPECT_EQ(formatWin32Error(ENOENT), "No such file or directory\n");
    EXPECT_EQ(formatWin32Error(0), "Success\n");
    // An unknown code gives empty text, not the C library's "Unknown error" wording.
    EXPECT_EQ(formatWin32Error(99999), "");
    // Set right before the call, since any library call in between may change errno.
    errno = EACCES;
    EXPECT_EQ(formatLastError(), "Permission denied\n");
}

TEST(SystemUtils, UuidShape) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string u = createUuidString();
        ASSERT_EQ(u.size(), 36u);
        for (size_t p = 0; p < u.size(); ++p) {
            // Dashes part the groups of 8, 4, 4, 4 and 12 digits; index 14, checked below, opens
            // the third group and holds the version.
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(u[p], '-');
            } else {
                EXPECT_TRUE((u[p] >= '0' && u[p] <= '9') || (u[p] >= 'a' && u[p] <= 'f')) << u;
            }
        }
        EXPECT_EQ(u[14], '4');
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// A child whose getrandom is refused by a seccomp filter: no identifier is made, and an empty one
// says so (an all-zero one would look made).
TEST(SystemUtils, UuidReportsFailureWhenTheSystemGivesNoRandomBytes) {
    // A seccomp filter cannot be taken off again, so only a child may install it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Loads the system call number; on getrandom it falls through to the ENOSYS result,
        // otherwise it skips one step and allows the call.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        // Without no_new_privs, the kernel lets only a privileged process install a filter.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            _exit(2);
        }
        // _exit skips the exit handlers and buffers inherited from the test program; the code
        // carries the result to the parent.
        _exit(createUuidString().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an identifier was reported as made; 2: no filter";
}

TEST(SystemUtils, Utf8Utf16) {
    EXPECT_EQ(utf8ToUtf16(""), u"");
    // Three kinds of bad input: a second byte that is no continuation, an overlong form of "/",
    // and an encoded surrogate. Each empties the whole result.
    EXPECT_EQ(utf8ToUtf16("\xc3\x28"), u"");
    EXPECT_EQ(utf8ToUtf16("\xc0\xaf"), u"");
    EXPECT_EQ(utf8ToUtf16("\xed\xa0\x80"), u"");
    EXPECT_EQ(utf8ToUtf16("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), u"a\u00e9\u20ac\U0001F600");
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "");
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "");
    const std::string withZero("a\0b", 3);
    const std::u16string wide = utf8ToUtf16(withZero);
    EXPECT_EQ(wide.size(), 3u);
    EXPECT_EQ(utf16ToUtf8(wide), withZero);
    EXPECT_EQ(utf16ToUtf8(u"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(SystemUtils, MacAddressShape) {
    const std::string mac = getMacAddress();
    if (mac.empty()) {
        GTEST_SKIP() << "no network adapter besides loopback";
    }
    // Pairs of digits joined by dashes take 3n - 1 characters, 17 for six bytes, so the remainder
    // is 2.
    EXPECT_EQ(mac.size() % 3, 2u);
    for (size_t p = 2; p < mac.size(); p += 3) {
        EXPECT_EQ(mac[p], '-');
    }
}

} // namespace
