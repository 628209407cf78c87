// A program built on the start-up object, as the three programs are. The tests start it with a
// mode as its first argument and read the trace it writes to its standard output.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "OnlineStandIns.h"
#include "crash/system/ExceptionSystem.h"
#include "foundation/clock/TrustedClock.h"
#include "foundation/datastore/DataStore.h"
#include "foundation/errors/ErrorAccumulator.h"
#include "foundation/logging/Log.h"
#include "online/app/OnlineServices.h"
#include "shell/app/AppMainCommon.h"
#include "shell/config/ConfigSystem.h"
#include "shell/l10n/Language.h"
#include "shell/l10n/LocalizationSystem.h"
#include "shell/launch/DesktopUser.h"

using namespace vyx::apps;
using vyx::services::settings::ConfigScope;
using vyx::services::settings::ConfigSystem;

namespace {

// Keeps lines whole when several threads trace at once. Steps can be reported from different
// threads, which is why their lines carry a thread name.
std::mutex gTraceMutex;

// Writes straight to descriptor 1 with no buffer in between, so a line already traced survives
// both the deliberate crash and the _exit below. The newline is joined on first so that text and
// line end go out in one call.
void trace(const std::string& line) {
    std::lock_guard<std::mutex> lock(gTraceMutex);
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = write(1, text.data(), text.size());
}

std::string threadName() {
    // Zero-filled, so the result is an empty string if the name can't be read. Linux thread names
    // take at most 16 bytes with the terminator, so 32 is ample.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Shows which global services exist at this moment, 1 for set and 0 for null, as in "published
// allocator=1 telemetry=0". Calling it at the four stages of main makes it visible when each
// pointer appears and goes away.
std::string published() {
    std::ostringstream out;
    out << "published"
        << " allocator=" << (getDefaultAllocator() != nullptr)
        << " telemetry=" << (vyx::foundation::gTelemetry != nullptr)
        << " logger=" << (vyx::gLogger != nullptr) << " exceptionSystem=" << (gExceptionSystem != nullptr)
        << " config=" << (vyx::services::settings::gConfigSystem != nullptr)
        << " dataStore=" << (vyx::foundation::gDataStore != nullptr)
        << " clock=" << (vyx::gTrustedClock != nullptr)
        << " localization=" << (gLocalizationSystem != nullptr)
        << " errors=" << (vyx::gErrorAccumulator != nullptr) << " language=" << (gLanguage != nullptr);
    return out.str();
}

// "key=value;key=value" from the environment, written in the Application scope.
void applySettings(ConfigSystem& store) {
    const char* settings = std::getenv("VYX_APPMAIN_SETTINGS");
    if (settings == nullptr) {
        return;
    }
    std::istringstream in(settings);
    std::string pair;
    while (std::getline(in, pair, ';')) {
        // Splits at the first '=', so "a=b=c" stores "b=c" under "a". A piece without '=' is
        // skipped, which also covers the empty piece between two semicolons. A value can't contain
        // a semicolon itself.
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            store.set(pair.substr(0, eq), pair.substr(eq + 1), ConfigScope::Application);
        }
    }
}

// Polls up to 500 times with 20 ms between, so it gives up after about 10 seconds. The condition
// is tested before the first sleep, so one that already holds costs no delay.
bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Crashes on purpose. Address 16 lies in the first page, which is normally unmapped, so the write
// raises a segmentation fault. Both the address and the target are volatile, which stops the
// optimizer from working out the address or dropping the store.
[[gnu::noinline]] void crashByNullWrite() {
    // Not null itself, so the sanitizer leaves the fault to the crash handler.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

} // namespace

int main(int argc, char** argv) {
    // Modes not named in the branches below, such as the default "run", just start the application
    // and shut it down again.
    const std::string mode = argc > 1 ? argv[1] : "run";
    // Installed before the application object is built, so steps reported from its constructor
    // onwards are seen. Each step goes to the trace and to the log.
    detail::setStepObserver([](const char* step) {
        trace(std::string("step ") + step + " thread=" + threadName());
        VYX_LOG_INFO("step {}", step);
    });
    // Run as root without a desktop session, programs for "the desktop user" start as ourselves, in
    // a session that shows the display this names.
    if (const char* display = std::getenv("VYX_APPMAIN_DESKTOP_SELF")) {
        const std::string shown = display;
        // The lambda holds its own copy of the display name, because it is called after this block
        // has ended. It looks up the current user and replaces only the display; if that lookup
        // fails, it reports failure too.
        setDesktopUserLookup([shown](DesktopUser& out) {
            if (!desktopUserFor(static_cast<uint32_t>(getuid()), out)) {
                return false;
            }
            out.session.display = shown;
            return true;
        });
    }
    if (const char* path = std::getenv("VYX_APPMAIN_MACHINE_INI")) {
        detail::setMachineIniPath(path);
    }
    // Declared outside the block that holds the application, so the services outlive it.
    // setOnlineServices gets only a plain pointer, which is cleared again before this owner is
    // destroyed. The variable's mere presence selects the real services, whatever its value.
    std::unique_ptr<IOnlineServices> online = std::getenv("VYX_APPMAIN_REAL_ONLINE") != nullptr
                                                  ? vyx::services::makeOnlineServices()
                                                  : appmain::makeFakeOnlineServices(trace);
    setOnlineServices(online.get());

    AppMainCommonConfig config;
    config.argc = argc;
    config.argv = argv;
    config.workQueues = {{"kernel0", 0}};
    config.applyExtendedConfigurationFn = applySettings;
    {
        AppMainCommon app(config);
        trace("constructed " + published());
        app.init();
        trace("initialized " + published());
        const uint64_t* counts = app.workerCounts();
        trace("workers " + std::to_string(counts[0]) + "," + std::to_string(counts[1]) + "," +
              std::to_string(counts[2]) + "," + std::to_string(counts[3]) + "," + std::to_string(counts[4]));
        // Read back from the live store, so overrides from the environment show up here. With the
        // defaults the line is "thresholds 5/30 2/30 1/0", each pair being a count and its window
        // in seconds.
        const vyx::ErrorThresholds t = readErrorThresholds(*vyx::services::settings::gConfigSystem);
        trace("thresholds " + std::to_string(t.minorCount) + "/" + std::to_string(t.minorWindowSeconds) +
              " " + std::to_string(t.majorCount) + "/" + std::to_string(t.majorWindowSeconds) + " " +
              std::to_string(t.criticalCount) + "/" + std::to_string(t.criticalWindowSeconds));

        if (mode == "machine") {
            ConfigSystem& store = *vyx::services::settings::gConfigSystem;
            // Shared with the listener, which holds its own reference, and atomic because a log
            // line may come from another thread.
            auto refused = std::make_shared<std::atomic<bool>>(false);
            // Added before the setting is changed, so that a refusal logged at once isn't missed.
            // The rfind with position 0 is a test for a prefix.
            const int32_t listener = vyx::gLogger->addListener(
                [refused](vyx::ILogger::Severity, const char*, const std::string& message) {
                    if (message.rfind("Machine settings not saved", 0) == 0) {
                        *refused = true;
                    }
                });
            store.set("machine.changed", "2", ConfigScope::Machine);
            const char* path = std::getenv("VYX_APPMAIN_MACHINE_INI");
            // The file is opened afresh on each poll, since it may be written or replaced at any
            // time. Waiting ends early on a refusal, and a refusal also takes precedence in the
            // line traced below.
            const bool written = waitUntil([path, refused] {
                std::ifstream in(path);
                std::stringstream text;
                text << in.rdbuf();
                return *refused || text.str().find("machine.changed") != std::string::npos;
            });
            vyx::gLogger->removeListener(listener);
            trace(*refused  ? "machine.ini not saved"
                  : written ? "machine.ini written"
                            : "machine.ini not written");
        } else if (mode == "machine-exit") {
            // Saves queued one behind another, then the end a program takes without term().
            ConfigSystem& store = *vyx::services::settings::gConfigSystem;
            for (int i = 1; i <= 50; ++i) {
                store.set("machine.changed", std::to_string(i), ConfigScope::Machine);
            }
            // Has to come before _exit, which ends the process at once without running destructors
            // or exit handlers. The log is flushed by hand for the same reason.
            app.finishMachineSettingsWrites();
            trace("ending without term");
            vyx::gLogger->flush();
            _exit(0);
        } else if (mode == "crash") {
            trace("crashing");
            crashByNullWrite();
        } else if (mode == "power") {
            // Bit 1 marks suspend and bit 2 resume, so 3 means both have arrived, in whatever
            // order. It is atomic because the listeners may run on another thread than the one
            // polling.
            std::atomic<int> seen{0};
            app.addSuspendListener([&seen] {
                trace("listener suspend");
                seen |= 1;
            });
            app.addResumeListener([&seen] {
                trace("listener resume");
                seen |= 2;
            });
            // Traced only once both listeners are in place, so whoever reads this line can send
            // the events without losing one.
            trace("waiting for power events");
            trace(waitUntil([&seen] { return seen.load() == 3; }) ? "power events seen"
                                                                  : "power events missing");
        }
        app.term();
        trace("terminated " + published());
    }
    // Follows the end of the block, so it shows what the destructor leaves behind, apart from what
    // term had already cleared.
    trace("destroyed " + published());
    setOnlineServices(nullptr);
    return 0;
}
