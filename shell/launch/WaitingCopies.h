#pragma once

// The files an elevated program's crash leaves for the desktop user when no reporter can show it
// yet: a copy of the report, a copy of the log and a hand-over file naming the two, all three named
// after the crash's own number, so that a later crash never overwrites an earlier one's. How many
// wait is bounded: placing one more drops the oldest, with its log copy and its hand-over file.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyx::apps {

inline constexpr size_t kMaxWaitingCrashCopies = 5;

struct WaitingCopyNames {
    std::string report;   // "<program>.<number>.elevated.txt"
    std::string log;      // "<program>.<number>.elevated.log"
    std::string handOver; // "temp<number>.tmp"
};

WaitingCopyNames waitingCopyNames(const std::string& program, uint32_t number);

// Whether `name` is a report copy's name; its program and number when it is.
[[nodiscard]] bool parseWaitingCopyName(const std::string& name, std::string& program, std::string& number);

// In `folder` (an open folder of the user this process acts as, which it keeps), keeps the newest
// kMaxWaitingCrashCopies report copies (by time of change, then name) that are regular files and
// removes the rest with the log copy and hand-over file of the same number. `placed`, the copy just
// written, is never removed. Looks at no more than a bounded number of names.
void dropOldestWaitingCopies(int folder, const std::string& placed);

} // namespace vyx::apps
