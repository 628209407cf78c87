#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vyx::apps {

// The user of the active desktop session and what a process needs to run as them.
struct DesktopUser {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
    std::string name;
    std::string home;
    std::string shell;
};

// The active seat's session user (logind), else the first graphical or console login (utmp).
bool findDesktopUser(DesktopUser& out);

// Replaces the lookup above (tests); an empty function restores it.
void setDesktopUserLookup(std::function<bool(DesktopUser&)> lookup);
bool lookUpDesktopUser(DesktopUser& out);

// Fills the passwd-derived fields and the group list for `uid`.
bool desktopUserFor(uint32_t uid, DesktopUser& out);

} // namespace vyx::apps
