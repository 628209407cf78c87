/*
 * Fills one table with the file names, ids, registry names and folder names of the companion
 * programs and passes it to the framework in a single call.
 */
#include "shell/launch/CompanionTable.h"

#include "foundation/paths/AppTable.h"

namespace vyx::apps {

void initCompanionTable() {
    foundation::AppTable t;
    t.desktopExe = "Lumora.exe";
    t.desktopProductName = "Lumora";
    t.desktopId = "desktop";
    // The same file name stands in kBgServiceExe, by which startBgService asks for the program's
    // folder: change both together.
    t.backgroundServiceExe = "Brevik.exe";
    t.backgroundServiceId = "backgroundService";
    t.launcherExe = "Moravel.exe";
    t.launcherId = "launcher";
    t.launchHelperExe = "Tavish.exe";
    t.launchHelperId = "launchHelper";
    t.ketterbyExe = "Ketterby.exe";
    t.ketterbyId = "ketterby";
    t.crashReporterExe = "Cindral.exe";
    t.crashReporterId = "crashReporter";
    t.destagerExe = "Quillon.exe";
    t.destagerId = "Destager";
    // Same file name as desktopExe, but one folder down, so this entry is a relative path and not
    // a bare name.
    t.desktopExe32 = "impostor32\\Lumora.exe";
    t.clientRegistryKey = "Software\\Veyland\\Lumora";
    t.clientPathValue = "ClientPath";
    t.launcherPathValue = "LauncherAppPath";
    t.ketterbyPathValue = "KetterbyPath";
    t.binFolder = "bin";
    t.logsFolder = "Logs";
    foundation::setAppTable(t);
}

} // namespace vyx::apps
