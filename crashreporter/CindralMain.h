#pragma once

// The crash reporter's program body: started by a crashed program with the path of its hand-over
// file, asks the user for consent and uploads the report.

#include <string>

#include "crashreporter/kelvry/KelvryMgr.h"

namespace vyx::services::settings {
class ConfigSystem;
}

namespace vyx::apps {

// Ended without a display to show the report on: the hand-over file is kept.
inline constexpr int kExitNoDisplay = 3;

// 0, or kExitNoDisplay.
int app_main(int argc, char** argv);

// The report service addresses per environment, from the settings "app.crashReportUrlThird",
// "app.crashReportUrlTest", "app.crashReportUrlProd" (report base for mMode 0, 1 and any other)
// and "app.crashEventUrlTest", "app.crashEventUrlProd" (event endpoint for mMode 0 or 1, and any
// other). The texts live in this record; `environment()` points into it.
class ReportServiceSettings {
public:
    void read(const services::settings::ConfigSystem& store);
    Vey::Kelvry::KelvryEnvironment environment(Vey::Kelvry::IReportNetwork* network) const;

private:
    std::string mReportBase[3];
    std::string mEvents[2];
};

} // namespace vyx::apps
