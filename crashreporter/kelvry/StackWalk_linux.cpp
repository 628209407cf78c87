/*
 * Turns a saved machine context, or the calling thread's position, into an array of code
 * addresses, and can rebase addresses to their module. WalkCrashStack() fills the caller's array
 * first, copies it while it is still absolute, and only then rewrites it in place through
 * RelativeAddress().
 */
#include <dlfcn.h>

#include <cstring>

#include "crash/callstack/Callstack.h"
#include "crashreporter/kelvry/KelvryConfig.h"
#include "crashreporter/kelvry/StackWalk.h"

namespace Vey::Kelvry {

void* RelativeAddress(void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
        return address;
    }
    // An address 0x7f0000001234 in a module loaded at 0x7f0000000000 becomes 0x1234.
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) -
                                   reinterpret_cast<uintptr_t>(info.dli_fbase));
}

bool WalkCrashStack(const void* machineContext, void** stack, void** absoluteStack, int32_t maximum,
                    int32_t* count, int32_t* absoluteCount, const KelvryConfig& config) {
    if (machineContext == nullptr || stack == nullptr || count == nullptr || maximum < 1) {
        return false;
    }
    const size_t found =
        Vey::Callstack::GetCallstackFromMachineContext(stack, static_cast<size_t>(maximum), machineContext);
    *count = static_cast<int32_t>(found);
    if (absoluteStack != nullptr) {
        // Copied before the loop below overwrites `stack`. The copy spans `maximum` entries, not
        // just those found, so `absoluteStack` needs that much room.
        std::memcpy(absoluteStack, stack, sizeof(void*) * static_cast<size_t>(maximum));
        if (absoluteCount != nullptr) {
            *absoluteCount = *count;
        }
    }
    if (config.mbRelativeCallstack != 0) {
        for (int32_t i = 0; i < *count; ++i) {
            stack[i] = RelativeAddress(stack[i]);
        }
    }
    return true;
}

int32_t CaptureOwnStack(void** stack, int32_t maximum) {
    if (stack == nullptr || maximum < 1) {
        return 0;
    }
    return static_cast<int32_t>(Vey::Callstack::GetCallstack(stack, static_cast<size_t>(maximum), nullptr));
}

} // namespace Vey::Kelvry
