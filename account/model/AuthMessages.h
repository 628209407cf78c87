#pragma once

#include <cstdint>
#include <string>

#include "foundation/messaging/MessageTypeIds.h"

// Bus payloads of the account side. Large models travel as data-store keys.
namespace vyx::domain::messages::auth {

struct AccountAuthRequest {
    static constexpr uint64_t kTypeId = kAccountAuthRequestTypeId;
    std::string authCode;
    std::string idToken;
};

struct AccountLinkRequest {
    static constexpr uint64_t kTypeId = kAccountLinkRequestTypeId;
    int32_t linkingType = 1;
    std::string token;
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
