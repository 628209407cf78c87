#include "shell/app/DisplayProbe.h"

#include <QLibraryInfo>
#include <QString>
#include <X11/Xlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/stdc/EnvironmentLock.h"

namespace vyx::apps {

namespace {

constexpr size_t kMaxAuthorityBytes = 64u << 10;

// Names shown in the log: whatever the environment held, cut short.
std::string shown(const std::string& value) {
    return value.size() > 64 ? value.substr(0, 64) + "..." : value;
}

std::string variable(const char* name) {
    std::string value;
    return Vey::StdC::GetEnvironmentVariable(name, value) ? value : std::string();
}

// The X authority file the display is opened with: a regular file of this process's user of at
// most kMaxAuthorityBytes, checked on what was opened (without waiting on a FIFO), and read once.
// Xlib and Qt are then given a private copy of what was checked, never the name again. False with
// why in words.
bool takeAuthority(const std::string& path, std::string& why) {
    const std::string named = "the X authority file '" + shown(path) + "'";
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = named + " cannot be opened (" + std::strerror(errno) + ")";
        return false;
    }
    std::string refused;
    std::string bytes;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refused = "is not a regular file";
    } else if (st.st_uid != geteuid()) {
        refused = "is not this user's";
    } else if (st.st_size > static_cast<off_t>(kMaxAuthorityBytes)) {
        refused = "is larger than 64 KiB";
    } else {
        // One byte more than the limit tells a file that grew meanwhile.
        bytes.resize(kMaxAuthorityBytes + 1);
        size_t length = 0;
        while (length < bytes.size()) {
            const ssize_t got = read(fd, bytes.data() + length, bytes.size() - length);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                refused = std::string("cannot be read (") + std::strerror(errno) + ")";
            }
            if (got <= 0) {
                break;
            }
            length += static_cast<size_t>(got);
        }
        bytes.resize(length);
        if (refused.empty() && length > kMaxAuthorityBytes) {
            refused = "is larger than 64 KiB";
        }
    }
    close(fd);
    if (!refused.empty()) {
        why = named + " " + refused;
        return false;
    }
    // Kept open for the program's life, and inherited by the programs it starts, whose
    // XAUTHORITY names it as well.
    const int copy = memfd_create("Xauthority", 0);
    bool written = copy >= 0;
    for (size_t done = 0; written && done < bytes.size();) {
        const ssize_t put = write(copy, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        written = put > 0;
        done += put > 0 ? static_cast<size_t>(put) : 0;
    }
    if (!written) {
        why = named + " cannot be copied (" + std::strerror(errno) + ")";
        if (copy >= 0) {
            close(copy);
        }
        return false;
    }
    const std::string own = "/proc/self/fd/" + std::to_string(copy);
    Vey::Thread::LockGuard environment(Vey::StdC::EnvironmentMutex());
    setenv("XAUTHORITY", own.c_str(), 1);
    return true;
}

bool xDisplayOpens(std::string& why) {
    const std::string display = variable("DISPLAY");
    if (display.empty()) {
        why = "no X display is named";
        return false;
    }
    const std::string authority = variable("XAUTHORITY");
    if (!authority.empty() && !takeAuthority(authority, why)) {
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
