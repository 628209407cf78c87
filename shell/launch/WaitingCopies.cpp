/*
 * Builds and parses the names of waiting crash copies and limits how many stay in a folder. A
 * report's name is the key to its set: program and number are taken from it, and the log and
 * hand-over names are rebuilt from those. The name patterns in the builder, the parser and the
 * cleanup must therefore change together.
 */
#include "shell/launch/WaitingCopies.h"

#include <algorithm>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyx::apps {

namespace {

constexpr char kReportSuffix[] = ".elevated.txt";
constexpr char kLogSuffix[] = ".elevated.log";
// The most folder entries looked at, and the digits of a number (a hand-over name's limit).
constexpr size_t kMaxEntriesLooked = 10000;
// Enough for the largest 32-bit number, 4294967295.
constexpr size_t kMaxNumberDigits = 10;

struct Waiting {
    std::string name;
    std::string program;
    std::string number;
    struct timespec changed;
};

// Oldest first; the name settles equal times, so the choice of what to drop does not depend on
// listing order.
bool older(const Waiting& a, const Waiting& b) {
    if (a.changed.tv_sec != b.changed.tv_sec) {
        return a.changed.tv_sec < b.changed.tv_sec;
    }
    if (a.changed.tv_nsec != b.changed.tv_nsec) {
        return a.changed.tv_nsec < b.changed.tv_nsec;
    }
    return a.name < b.name;
}

} // namespace

WaitingCopyNames waitingCopyNames(const std::string& program, uint32_t number) {
    const std::string digits = std::to_string(number);
    return WaitingCopyNames{program + "." + digits + kReportSuffix, program + "." + digits + kLogSuffix,
                            "temp" + digits + ".tmp"};
}

// For "my.app.12.elevated.txt" the suffix is cut off, then the last dot splits "my.app.12" into
// "my.app" and "12", so a program name may hold dots itself. Both outputs stay untouched when the
// result is false.
bool parseWaitingCopyName(const std::string& name, std::string& program, std::string& number) {
    const size_t suffix = sizeof(kReportSuffix) - 1;
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kReportSuffix) != 0) {
        return false;
    }
    const std::string rest = name.substr(0, name.size() - suffix);
    const size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0 || rest.size() - dot - 1 == 0 ||
        rest.size() - dot - 1 > kMaxNumberDigits) {
        return false;
    }
    for (size_t i = dot + 1; i < rest.size(); ++i) {
        if (rest[i] < '0' || rest[i] > '9') {
            return false;
        }
    }
    program = rest.substr(0, dot);
    number = rest.substr(dot + 1);
    return true;
}

void dropOldestWaitingCopies(int folder, const std::string& placed) {
    // closedir also closes the descriptor it works on; the duplicate leaves the caller's open.
    const int listing = dup(folder);
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0) {
            close(listing);
        }
        return;
    }
    std::vector<Waiting> waiting;
    size_t looked = 0;
    for (const dirent* entry = readdir(dir); entry != nullptr && looked < kMaxEntriesLooked;
         entry = readdir(dir), ++looked) {
        Waiting copy;
        copy.name = entry->d_name;
        struct stat st {};
        // Links are not followed, so a link named like a report is neither counted nor removed.
        if (copy.name == placed || !parseWaitingCopyName(copy.name, copy.program, copy.number) ||
            fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        copy.changed = st.st_mtim;
        waiting.push_back(std::move(copy));
    }
    closedir(dir);
    // The one just placed counts as the newest.
    if (waiting.size() + 1 <= kMaxWaitingCrashCopies) {
        return;
    }
    std::sort(waiting.begin(), waiting.end(), older);
    // Six others plus the one placed make 7, so 2 are dropped. The return above keeps this
    // subtraction from going below zero.
    const size_t drop = waiting.size() + 1 - kMaxWaitingCrashCopies;
    for (size_t i = 0; i < drop; ++i) {
        const Waiting& copy = waiting[i];
        // Uses the number as text, just as it was found, so leading zeros still match the other
        // two names.
        const WaitingCopyNames names{copy.name, copy.program + "." + copy.number + kLogSuffix,
                                     "temp" + copy.number + ".tmp"};
        // The hand-over file first: nothing is left naming a report that is gone.
        for (const std::string* name : {&names.handOver, &names.report, &names.log}) {
            (void)unlinkat(folder, name->c_str(), 0);
        }
    }
}

} // namespace vyx::apps
