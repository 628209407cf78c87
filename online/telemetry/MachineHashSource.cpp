#include "online/telemetry/MachineHashSource.h"

#include "base/thread/ThreadAnnotations.h"

namespace vyx::services {

namespace {

Vey::Thread::StdMutex gProviderMutex;
MachineHashProvider gProvider VEY_GUARDED_BY(gProviderMutex);

} // namespace

void setMachineHashProvider(MachineHashProvider provider) {
    Vey::Thread::LockGuard lock(gProviderMutex);
    gProvider = std::move(provider);
}

std::string currentMachineHash() {
    MachineHashProvider provider;
    {
        Vey::Thread::LockGuard lock(gProviderMutex);
        provider = gProvider;
    }
    // Called outside the lock: the provider may take its time (it reads hardware facts once).
    return provider ? provider() : std::string();
}

} // namespace vyx::services
