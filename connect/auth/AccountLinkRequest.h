#pragma once

#include "connect/auth/RequestAuthenticator.h"
#include "connect/server/PortavoCallData.h"

namespace vyx::apps {

// AccountLink: makes sure the account side has a signed-in user for the partner token,
// authenticating anew every time (silently through device linking when the partner asks).
class AccountLinkRequest : public AccountLinkCall {
public:
    static constexpr int32_t kLinkEstablished = 1;

    explicit AccountLinkRequest(RequestAuthenticator& authenticator)
        : AccountLinkCall(DispatchId::AccountLink), mAuth(authenticator) {}

protected:
    void onStart() override;
    void onUpdate() override;

private:
    void answer(int32_t code, const std::string& message);

    RequestAuthState mAuth;
};

} // namespace vyx::apps
