#pragma once

#include <string>

#include "connect/server/PortavoCallData.h"

namespace vyx::apps {

// Answers with the text it was sent: the partner store's liveness check.
class EchoRequest : public EchoCall {
public:
    EchoRequest() : EchoCall(DispatchId::Echo) {}

protected:
    void onStart() override;
};

// Answers, then ends the program through the Qt event loop.
class HangUpRequest : public HangUpCall {
public:
    HangUpRequest() : HangUpCall(DispatchId::HangUp) {}

protected:
    void onStart() override;
};

class CancelInstallRequest : public CancelInstallCall {
public:
    CancelInstallRequest() : CancelInstallCall(DispatchId::CancelInstall) {}

protected:
    void onStart() override;
};

class PauseInstallRequest : public PauseInstallCall {
public:
    PauseInstallRequest() : PauseInstallCall(DispatchId::PauseInstall) {}

protected:
    void onStart() override;
};

// A method whose request is not built yet: answered at once with UNIMPLEMENTED and a message that
// names it, so that the partner never waits on it.
template <typename Call>
class NotAvailableRequest : public Call {
public:
    NotAvailableRequest(DispatchId id, std::string method) : Call(id), mMethod(std::move(method)) {}

protected:
    void onStart() override {
        this->refuse(
            grpc::Status(grpc::StatusCode::UNIMPLEMENTED, mMethod + " is not available in this build"));
    }

private:
    std::string mMethod;
};

} // namespace vyx::apps
