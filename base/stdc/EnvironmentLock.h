#pragma once

#include "base/thread/ThreadAnnotations.h"

namespace Vey::StdC {

// The process environment is one array that setenv may move: every writer of ours (setenv,
// unsetenv, putenv) and every reader that walks `environ` holds this lock.
Vey::Thread::StdMutex& EnvironmentMutex();

} // namespace Vey::StdC
