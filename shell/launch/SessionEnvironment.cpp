/*
 * Decides which values from a process's environment may be used to reach a desktop, merges them
 * from several sources and turns the result into variables for a new program. sessionReachFrom
 * parses one environment block and keeps a value only if the check for its name accepts it.
 * addSessionReach folds such results into one SessionReach, earlier sources winning, and
 * sessionVariables writes that out as "NAME=value" strings. Nothing here reads a process or keeps
 * state between calls; the order of the merging calls decides which value stays.
 */
#include "shell/launch/SessionEnvironment.h"

#include <cstring>

namespace vyx::apps {

namespace {

constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxName = 64;
constexpr size_t kMaxAbstractName = 107;
constexpr size_t kGuidDigits = 32;

// Compares with ASCII ranges, so neither the locale nor a negative char matters, as they would
// with isdigit.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Letters, digits and "._-": what names of sockets and files of a session are made of.
bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' || c == '_' || c == '-';
}

// Gives 0 when `at` is at or past the end, so callers may ask about the place after the last
// character: for ":0." the missing screen number counts as no digits.
size_t digitsAt(std::string_view text, size_t at) {
    size_t end = at;
    while (end < text.size() && isDigit(text[end])) {
        ++end;
    }
    return end - at;
}

// "/run/user/1000/gdm/Xauthority": absolute, of named components only (no ".", "..", or empty
// one), each of name characters and "+@".
bool isPlainAbsolutePath(std::string_view path) {
    if (path.size() < 2 || path.size() > kMaxPath || path[0] != '/') {
        return false;
    }
    size_t at = 1;
    // The bound is inclusive so that a trailing slash is noticed. For "/a/" the second round
    // starts at 3, the size, finds an empty part and refuses the path; for "/a" the next start is
    // 3, past the size of 2, and the loop ends.
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        for (char c : part) {
            if (!isNameCharacter(c) && c != '+' && c != '@') {
                return false;
            }
        }
        at = end + 1;
    }
    return true;
}

// "wayland-0": a socket's name inside the runtime folder, never a path.
bool isWaylandDisplayName(std::string_view name) {
    // Refusing a leading dot rules out "." and "..", and "/" is no name character, so the name
    // cannot lead out of the folder it is joined to.
    if (name.empty() || name.size() > kMaxName || name[0] == '.') {
        return false;
    }
    for (char c : name) {
        if (!isNameCharacter(c)) {
            return false;
        }
    }
    return true;
}

// A local session bus: "unix:path=/run/user/1000/bus" or "unix:abstract=/tmp/dbus-XYZ", either
// with ",guid=" and 32 hexadecimal digits.
bool isSessionBusAddress(std::string_view address) {
    // Everything after the first comma must be exactly the guid part, 37 characters long. Further
    // keys are thus refused, and so is a second address after ";", since that character passes
    // none of the checks.
    const size_t comma = address.find(',');
    if (comma != std::string_view::npos) {
        const std::string_view guid = address.substr(comma + 1);
        if (guid.size() != std::strlen("guid=") + kGuidDigits || guid.substr(0, 5) != "guid=") {
            return false;
        }
        for (char c : guid.substr(5)) {
            if (!isHexDigit(c)) {
                return false;
            }
        }
        address = address.substr(0, comma);
    }
    constexpr std::string_view kPath = "unix:path=";
    constexpr std::string_view kAbstract = "unix:abstract=";
    if (address.substr(0, kPath.size()) == kPath) {
        return isPlainAbsolutePath(address.substr(kPath.size()));
    }
    if (address.substr(0, kAbstract.size()) != kAbstract) {
        return false;
    }
    const std::string_view name = address.substr(kAbstract.size());
    if (name.empty() || name.size() > kMaxAbstractName) {
        return false;
    }
    // A slash is allowed without the component rules of a path, because an abstract name is not
    // looked up in the file system.
    for (char c : name) {
        if (!isNameCharacter(c) && c != '/') {
            return false;
        }
    }
    return true;
}

} // namespace

bool isLocalDisplay(std::string_view name) {
    if (name.size() < 2 || name[0] != ':') {
        return false;
    }
    // ":1.0" has one digit at 1, then a dot at 2 and one digit at 3, which leaves `at` at 4, the
    // size. ":0x" stops at 2 of 3 and is refused, as are ":", ":1." and "host:0". Each number has
    // at most nine digits.
    const size_t number = digitsAt(name, 1);
    if (number == 0 || number > 9) {
        return false;
    }
    size_t at = 1 + number;
    if (at < name.size() && name[at] == '.') {
        const size_t screen = digitsAt(name, at + 1);
        if (screen == 0 || screen > 9) {
            return false;
        }
        at += 1 + screen;
    }
    return at == name.size();
}

bool isSameDisplay(std::string_view a, std::string_view b) {
    // An empty name is not a local display, so two missing displays are not the same;
    // addSessionReach relies on this.
    if (!isLocalDisplay(a) || !isLocalDisplay(b)) {
        return false;
    }
    // The server is the number; the screen after it is one of that same server's.
    const std::string_view serverA = a.substr(0, 1 + digitsAt(a, 1));
    const std::string_view serverB = b.substr(0, 1 + digitsAt(b, 1));
    return serverA == serverB;
}

// With no "/", "." or other punctuation, an accepted name can stand as a single file name in a
// path.
bool isSessionName(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) {
        return false;
    }
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c))) {
            return false;
        }
    }
    return true;
}

SessionReach sessionReachFrom(const char* block, size_t size) {
    SessionReach reach;
    if (block == nullptr) {
        return reach;
    }
    const std::string_view all(block, size < kMaxSessionEnvironment ? size : kMaxSessionEnvironment);
    // One flag for each row of `kinds` below, by position; a new row there needs a larger array
    // here.
    bool seen[5] = {false, false, false, false, false};
    size_t at = 0;
    while (at < all.size()) {
        const size_t end = all.find('\0', at);
        if (end == std::string_view::npos) {
            break; // cut at the bound, or not ended as the kernel ends every entry
        }
        const std::string_view entry = all.substr(at, end - at);
        at = end + 1;
        // Only the first "=" splits, because values may hold more: in
        // "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus" the value starts at "unix:".
        const size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = entry.substr(0, equals);
        const std::string_view value = entry.substr(equals + 1);
        const struct {
            std::string_view name;
            bool (*allowed)(std::string_view);
            std::string* into;
        } kinds[] = {
            {"DISPLAY", isLocalDisplay, &reach.display},
            {"XAUTHORITY", isPlainAbsolutePath, &reach.xauthority},
            {"WAYLAND_DISPLAY", isWaylandDisplayName, &reach.waylandDisplay},
            {"XDG_RUNTIME_DIR", isPlainAbsolutePath, &reach.runtimeDir},
            {"DBUS_SESSION_BUS_ADDRESS", isSessionBusAddress, &reach.busAddress},
        };
        for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); ++i) {
            if (name == kinds[i].name && !seen[i]) {
                // Marked before the value is checked, so a refused first entry still uses up its
                // name: "DISPLAY=host:0" followed by "DISPLAY=:0" leaves the display empty.
                seen[i] = true;
                if (kinds[i].allowed(value)) {
                    kinds[i].into->assign(value);
                }
            }
        }
    }
    return reach;
}

void addSessionReach(SessionReach& into, const SessionReach& from, std::string_view recorded) {
    // Whether the X values of `from` belong to the display in `into`. With ":1" there, a source
    // naming ":1.0" matches and one naming ":2" does not. A source naming no display matches only
    // if `into` holds the recorded one; with nothing recorded, its authority file could belong to
    // any server and is left out.
    const bool sameX = from.display.empty()
                           ? !recorded.empty() && isSameDisplay(into.display, recorded)
                           : into.display.empty() || isSameDisplay(into.display, from.display);
    if (sameX) {
        if (into.display.empty()) {
            into.display = from.display;
        }
        if (into.xauthority.empty()) {
            into.xauthority = from.xauthority;
        }
    }
    // These do not depend on the X display, so they are taken even from a source whose DISPLAY did
    // not match. Each is filled separately and may come from a different source.
    for (auto field : {&SessionReach::waylandDisplay, &SessionReach::runtimeDir, &SessionReach::busAddress}) {
        if ((into.*field).empty()) {
            into.*field = from.*field;
        }
    }
}

std::string runtimeDirFor(const SessionReach& reach, uint32_t uid) {
    return reach.runtimeDir.empty() ? "/run/user/" + std::to_string(uid) : reach.runtimeDir;
}

std::vector<std::string> sessionVariables(const SessionReach& reach, uint32_t uid, bool compositorAnswers) {
    // A compositor that does not answer makes the Wayland name useless, so the X display is then
    // used alone if there is one.
    const bool wayland = !reach.waylandDisplay.empty() && compositorAnswers;
    const bool x = isLocalDisplay(reach.display);
    if (!wayland && !x) {
        return {};
    }
    std::vector<std::string> out;
    // Given in both cases: a Wayland display is only a socket name and is looked up in this
    // folder.
    out.push_back("XDG_RUNTIME_DIR=" + runtimeDirFor(reach, uid));
    if (wayland) {
        out.push_back("WAYLAND_DISPLAY=" + reach.waylandDisplay);
        out.push_back("QT_QPA_PLATFORM=wayland");
    }
    if (x) {
        // Also beside Wayland: the X clients the program starts reach the session's X server.
        out.push_back("DISPLAY=" + reach.display);
        if (!reach.xauthority.empty()) {
            out.push_back("XAUTHORITY=" + reach.xauthority);
        }
        // Set only without Wayland, so that QT_QPA_PLATFORM appears once in the list.
        if (!wayland) {
            out.push_back("QT_QPA_PLATFORM=xcb");
        }
    }
    if (!reach.busAddress.empty()) {
        out.push_back("DBUS_SESSION_BUS_ADDRESS=" + reach.busAddress);
    }
    return out;
}

} // namespace vyx::apps
