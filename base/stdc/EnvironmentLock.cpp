#include "base/stdc/EnvironmentLock.h"

#include <cstdlib>

namespace Vey::StdC {

Vey::Thread::StdMutex& EnvironmentMutex() {
    // Never destroyed: threads may still read the environment while statics go away.
    static Vey::Thread::StdMutex* mutex = new Vey::Thread::StdMutex();
    return *mutex;
}

bool GetEnvironmentVariable(const char* name, std::string& value) {
    Vey::Thread::LockGuard lock(EnvironmentMutex());
    const char* found = std::getenv(name);
    if (found == nullptr) {
        value.clear();
        return false;
    }
    value = found;
    return true;
}

} // namespace Vey::StdC
