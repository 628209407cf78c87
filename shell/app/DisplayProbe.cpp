#include "shell/app/DisplayProbe.h"

#include <QLibraryInfo>
#include <QString>
#include <X11/Xlib.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/stdc/EnvironmentLock.h"

namespace vyx::apps {

namespace {

// Names shown in the log: whatever the environment held, cut short.
std::string shown(const std::string& value) {
    return value.size() > 64 ? value.substr(0, 64) + "..." : value;
}

std::string variable(const char* name) {
    std::string value;
    return Vey::StdC::GetEnvironmentVariable(name, value) ? value : std::string();
}

bool xDisplayOpens(std::string& why) {
    const std::string display = variable("DISPLAY");
    if (display.empty()) {
        why = "no X display is named";
        return false;
    }
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr) {
        why = "the X display '" + shown(display) + "' cannot be opened";
        return false;
    }
    XCloseDisplay(connection);
    return true;
}

bool waylandDisplayAnswers(std::string& why) {
    const std::string runtime = variable("XDG_RUNTIME_DIR");
    std::string name = variable("WAYLAND_DISPLAY");
    if (name.empty()) {
        name = "wayland-0"; // what the Wayland library takes without one
    }
    const std::string path = name[0] == '/' ? name : runtime + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if ((name[0] != '/' && runtime.empty()) || path.size() >= sizeof(address.sun_path)) {
        why = "no Wayland display is named";
        return false;
    }
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered =
        fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!answered) {
        why = "the Wayland display '" + shown(name) + "' cannot be reached";
        return false;
    }
    const std::string plugins =
        QLibraryInfo::location(QLibraryInfo::PluginsPath).toStdString() + "/platforms/";
    struct stat st {};
    for (const char* plugin : {"libqwayland-generic.so", "libqwayland-egl.so"}) {
        if (stat((plugins + plugin).c_str(), &st) == 0) {
            return true;
        }
    }
    why = "Qt's Wayland platform is not installed";
    return false;
}

} // namespace

bool findUsableDisplay(std::string& why) {
    std::string platform = variable("QT_QPA_PLATFORM");
    platform = platform.substr(0, platform.find_first_of(";:"));
    if (platform.empty() || platform == "xcb") {
        return xDisplayOpens(why);
    }
    if (platform.rfind("wayland", 0) == 0) {
        return waylandDisplayAnswers(why);
    }
    // These show nothing on a screen and need none.
    if (platform == "offscreen" || platform == "minimal") {
        return true;
    }
    why = "the window system '" + shown(platform) + "' is not one this program shows on";
    return false;
}

} // namespace vyx::apps
