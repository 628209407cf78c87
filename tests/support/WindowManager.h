#pragma once

// A real window manager on a test X server, so window tests also see the drags, placement and
// grabs that a desktop brings. Started on the display in DISPLAY; stopped by the destructor.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

extern char** environ;

namespace vyx::test {

class WindowManager {
public:
    WindowManager() = default;
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    ~WindowManager() { stop(); }

    // Starts the named window manager ("openbox") and waits up to 60 s until it announces itself
    // on the root window. False when it did not.
    bool start(const std::string& name) {
        stop();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {name.c_str(), "--sm-disable", nullptr};
        const int rc =
            posix_spawnp(&mPid, name.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            mPid = -1;
            return false;
        }
        for (int rounds = 0; rounds < 600; ++rounds) {
            if (announced()) {
                return true;
            }
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        stop();
        return false;
    }

    void stop() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            int status = 0;
            waitpid(mPid, &status, 0);
            mPid = -1;
        }
    }

private:
    // The root window names the manager's check window once the manager has taken over.
    static bool announced() {
        int screenNumber = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
        bool found = false;
        if (xcb_connection_has_error(c) == 0) {
            const char name[] = "_NET_SUPPORTING_WM_CHECK";
            xcb_intern_atom_reply_t* atom =
                xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof(name) - 1, name), nullptr);
            const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
            if (atom != nullptr && atom->atom != XCB_ATOM_NONE && screens.rem > 0) {
                xcb_get_property_reply_t* property = xcb_get_property_reply(
                    c, xcb_get_property(c, 0, screens.data->root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
                    nullptr);
                found = property != nullptr && xcb_get_property_value_length(property) == 4;
                std::free(property);
            }
            std::free(atom);
        }
        xcb_disconnect(c);
        return found;
    }

    pid_t mPid = -1;
};

} // namespace vyx::test
