// Entry point of the window tests: starts a private X server, points Qt at it and runs the tests
// inside one application object.
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

#include <QApplication>
#include <QtWebEngine>

#include <gtest/gtest.h>

#include "tests/support/WindowManager.h"
#include "tests/support/XvfbServer.h"

namespace {

// Stopped by its destructor on any exit, after the application let go of it.
vyx::test::XvfbServer gXvfb;
vyx::test::WindowManager gWindowManager;

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const std::string display = gXvfb.start("1600x1200x24");
    if (display.empty()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Set by the test entry that runs the same tests again on a desktop with a window manager.
    const char* manager = std::getenv("VEY_TEST_WINDOW_MANAGER");
    if (manager != nullptr && *manager != '\0' && !gWindowManager.start(manager)) {
        std::fprintf(stderr, "cannot start the window manager %s\n", manager);
        return 1;
    }
    // Mesa's software driver keeps a few allocations for the life of the process and is unloaded at
    // exit; kept loaded, its allocations stay attributable to it for the leak report.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    setenv("QT_QUICK_BACKEND", "", 1);
    if (geteuid() == 0) {
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    }
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
    QtWebEngine::initialize();
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    int result = 0;
    {
        QApplication app(qtArgc, qtArgv);
        QApplication::setQuitOnLastWindowClosed(false);
        result = RUN_ALL_TESTS();
    }
    // The X server goes only after the application and the window manager let go of it.
    gWindowManager.stop();
    gXvfb.stop();
    return result;
}
