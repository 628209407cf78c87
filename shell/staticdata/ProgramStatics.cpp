#include "shell/staticdata/ProgramStatics.h"

#include "base/registry/OSGlobalRegistry.h"

namespace vyx::apps {

namespace {

// The program's attachment to the object registry: made before any other static object of the
// program and dropped after all of them.
struct RegistryAttachment {
    RegistryAttachment() : attached(Vey::StdC::InitOSGlobalRegistry()) {}
    ~RegistryAttachment() {
        if (attached) {
            Vey::StdC::ShutdownOSGlobalRegistry();
        }
    }
    RegistryAttachment(const RegistryAttachment&) = delete;
    RegistryAttachment& operator=(const RegistryAttachment&) = delete;
    bool attached;
};

__attribute__((init_priority(101))) RegistryAttachment gRegistryAttachment;

const std::unordered_map<std::string, int> gTierNames = {
    {"UNKNOWN", 0}, {"NONE", 1}, {"STANDARD", 2}, {"PREMIUM", 3}};
const std::unordered_map<std::string, int> gStatusNames = {{"UNKNOWN", 0}, {"INACTIVE", 1}, {"ACTIVE", 2}};

} // namespace

const std::string kPersonaTimeFormat = "%Y-%m-%dT%H:%M:%S";

bool programStaticsAttached() {
    return gRegistryAttachment.attached;
}

const std::unordered_map<std::string, int>& subscriptionTierNames() {
    return gTierNames;
}

const std::unordered_map<std::string, int>& subscriptionStatusNames() {
    return gStatusNames;
}

} // namespace vyx::apps
