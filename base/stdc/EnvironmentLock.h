#pragma once

#include <string>

#include "base/thread/ThreadAnnotations.h"

namespace Vey::StdC {

// The process environment is one array that setenv may move: every writer of ours (setenv,
// unsetenv, putenv) and every reader that walks `environ` holds this lock.
Vey::Thread::StdMutex& EnvironmentMutex();

// A copy of the variable's value taken under the lock (getenv's pointer may not outlive a
// setenv of another thread); false when it is not set.
bool GetEnvironmentVariable(const char* name, std::string& value);

} // namespace Vey::StdC
