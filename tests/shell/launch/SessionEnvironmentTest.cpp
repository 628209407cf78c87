/*
 * Checks how a desktop session's environment becomes the variables for a program shown in it.
 * sessionReachFrom parses a raw environment block into a SessionReach, addSessionReach joins
 * several of them into one, and sessionVariables turns the result into "NAME=value" entries or an
 * empty list. The display rules they depend on, isLocalDisplay and isSameDisplay, are tested on
 * their own at the end. All input is built in memory, so no real session is needed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/launch/SessionEnvironment.h"

namespace {

using namespace vyx::apps;

// Every entry ends in a zero byte, the last one too, as in /proc/<pid>/environ. The byte is added
// with push_back because appending the literal "\0" would add nothing.
std::string block(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& entry : entries) {
        out += entry;
        out.push_back('\0');
    }
    return out;
}

// The display comes last here although it is the first field of SessionReach, so calls that do not
// need it can leave it out. Arguments go by position: reach("", "wayland-0") sets only the Wayland
// name.
SessionReach reach(std::string xauthority = "", std::string wayland = "", std::string runtime = "",
                   std::string bus = "", std::string display = "") {
    return SessionReach{std::move(display), std::move(xauthority), std::move(wayland), std::move(runtime),
                        std::move(bus)};
}

// What a session's process names is taken only in its allowed form: anything else is left out,
// not cleaned up.
TEST(SessionEnvironment, TakesEachValueOnlyInItsAllowedForm) {
    struct Case {
        const char* label;
        std::string entry;
        SessionReach expected;
    };
    // 32 hex digits in both cases, the length a bus guid must have. The "guid=12" entry below is
    // refused together with its otherwise good path.
    const std::string guid = "0123456789abcdef0123456789ABCDEF";
    // Only a zero byte ends an entry, so "XAUTHORITY=/home/u/x\nDISPLAY=:54" is one value with a
    // line end in it. It is refused whole, and no display may be taken from its second line
    // either.
    const std::vector<Case> cases = {
        {"authority file", "XAUTHORITY=/run/user/1000/gdm/Xauthority",
         reach("/run/user/1000/gdm/Xauthority")},
        {"authority in home", "XAUTHORITY=/home/a.b/.Xauthority", reach("/home/a.b/.Xauthority")},
        {"relative authority", "XAUTHORITY=.Xauthority", reach()},
        {"authority up a folder", "XAUTHORITY=/home/u/../v/.Xauthority", reach()},
        {"authority with a blank", "XAUTHORITY=/home/u/my file", reach()},
        {"authority with a line end", "XAUTHORITY=/home/u/x\nDISPLAY=:54", reach()},
        {"authority empty component", "XAUTHORITY=/home//u", reach()},
        {"Wayland name", "WAYLAND_DISPLAY=wayland-0", reach("", "wayland-0")},
        {"Wayland path", "WAYLAND_DISPLAY=/run/user/1001/wayland-0", reach()},
        {"Wayland hidden name", "WAYLAND_DISPLAY=..", reach()},
        {"runtime folder", "XDG_RUNTIME_DIR=/run/user/1000", reach("", "", "/run/user/1000")},
        {"runtime folder relative", "XDG_RUNTIME_DIR=run/user/1000", reach()},
        {"bus path", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
         reach("", "", "", "unix:path=/run/user/1000/bus")},
        {"bus abstract with guid", "DBUS_SESSION_BUS_ADDRESS=unix:abstract=/tmp/dbus-Ab1,guid=" + guid,
         reach("", "", "", "unix:abstract=/tmp/dbus-Ab1,guid=" + guid)},
        {"bus over TCP", "DBUS_SESSION_BUS_ADDRESS=tcp:host=10.0.0.1,port=4000", reach()},
        {"bus short guid", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus,guid=12", reach()},
        {"bus two addresses", "DBUS_SESSION_BUS_ADDRESS=unix:path=/a;unix:path=/b", reach()},
        {"local display", "DISPLAY=:54", reach("", "", "", "", ":54")},
        {"display of another machine", "DISPLAY=host:0", reach()},
        {"display over TCP", "DISPLAY=localhost:10.0", reach()},
        {"a name it never takes", "WAYLAND_SOCKET=3", reach()},
        {"no equals sign", "XAUTHORITY", reach()},
    };
    for (const Case& c : cases) {
        // The HOME entry in front shows that names of no interest are passed over without ending
        // the search.
        const std::string bytes = block({"HOME=/home/u", c.entry});
        const SessionReach got = sessionReachFrom(bytes.data(), bytes.size());
        // All five fields are compared in each case, so a value that lands in the wrong field
        // fails as well.
        EXPECT_EQ(got.display, c.expected.display) << c.label;
        EXPECT_EQ(got.xauthority, c.expected.xauthority) << c.label;
        EXPECT_EQ(got.waylandDisplay, c.expected.waylandDisplay) << c.label;
        EXPECT_EQ(got.runtimeDir, c.expected.runtimeDir) << c.label;
        EXPECT_EQ(got.busAddress, c.expected.busAddress) << c.label;
    }
}

// The process's own first value counts; an entry cut at the end or past the bound is not taken.
TEST(SessionEnvironment, ReadsOnlyWholeEntriesWithinItsBound) {
    std::string bytes = block({"XAUTHORITY=/first", "XAUTHORITY=/second"});
    EXPECT_EQ(sessionReachFrom(bytes.data(), bytes.size()).xauthority, "/first");
    // The relative path is refused but still uses up the name, so "/second" is not taken in its
    // place.
    bytes = block({"XAUTHORITY=bad", "XAUTHORITY=/second"});
    EXPECT_EQ(sessionReachFrom(bytes.data(), bytes.size()).xauthority, "") << "the first one counts";
    // There is no closing zero byte, so the value may have been cut short and cannot be relied on.
    bytes = "XAUTHORITY=/cut";
    EXPECT_EQ(sessionReachFrom(bytes.data(), bytes.size()).xauthority, "");
    // The filler and its zero byte take kMaxSessionEnvironment - 3 bytes. The next entry therefore
    // starts inside the bound with "XAU" and ends beyond it, and must be dropped.
    bytes = std::string(kMaxSessionEnvironment - 4, 'x') + '\0' + block({"XAUTHORITY=/past"});
    EXPECT_EQ(sessionReachFrom(bytes.data(), bytes.size()).xauthority, "");
    // A null block gives an empty result even when the length claims ten bytes.
    EXPECT_EQ(sessionReachFrom(nullptr, 10).xauthority, "");
}

// A Wayland display only where its compositor answers; else the session's X server, through Qt's X
// platform; else nothing.
TEST(SessionEnvironment, GivesTheSessionsDisplayOrNothing) {
    const SessionReach full =
        reach("/run/user/7/Xauthority", "wayland-1", "/run/user/7", "unix:path=/run/user/7/bus", ":3");
    // With the compositor answering, the X display and its authority file are still passed along,
    // but Qt is told to use Wayland.
    EXPECT_EQ(sessionVariables(full, 7, true),
              (std::vector<std::string>{"XDG_RUNTIME_DIR=/run/user/7", "WAYLAND_DISPLAY=wayland-1",
                                        "QT_QPA_PLATFORM=wayland", "DISPLAY=:3",
                                        "XAUTHORITY=/run/user/7/Xauthority",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/7/bus"}));
    EXPECT_EQ(sessionVariables(full, 7, false),
              (std::vector<std::string>{"XDG_RUNTIME_DIR=/run/user/7", "DISPLAY=:3",
                                        "XAUTHORITY=/run/user/7/Xauthority", "QT_QPA_PLATFORM=xcb",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/7/bus"}))
        << "a compositor that does not answer is left out";
    // No runtime folder was named, so it is built from the user id: 8 gives "/run/user/8".
    EXPECT_EQ(
        sessionVariables(reach("", "", "", "", ":0.1"), 8, false),
        (std::vector<std::string>{"XDG_RUNTIME_DIR=/run/user/8", "DISPLAY=:0.1", "QT_QPA_PLATFORM=xcb"}));
    // An authority file and a Wayland name are not enough without a compositor or an X display.
    // The list is then wholly empty, without even the runtime folder, so a caller can test for
    // empty().
    EXPECT_TRUE(sessionVariables(reach("/a", "wayland-0"), 8, false).empty()) << "nowhere to appear";
    // An answering compositor is no use when the session names no Wayland display.
    EXPECT_TRUE(sessionVariables(SessionReach(), 8, true).empty());
    // A remote display is refused here too, and not only when the block is parsed.
    EXPECT_TRUE(sessionVariables(reach("", "", "", "", "host:0"), 8, false).empty());
}

// Sources are taken in order, each value from the first that names it; the X display is the one the
// session records, or without one the first named, and its authority file only from a source that
// names that display (or, where it is recorded, none).
TEST(SessionEnvironment, JoinsTheSourcesOfOneSessionAndItsOwnDisplay) {
    struct Case {
        const char* label;
        std::string recorded;
        std::vector<SessionReach> sources;
        std::string display;
        std::string xauthority;
    };
    // With ":1" recorded, "/b" is passed over because its source names ":2", and "/a" is taken
    // because its source names no display. With nothing recorded, ":4" comes from the first
    // source, "/c" belongs to ":5", and "/d" fits. "/e" is not taken, since neither a record nor
    // its own source ties it to ":4".
    const std::vector<Case> cases = {
        {"recorded display, authority without a display", ":1", {reach("/a")}, ":1", "/a"},
        {"recorded display, authority of the same server",
         ":1",
         {reach("/a", "", "", "", ":1.0")},
         ":1",
         "/a"},
        {"another display than the recorded one",
         ":1",
         {reach("/b", "", "", "", ":2"), reach("/a")},
         ":1",
         "/a"},
        {"no display recorded: the first named",
         "",
         {reach("", "", "", "", ":4"), reach("/c", "", "", "", ":5"), reach("/d", "", "", "", ":4")},
         ":4",
         "/d"},
        {"no display recorded: an authority without a display",
         "",
         {reach("/e"), reach("", "", "", "", ":4")},
         ":4",
         ""},
        {"nothing named", "", {reach(), reach("", "wayland-0")}, "", ""},
    };
    for (const Case& c : cases) {
        SessionReach joined;
        // The recorded display is set in advance and also passed to each call. That lets
        // addSessionReach tell a recorded display from one taken from an earlier source.
        joined.display = c.recorded;
        for (const SessionReach& source : c.sources) {
            addSessionReach(joined, source, c.recorded);
        }
        EXPECT_EQ(joined.display, c.display) << c.label;
        EXPECT_EQ(joined.xauthority, c.xauthority) << c.label;
    }
    SessionReach joined;
    addSessionReach(joined, reach("", "wayland-1", "/run/user/9"), "");
    // Each field is settled by itself: this source is too late for the Wayland name and the
    // runtime folder, but it is the first to name a bus.
    addSessionReach(joined, reach("", "wayland-2", "/run/user/10", "unix:path=/run/user/9/bus"), "");
    EXPECT_EQ(joined.waylandDisplay, "wayland-1");
    EXPECT_EQ(joined.runtimeDir, "/run/user/9");
    EXPECT_EQ(joined.busAddress, "unix:path=/run/user/9/bus");
}

TEST(SessionEnvironment, OnlyADisplayOfThisMachineIsLocal) {
    // The form is a colon, one to nine digits, and optionally a dot with more digits. ":123456789"
    // is the longest server number accepted, and ":1234567890" has one digit too many.
    for (const char* local : {":0", ":53", ":1.0", ":123456789"}) {
        EXPECT_TRUE(isLocalDisplay(local)) << local;
    }
    for (const char* other : {"", ":", ":0x", ":0.", ":.1", "host:0", "localhost:10.0", "0", ":1234567890",
                              ":0 ", "unix:0", ":0.1.2"}) {
        EXPECT_FALSE(isLocalDisplay(other)) << other;
    }
    // The server number is compared and the screen ignored, so ":1" equals ":1.0". ":10" shows
    // that it is not a prefix test, and "host:1" that an equal number on another machine does not
    // match.
    EXPECT_TRUE(isSameDisplay(":1", ":1.0"));
    EXPECT_FALSE(isSameDisplay(":1", ":10"));
    EXPECT_FALSE(isSameDisplay("host:1", ":1"));
}

} // namespace
