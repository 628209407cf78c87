#pragma once

#include <string>

namespace vyx::apps {

// Starts the crash reporter beside this program for the crash described by the hand-over file.
// An elevated program starts it as the desktop user, who cannot read the elevated program's
// folders: the hand-over file, the text report and the tail of the program's log are placed in
// that user's log folder as files only the user (and root) can read, and the minidump, which holds
// the elevated process's memory, stays behind. True when the reporter was started.
bool startCrashReporter(const std::string& handOverPath);

} // namespace vyx::apps
