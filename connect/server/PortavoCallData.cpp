/*
 * Keeps the request log of one partner call: a line on arrival and one at its end, or a count in
 * the process-wide log instead. The choice between lines and counting is made once and then kept.
 * Two flags make arrival and end count once each, and whichever of logAnswer and logEnd comes
 * first settles how the call ended.
 */
#include "connect/server/PortavoCallData.h"

#include "foundation/logging/Log.h"
#include "online/grpc/RequestLog.h"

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

// The first caller fixes the result for the call's lifetime. Asking the log again could give
// another answer midway and leave an arrival line without its end.
bool PortavoCallData::linesWritten() {
    if (mLines == Lines::Undecided) {
        mLines =
            services::ipc::RequestLog::process().logsCall(callerReserved()) ? Lines::Written : Lines::Summed;
    }
    return mLines == Lines::Written;
}

std::string PortavoCallData::callerSuffix() const {
    return services::ipc::RequestLog::callerSuffix(callerUid(), callerReserved());
}

void PortavoCallData::logArrival() {
    if (mArrivalLogged) {
        return;
    }
    mArrivalLogged = true;
    // The call object is created before a partner calls, so the time set at construction would
    // include the idle wait. Restarting it here makes elapsedMs measure only the handling.
    mArrivedAt = std::chrono::steady_clock::now();
    if (linesWritten()) {
        VYX_LOG_INFO("Request {} {} received{}", id(), dispatchName(mDispatchId), callerSuffix());
    }
}

void PortavoCallData::logAnswer(int32_t code) {
    // A call that was answered and is cancelled afterwards keeps its answer as the one recorded
    // end.
    if (mEndLogged) {
        return;
    }
    mEndLogged = true;
    if (!linesWritten()) {
        services::ipc::RequestLog::process().sum(callerUid(), services::ipc::SummedCall::Answered);
        return;
    }
    VYX_LOG_INFO("Request {} {} answered with code {} after {} ms{}", id(), dispatchName(mDispatchId), code,
                 elapsedMs(), callerSuffix());
}

void PortavoCallData::logEnd(const grpc::Status& status) {
    if (mEndLogged) {
        return;
    }
    mEndLogged = true;
    // Must be read from the arrival flag, as the status alone can't tell a refusal from a later
    // failure. A refused call also logs no duration, since its clock was never restarted.
    const bool refused = !mArrivalLogged; // before it was served (not local, too many calls)
    const bool cancelled = status.error_code() == grpc::StatusCode::CANCELLED;
    if (!linesWritten()) {
        using services::ipc::SummedCall;
        // Refusal wins over cancellation: a call cancelled before its arrival was logged counts as
        // Refused, although its status is CANCELLED.
        services::ipc::RequestLog::process().sum(callerUid(), refused     ? SummedCall::Refused
                                                              : cancelled ? SummedCall::Cancelled
                                                                          : SummedCall::Failed);
        return;
    }
    if (refused) {
        VYX_LOG_INFO("Request {} {} refused with gRPC status {}{}", id(), dispatchName(mDispatchId),
                     static_cast<int>(status.error_code()), callerSuffix());
        return;
    }
    if (cancelled) {
        VYX_LOG_INFO("Request {} {} cancelled after {} ms{}", id(), dispatchName(mDispatchId), elapsedMs(),
                     callerSuffix());
        return;
    }
    VYX_LOG_INFO("Request {} {} ended with gRPC status {} after {} ms{}", id(), dispatchName(mDispatchId),
                 static_cast<int>(status.error_code()), elapsedMs(), callerSuffix());
}

} // namespace vyx::apps
