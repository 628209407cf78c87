// Linked into the programs of sanitized builds only.
//
// The GL library loads Mesa's driver (swrast_dri.so and the like) for each X display and unloads it
// when the display closes, which the web engine and Qt both do before the program ends. What the
// driver keeps in its globals for the life of the process (llvmpipe's processor-topology masks,
// for one, on processors where it reads them) is then reported as a leak from "<unknown module>",
// which no suppression can name without also hiding our own leaks. A driver kept mapped still
// points at that memory, and a real leak of the driver's is reported under its own name.
// ThreadSanitizer ends the program when a library its suppressions name (called_from_lib) is
// unloaded, so under it the GLX vendor library stays mapped as well.

#include <cstring>

#include <dlfcn.h>
#include <link.h>

#include "base/thread/HandOff.h"

namespace {

bool isGlDriver(const char* path) {
#if defined(VEY_HAVE_TSAN)
    if (path != nullptr && std::strstr(path, "/libGLX_mesa.so") != nullptr) {
        return true;
    }
#endif
    if (path == nullptr || std::strstr(path, "/dri/") == nullptr) {
        return false;
    }
    const size_t length = std::strlen(path);
    static constexpr char kSuffix[] = "_dri.so";
    return length >= sizeof(kSuffix) - 1 && std::strcmp(path + length - (sizeof(kSuffix) - 1), kSuffix) == 0;
}

bool isGlDriverHandle(void* handle) {
    link_map* map = nullptr;
    return handle != nullptr && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
           isGlDriver(map->l_name);
}

} // namespace

extern "C" int dlclose(void* handle) {
    using CloseFn = int (*)(void*);
    static const CloseFn real = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "dlclose"));
    if (isGlDriverHandle(handle)) {
        return 0;
    }
    return real != nullptr ? real(handle) : -1;
}
