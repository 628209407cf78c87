#pragma once

// Sanitizer options for the programs a test starts. A child whose own crash handler is under test
// gets options that leave the fatal signals to that handler; every other child runs with the
// sanitizers' defaults, except ThreadSanitizer's inherited options (its suppressions), which stay.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace vyx::test {

// The options that leave SIGSEGV, SIGBUS, SIGABRT, SIGFPE and SIGILL to the crash handler.
inline std::vector<std::string> crashHandlerSanitizerOptions() {
    std::string tsan = "TSAN_OPTIONS=";
    if (const char* inherited = std::getenv("TSAN_OPTIONS")) {
        tsan = tsan + inherited + ":";
    }
    return {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0:"
            "allow_user_segv_handler=1:detect_leaks=0:use_sigaltstack=0",
            "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0",
            // The crash path works inside a signal handler on purpose.
            tsan + "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0:"
                   "report_signal_unsafe=0"};
}

// This process's environment for a child: without the inherited ASan and UBSan options, and with
// the crash handler's options when `crashHandlerUnderTest`.
inline std::vector<std::string> childEnvironment(bool crashHandlerUnderTest) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const bool replaced = std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0 ||
                              std::strncmp(*e, "UBSAN_OPTIONS=", 14) == 0 ||
                              (crashHandlerUnderTest && std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0);
        if (!replaced) {
            env.emplace_back(*e);
        }
    }
    if (crashHandlerUnderTest) {
        for (std::string& option : crashHandlerSanitizerOptions()) {
            env.push_back(std::move(option));
        }
    }
    return env;
}

} // namespace vyx::test
