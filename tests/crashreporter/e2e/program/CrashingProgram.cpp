// A program on the framework that crashes for real once it is up: crash capture writes the report,
// the minidump and the hand-over file, and the shell starts the crash reporter beside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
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

// The secret the end-to-end test looks for: "VYXSECRT" as a 64-bit register value.
constexpr uint64_t kSecret = 0x5452434553585956ull;

// Crashes with the secret in the stack just below the crash and in most registers, one of which
// points at it, so every view of the process's memory in a report would show it.
[[gnu::noinline]] void crashWithSecret() {
    alignas(16) volatile uint64_t secret[64];
    for (volatile uint64_t& word : secret) {
        word = kSecret;
    }
    asm volatile("mov %0, %%rax\n\t"
                 "mov %0, %%rbx\n\t"
                 "mov %0, %%rcx\n\t"
                 "mov %0, %%rdx\n\t"
                 "mov %0, %%r8\n\t"
                 "mov %0, %%r9\n\t"
                 "mov %0, %%r10\n\t"
                 "mov %0, %%r11\n\t"
                 "mov %0, %%r12\n\t"
                 "mov %1, %%rsi\n\t"
                 "mov %1, %%rdi\n\t"
                 "movl $1, 0x10\n\t"
                 :
                 : "r"(kSecret), "r"(secret)
                 : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "memory");
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator stands in for the C library's: a lock that fork takes, as the C library
// takes every allocator lock, held by the thread that crashes, as a crash inside malloc holds it.
std::mutex gAllocatorLock;

[[gnu::noinline]] void crashInsideTheAllocator() {
    pthread_atfork([] { gAllocatorLock.lock(); }, [] { gAllocatorLock.unlock(); },
                   [] { gAllocatorLock.unlock(); });
    gAllocatorLock.lock();
    crashByWrite();
}
#else
// A corrupted heap: the second free of a chunk too large for the thread's cache is found by the
// C library inside free, with the allocator's lock held, and ends in abort.
[[gnu::noinline]] void crashInsideTheAllocator() {
    char* volatile chunk = static_cast<char*>(std::malloc(4096));
    char* volatile after = static_cast<char*>(std::malloc(64));
    std::free(chunk);
    std::free(chunk);
    std::free(after);
}
#endif

// A listening socket as a server of ours holds one: after the crash the port must be free again.
void listenAndTell(const char* portFile) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::_Exit(3);
    }
    std::FILE* out = std::fopen(portFile, "w");
    if (out == nullptr) {
        std::_Exit(3);
    }
    std::fprintf(out, "%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fclose(out);
}

} // namespace

int main(int argc, char** argv) {
    // The display of the desktop user's session, where the test names the user itself (no display
    // without it).
    const char* shownOn = std::getenv("CRASHING_PROGRAM_DESKTOP_DISPLAY");
    const std::string display = shownOn != nullptr ? shownOn : "";
    if (std::getenv("CRASHING_PROGRAM_LOGIND") != nullptr) {
        // The recipient as logind names it: the test stands in for logind's records.
    } else if (const char* utmp = std::getenv("CRASHING_PROGRAM_LOGIN_RECORDS")) {
        // The recipient as a machine without logind names it, from the test's own login database.
        const std::string file = utmp;
        setDesktopUserLookup([file](DesktopUser& out) {
            std::vector<LoginRecord> records;
            return readLoginRecords(file, records) && desktopUserFromLoginRecords(records, out);
        });
    } else if (const char* uid = std::getenv("CRASHING_PROGRAM_DESKTOP_UID")) {
        // The end-to-end test of an elevated crash names the desktop user it made.
        const uint32_t desktop = static_cast<uint32_t>(std::strtoul(uid, nullptr, 10));
        setDesktopUserLookup([desktop, display](DesktopUser& out) {
            if (!desktopUserFor(desktop, out)) {
                return false;
            }
            out.session.display = display;
            return true;
        });
    } else {
        // Run as root without a desktop session, the crash reporter starts as ourselves, with the
        // home folder the test gave us (where the crash folder lies).
        setDesktopUserLookup([display](DesktopUser& out) {
            if (!desktopUserFor(static_cast<uint32_t>(getuid()), out)) {
                return false;
            }
            if (const char* home = std::getenv("HOME")) {
                out.home = home;
            }
            out.session.display = display;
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
        if (const char* portFile = std::getenv("CRASHING_PROGRAM_PORT_FILE")) {
            listenAndTell(portFile);
        }
        if (std::getenv("CRASHING_PROGRAM_IN_ALLOCATOR") != nullptr) {
            crashInsideTheAllocator();
        }
        if (std::getenv("CRASHING_PROGRAM_SECRET") != nullptr) {
            crashWithSecret();
        }
        crashByWrite();
        app.term();
    }
    return 0;
}
