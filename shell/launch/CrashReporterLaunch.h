#pragma once

#include <string>

#include "crash/system/ExceptionSystem.h"

namespace vyx::apps {

// Starts the crash reporter beside this program for the crash described by the hand-over file.
// An elevated program starts it as the desktop user, who cannot read the elevated program's
// folders: a hand-over record, the text report without the process's memory (no stack, register
// or instruction bytes, no open files) and the tail of the program's log are placed in that user's
// log folder as files only the user (and root) can read, by a child that has become the user. All
// of it is built from what this process holds; the minidump stays behind. True when the reporter
// was started.
bool startCrashReporter(const services::exception::CrashInfo& crash);

} // namespace vyx::apps
