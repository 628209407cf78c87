#include "connect/server/PortavoCallData.h"

#include "foundation/logging/Log.h"

namespace vyx::apps {

const char* dispatchName(DispatchId id) {
    switch (id) {
    case DispatchId::AccountLink:
        return "AccountLink";
    case DispatchId::Install:
        return "Install";
    case DispatchId::PauseInstall:
        return "PauseInstall";
    case DispatchId::CancelInstall:
        return "CancelInstall";
    case DispatchId::Launch:
        return "Launch";
    case DispatchId::GetStatus:
        return "GetStatus";
    case DispatchId::MonitorStatus:
        return "MonitorStatus";
    case DispatchId::OpenDesktop:
        return "OpenDesktop";
    case DispatchId::HangUp:
        return "HangUp";
    case DispatchId::Echo:
        return "Echo";
    }
    return "Unknown";
}

int64_t PortavoCallData::elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 mArrivedAt)
        .count();
}

void PortavoCallData::logArrival() {
    if (mArrivalLogged) {
        return;
    }
    mArrivalLogged = true;
    mArrivedAt = std::chrono::steady_clock::now();
    VYX_LOG_INFO("Request {} {} received", id(), dispatchName(mDispatchId));
}

void PortavoCallData::logAnswer(int32_t code) {
    if (mEndLogged) {
        return;
    }
    mEndLogged = true;
    VYX_LOG_INFO("Request {} {} answered with code {} after {} ms", id(), dispatchName(mDispatchId), code,
                 elapsedMs());
}

void PortavoCallData::logEnd(const grpc::Status& status) {
    if (mEndLogged) {
        return;
    }
    mEndLogged = true;
    if (!mArrivalLogged) {
        // Refused before it was served (not local, too many calls).
        VYX_LOG_INFO("Request {} {} refused with gRPC status {}", id(), dispatchName(mDispatchId),
                     static_cast<int>(status.error_code()));
        return;
    }
    if (status.error_code() == grpc::StatusCode::CANCELLED) {
        VYX_LOG_INFO("Request {} {} cancelled after {} ms", id(), dispatchName(mDispatchId), elapsedMs());
        return;
    }
    VYX_LOG_INFO("Request {} {} ended with gRPC status {} after {} ms", id(), dispatchName(mDispatchId),
                 static_cast<int>(status.error_code()), elapsedMs());
}

} // namespace vyx::apps
