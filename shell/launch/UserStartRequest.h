#pragma once

// What an elevated program hands the start helper, which starts a program as the desktop user:
// who to become, the user's files to place first, and the program. Sent over a private socket from
// the elevated program to the helper it started; the helper reads it before it does anything.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyx::apps {

// The helper's file name, beside the programs it starts.
inline constexpr char kUserStartHelper[] = "StartAsUser";
// The helper ends itself this long after it started; its caller waits a little longer than that.
inline constexpr unsigned kUserStartDeadlineSeconds = 5;
// The helper's descriptors: the request (read to its end), and the result: closed without a word
// when the program was started, else one int: an errno value on failure, or kUserStartNoDisplay.
inline constexpr int kUserStartRequestFd = 3;
inline constexpr int kUserStartResultFd = 4;
// The user's files were placed, and the user's session shows no display for the program to appear
// on: nothing was started.
inline constexpr int kUserStartNoDisplay = -1;
// A request longer than this is refused: the report and log copies are bounded well below it.
inline constexpr size_t kMaxUserStartRequest = 16u << 20;

struct UserStartRequest {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
    // The program's working folder; empty: the helper's.
    std::string workDir;
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // The user's session: its X display (empty or a local display) and the process whose own
    // environment tells the rest (0: none). The helper reads that as the user, and adds what it
    // finds in its allowed form; with no display at all it starts nothing.
    std::string display;
    uint32_t sessionProcess = 0;
    // logind's name of the session (empty: none): the user's processes that logind counts to it,
    // and the user's service manager, tell the rest where that process does not.
    std::string session;
    // The user's folder that exists already, the folders to make below it one name at a time (the
    // last one owner-only), and the files to write in the last one.
    std::string base;
    std::vector<std::string> folderNames;
    struct File {
        std::string name;
        std::string bytes;
        bool exclusive = false; // the name must be new
    };
    std::vector<File> files;
};

std::string encodeUserStartRequest(const UserStartRequest& request);
// False for anything but one whole request: cut, trailing bytes, a text that a path, argument or
// name cannot hold (a zero byte), a name that is not a single folder entry, a display that is not
// one of this machine,
// a session name that is not one of logind's.
[[nodiscard]] bool decodeUserStartRequest(const char* data, size_t size, UserStartRequest& out);

} // namespace vyx::apps
