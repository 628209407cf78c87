#include "base/stdc/EnvironmentLock.h"

namespace Vey::StdC {

Vey::Thread::StdMutex& EnvironmentMutex() {
    // Never destroyed: threads may still read the environment while statics go away.
    static Vey::Thread::StdMutex* mutex = new Vey::Thread::StdMutex();
    return *mutex;
}

} // namespace Vey::StdC
