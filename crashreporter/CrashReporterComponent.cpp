/*
 * Runs the consent flow on the Qt event loop; the flow has to be initialised before it is started,
 * and started before the loop runs, because its handlers are served from there.
 */
#include "crashreporter/CrashReporterComponent.h"

#include <memory>

#include <QCoreApplication>

#include "crashreporter/MainFlow.h"
#include "foundation/logging/Log.h"

namespace vyx::apps {

CrashReporterComponent::CrashReporterComponent(int, char**)
    : foundation::core::AppComponentBase("CrashReporterComponent", 32, 32) {}

CrashReporterComponent::~CrashReporterComponent() = default;

void CrashReporterComponent::onAttach(foundation::WorkQueueHandle) {}
void CrashReporterComponent::onTick() {}
void CrashReporterComponent::onStop() {}
void CrashReporterComponent::onResume() {}
void CrashReporterComponent::onDetach() {}

int CrashReporterComponent::mainLoop() {
    auto flow = std::make_unique<MainFlow>();
    if (!flow->init()) {
        VYX_LOG_ERROR("CrashReporter: main flow failed to initialize");
        // QCoreApplication::quit() also ends the loop with 0, so callers cannot tell the two cases
        // apart.
        return 0;
    }
    flow->start();
    const int result = QCoreApplication::exec();
    flow.reset();
    return result;
}

} // namespace vyx::apps
