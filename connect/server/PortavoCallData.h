#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>

#include "connect/requests/ProcessableRequest.h"
#include "content_control_service.pb.h"
#include "online/grpc/GrpcServerBase.h"

namespace vyx::apps {

// Dispatch ids of the served methods; ResumeInstall and NavigateProductDetails have none.
enum class DispatchId : int32_t {
    AccountLink = 0,
    Install = 1,
    PauseInstall = 2,
    CancelInstall = 3,
    Launch = 4,
    GetStatus = 5,
    MonitorStatus = 6,
    OpenDesktop = 7,
    HangUp = 8,
    Echo = 9,
};
constexpr int32_t kDispatchIdCount = 10;

// The served method's name, for log lines.
const char* dispatchName(DispatchId id);

// One gRPC call of the content-control service joined to a steppable request.
class PortavoCallData : public services::ipc::GrpcCallData, public ProcessableRequest {
public:
    explicit PortavoCallData(DispatchId dispatchId) : mDispatchId(dispatchId) {}
    DispatchId dispatchId() const { return mDispatchId; }
    // Ends a call the server refused before it was served (not local, too many calls).
    virtual void refuse(const grpc::Status& status) = 0;

    // The request log: one INFO line when the call arrives and one when it is answered or ends
    // otherwise. Method, id, code and duration only: request texts may carry what the partner sent.
    // The lines of a call of another user name that user; the request log may sum them instead
    // (services::ipc::RequestLog), the call's lines all or none.
    void logArrival();
    void logAnswer(int32_t code);
    void logEnd(const grpc::Status& status);
    // Whether this call's lines are written one by one; decided at its first line.
    bool linesWritten();

private:
    int64_t elapsedMs() const;
    // " (user 1000)" for a call of another user, nothing for the reserved side.
    std::string callerSuffix() const;

    enum class Lines : uint8_t { Undecided, Written, Summed };

    const DispatchId mDispatchId;
    std::chrono::steady_clock::time_point mArrivedAt = std::chrono::steady_clock::now();
    bool mArrivalLogged = false;
    bool mEndLogged = false;
    Lines mLines = Lines::Undecided;
};

namespace detail {

// The request's text form without the partner token, for log lines and telemetry.
template <typename Request>
std::string describeWithoutToken(const Request& request) {
    Request copy = request;
    if constexpr (requires(Request r) { r.has_auth(); }) {
        if (copy.has_auth()) {
            copy.mutable_auth()->clear_token();
        }
    }
    return copy.DebugString();
}

} // namespace detail

} // namespace vyx::apps

namespace vyx::services::ipc {

// A unary call: its request message and the writer of its one reply.
template <int Index, typename Request, typename Reply, typename Base>
class GrpcCallDataSimple : public Base {
public:
    explicit GrpcCallDataSimple(apps::DispatchId dispatchId) : Base(dispatchId), writer(&this->context) {}

    std::string describe() const override { return apps::detail::describeWithoutToken(request); }
    size_t requestBytes() const override { return request.SpaceUsedLong(); }

    void reply(const Reply& answer) {
        this->logAnswer(answer.status().code());
        writer.Finish(answer, grpc::Status::OK, this->finalTag());
        this->finish();
    }
    void fail(const grpc::Status& status) {
        this->logEnd(status);
        writer.FinishWithError(status, this->finalTag());
        this->finish();
    }
    void refuse(const grpc::Status& status) override { fail(status); }

    Request request;
    grpc::ServerAsyncResponseWriter<Reply> writer;

protected:
    void onCancel() override { fail(grpc::Status(grpc::StatusCode::CANCELLED, "")); }
};

// A server-streaming call: its request message and the writer of its items.
template <int Index, typename Request, typename Item, typename Base>
class GrpcCallDataStreaming : public Base {
public:
    explicit GrpcCallDataStreaming(apps::DispatchId dispatchId) : Base(dispatchId), writer(&this->context) {}

    std::string describe() const override { return apps::detail::describeWithoutToken(request); }
    size_t requestBytes() const override { return request.SpaceUsedLong(); }

    void end(const grpc::Status& status) {
        this->logEnd(status);
        writer.Finish(status, this->finalTag());
        this->finish();
    }
    void refuse(const grpc::Status& status) override { end(status); }

    Request request;
    grpc::ServerAsyncWriter<Item> writer;

protected:
    void onCancel() override {
        if (this->waiting()) {
            // A write is still pending: its failed completion ends the call; a second operation
            // may not start beside it.
            this->logEnd(grpc::Status(grpc::StatusCode::CANCELLED, ""));
            this->finish();
            return;
        }
        end(grpc::Status(grpc::StatusCode::CANCELLED, ""));
    }
};

} // namespace vyx::services::ipc

namespace vyx::apps {

using AccountLinkCall = services::ipc::GrpcCallDataSimple<10, connect::AccountLinkRequest,
                                                          connect::AccountLinkReply, PortavoCallData>;
using InstallCall =
    services::ipc::GrpcCallDataSimple<0, connect::InstallRequest, connect::InstallReply, PortavoCallData>;
using PauseInstallCall = services::ipc::GrpcCallDataSimple<1, connect::PauseInstallRequest,
                                                           connect::PauseInstallReply, PortavoCallData>;
using CancelInstallCall = services::ipc::GrpcCallDataSimple<2, connect::CancelInstallRequest,
                                                            connect::CancelInstallReply, PortavoCallData>;
using LaunchCall =
    services::ipc::GrpcCallDataSimple<3, connect::LaunchRequest, connect::LaunchReply, PortavoCallData>;
using GetStatusCall =
    services::ipc::GrpcCallDataSimple<4, connect::GetStatusRequest, connect::GetStatusReply, PortavoCallData>;
using MonitorStatusCall = services::ipc::GrpcCallDataStreaming<5, connect::MonitorStatusRequest,
                                                               connect::ContentStatus, PortavoCallData>;
using OpenDesktopCall = services::ipc::GrpcCallDataSimple<6, connect::OpenDesktopRequest,
                                                          connect::OpenDesktopReply, PortavoCallData>;
using HangUpCall =
    services::ipc::GrpcCallDataSimple<7, connect::HangUpRequest, connect::HangUpReply, PortavoCallData>;
using EchoCall =
    services::ipc::GrpcCallDataSimple<8, connect::EchoRequest, connect::EchoReply, PortavoCallData>;

} // namespace vyx::apps
