#pragma once

// The crash reporter's one kernel component: its hooks do nothing; its main loop runs the consent
// flow on the thread that calls it (the Qt main thread).

#include "foundation/core/AppComponentBase.h"

namespace vyx::apps {

class CrashReporterComponent : public foundation::core::AppComponentBase {
public:
    // The arguments are not kept.
    CrashReporterComponent(int argc, char** argv);
    ~CrashReporterComponent() override;

    void onAttach(foundation::WorkQueueHandle handle) override;
    void onTick() override;
    void onStop() override;
    void onResume() override;
    void onDetach() override;

    // Creates, initialises and starts the consent flow and runs the Qt event loop until the flow
    // quits it; 0 when the flow could not be initialised.
    int mainLoop();
};

} // namespace vyx::apps
