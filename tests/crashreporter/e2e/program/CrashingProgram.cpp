// A program on the framework that crashes for real once it is up: crash capture writes the report,
// the minidump and the hand-over file, and the shell starts the crash reporter beside it.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "foundation/logging/Log.h"
#include "shell/app/AppMainCommon.h"
#include "shell/launch/DesktopUser.h"

using namespace vyx::apps;

namespace {

[[gnu::noinline]] void crashByWrite() {
    // Not null itself, so the sanitizer leaves the fault to the crash handler.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

} // namespace

int main(int argc, char** argv) {
    if (const char* uid = std::getenv("CRASHING_PROGRAM_DESKTOP_UID")) {
        // The end-to-end test of an elevated crash names the desktop user it made.
        const uint32_t desktop = static_cast<uint32_t>(std::strtoul(uid, nullptr, 10));
        setDesktopUserLookup([desktop](DesktopUser& out) { return desktopUserFor(desktop, out); });
    } else {
        // Run as root without a desktop session, the crash reporter starts as ourselves, with the
        // home folder the test gave us (where the crash folder lies).
        setDesktopUserLookup([](DesktopUser& out) {
            if (!desktopUserFor(static_cast<uint32_t>(getuid()), out)) {
                return false;
            }
            if (const char* home = std::getenv("HOME")) {
                out.home = home;
            }
            return true;
        });
    }
    AppMainCommonConfig config;
    config.argc = argc;
    config.argv = argv;
    config.workQueues = {{"kernel0", 0}};
    {
        AppMainCommon app(config);
        app.init();
        VYX_LOG_INFO("A line of the crashing program's own log.");
        crashByWrite();
        app.term();
    }
    return 0;
}
