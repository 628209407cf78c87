#pragma once

#include <cstdint>
#include <string>

#include "foundation/messaging/MessageTypeIds.h"

// Bus payloads of the account side. Large models travel as data-store keys.
namespace vyx::domain::messages::auth {

// `attempt` (0: none) ties a sign-in request to the answers it leads to: AccountAuthUpdate and the
// personae messages that follow carry it back, so that an answer that comes late is never taken
// for the answer to a later request.
struct AccountAuthRequest {
    static constexpr uint64_t kTypeId = kAccountAuthRequestTypeId;
    std::string authCode;
    std::string idToken;
    uint64_t attempt = 0;
};

struct AccountLinkRequest {
    static constexpr uint64_t kTypeId = kAccountLinkRequestTypeId;
    int32_t linkingType = 1;
    std::string token;
    uint64_t attempt = 0;
};

// Nobody waits for the sign-in of `attempt` any more: its page closes and its result goes to no one.
struct AccountSignInCancel {
    static constexpr uint64_t kTypeId = kAccountSignInCancelTypeId;
    uint64_t attempt = 0;
};

enum class AuthUpdateStatus : int32_t {
    SignInOver = 0, // signed in, or the page was closed before a code arrived
    Reset = 1,
    TokenRefreshed = 2,
    TokenError = 3,
};

struct AccountAuthUpdate {
    static constexpr uint64_t kTypeId = kAccountAuthUpdateTypeId;
    int32_t status = 0;
    uint64_t authInfoKey = ~0ull; // all ones: the store refused the record
    uint64_t attempt = 0;         // the sign-in request this answers; 0: none
};

struct AccountSignOutCompleted {
    static constexpr uint64_t kTypeId = kAccountSignOutCompletedTypeId;
};

struct AccountAuthReset {
    static constexpr uint64_t kTypeId = kAccountAuthResetTypeId;
};

struct AccountTokenRefreshRequest {
    static constexpr uint64_t kTypeId = kAccountTokenRefreshRequestTypeId;
};

struct AccountLogoutRequest {
    static constexpr uint64_t kTypeId = kAccountLogoutRequestTypeId;
};

} // namespace vyx::domain::messages::auth

namespace vyx::domain::messages::ui {

struct ShowErrorDialog {
    static constexpr uint64_t kTypeId = kShowErrorDialogTypeId;
    int32_t errorCode = 0;
};

} // namespace vyx::domain::messages::ui
