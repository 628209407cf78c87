#pragma once

namespace vyx::foundation {

// File names, folder names and registry locations of the game client's companion programs.
// The texts are constants that live for the whole run; the table only points at them.
struct AppTable {
    const char* desktopExe = nullptr;
    const char* desktopProductName = nullptr;
    const char* desktopId = nullptr;
    const char* backgroundServiceExe = nullptr;
    const char* backgroundServiceId = nullptr;
    const char* launcherExe = nullptr;
    const char* launcherId = nullptr;
    const char* launchHelperExe = nullptr;
    const char* launchHelperId = nullptr;
    const char* ketterbyExe = nullptr;
    const char* ketterbyId = nullptr;
    const char* crashReporterExe = nullptr;
    const char* crashReporterId = nullptr;
    const char* destagerExe = nullptr;
    const char* destagerId = nullptr;
    const char* desktopExe32 = nullptr;
    const char* clientRegistryKey = nullptr;
    const char* clientPathValue = nullptr;
    const char* launcherPathValue = nullptr;
    const char* ketterbyPathValue = nullptr;
    const char* binFolder = nullptr;
    const char* logsFolder = nullptr;
};

// Written once during start-up, before other threads read it.
void setAppTable(const AppTable& table);
const AppTable& appTable();

} // namespace vyx::foundation
