// Entry point of the crash reporter's window tests: a private X server, one application object in
// this process, and this process as the reaper of the programs its children start (the crash
// reporter outlives the program that crashed).
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/prctl.h>

#include <QApplication>

#include <gtest/gtest.h>

#include "tests/support/XvfbServer.h"

namespace {

// Stopped by its destructor on any exit, after the application let go of it.
vyx::test::XvfbServer gXvfb;

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    const std::string display = gXvfb.start("1280x800x24");
    if (display.empty()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Mesa's software driver keeps a few allocations for the life of the process and is unloaded at
    // exit; kept loaded, its allocations stay attributable to it for the leak report.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    int result = 0;
    {
        QApplication app(qtArgc, qtArgv);
        QApplication::setQuitOnLastWindowClosed(false);
        result = RUN_ALL_TESTS();
    }
    gXvfb.stop();
    return result;
}
