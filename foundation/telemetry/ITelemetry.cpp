#include "foundation/telemetry/ITelemetry.h"

namespace vyx::foundation {

ITelemetry* gTelemetry = nullptr;

} // namespace vyx::foundation
