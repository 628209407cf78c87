#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/launch/SessionEnvironment.h"

namespace {

using namespace vyx::apps;

std::string block(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& entry : entries) {
        out += entry;
        out.push_back('\0');
    }
    return out;
}

SessionReach reach(std::string xauthority = "", std::string wayland = "", std::string runtime = "",
                   std::string bus = "") {
    return SessionReach{std::move(xauthority), std::move(wayland), std::move(runtime), std::move(bus)};
}

// What a session's process names is taken only in its allowed form: anything else is left out,
// not cleaned up.
TEST(SessionEnvironment, TakesEachValueOnlyInItsAllowedForm) {
    struct Case {
        const char* label;
        std::string entry;
        SessionReach expected;
    };
    const std::string guid = "0123456789abcdef0123456789ABCDEF";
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
        {"a name it never takes", "DISPLAY=:54", reach()},
        {"no equals sign", "XAUTHORITY", reach()},
    };
    for (const Case& c : cases) {
        const std::string bytes = block({"HOME=/home/u", c.entry});
        const SessionReach got = sessionReachFrom(bytes.data(), bytes.size());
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
    bytes = block({"XAUTHORITY=bad", "XAUTHORITY=/second"});
    EXPECT_EQ(sessionReachFrom(bytes.data(), bytes.size()).xauthority, "") << "the first one counts";
    bytes = "XAUTHORITY=/cut";
    EXPECT_EQ(sessionReachFrom(bytes.data(), bytes.size()).xauthority, "");
    bytes = std::string(kMaxSessionEnvironment - 4, 'x') + '\0' + block({"XAUTHORITY=/past"});
    EXPECT_EQ(sessionReachFrom(bytes.data(), bytes.size()).xauthority, "");
    EXPECT_EQ(sessionReachFrom(nullptr, 10).xauthority, "");
}

TEST(SessionEnvironment, GivesTheSessionsDisplayOrNothing) {
    const SessionReach full =
        reach("/run/user/7/Xauthority", "wayland-1", "/run/user/7", "unix:path=/run/user/7/bus");
    EXPECT_EQ(sessionVariables(":3", full, 7),
              (std::vector<std::string>{"XDG_RUNTIME_DIR=/run/user/7", "DISPLAY=:3",
                                        "XAUTHORITY=/run/user/7/Xauthority", "WAYLAND_DISPLAY=wayland-1",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/7/bus"}));
    EXPECT_EQ(sessionVariables("", full, 7),
              (std::vector<std::string>{"XDG_RUNTIME_DIR=/run/user/7", "WAYLAND_DISPLAY=wayland-1",
                                        "QT_QPA_PLATFORM=wayland",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/7/bus"}));
    EXPECT_EQ(sessionVariables(":0.1", SessionReach(), 8),
              (std::vector<std::string>{"XDG_RUNTIME_DIR=/run/user/8", "DISPLAY=:0.1"}));
    EXPECT_TRUE(sessionVariables("", SessionReach(), 8).empty()) << "no display: nowhere to appear";
    EXPECT_TRUE(sessionVariables("host:0", SessionReach(), 8).empty());
}

TEST(SessionEnvironment, OnlyADisplayOfThisMachineIsLocal) {
    for (const char* local : {":0", ":53", ":1.0", ":123456789"}) {
        EXPECT_TRUE(isLocalDisplay(local)) << local;
    }
    for (const char* other : {"", ":", ":0x", ":0.", ":.1", "host:0", "localhost:10.0", "0", ":1234567890",
                              ":0 ", "unix:0", ":0.1.2"}) {
        EXPECT_FALSE(isLocalDisplay(other)) << other;
    }
}

} // namespace
