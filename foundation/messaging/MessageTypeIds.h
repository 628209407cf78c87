#pragma once

#include <cstdint>

// Fixed type ids of the shared domain messages. Each payload type declares
// `static constexpr uint64_t kTypeId` with its constant from here.
namespace vyx::domain::messages {

namespace qt {
constexpr uint64_t kQtApplicationReadyTypeId = 0x013BB38D613B6F71ULL;
constexpr uint64_t kQtApplicationTerminatedTypeId = 0x01FF4C3FCD1A9F46ULL;
} // namespace qt

namespace ui {
constexpr uint64_t kMainWindowReadyTypeId = 0x005FF548023DD6C7ULL;
constexpr uint64_t kShowErrorDialogTypeId = 0x0190CA153B8AFBA5ULL;
} // namespace ui

namespace auth {
constexpr uint64_t kAccountAuthRequestTypeId = 0x0102BC807B649B29ULL;
constexpr uint64_t kAccountLinkRequestTypeId = 0x01219F492BCFE897ULL;
constexpr uint64_t kAccountAuthUpdateTypeId = 0x016ED193A2DC0E7DULL;
constexpr uint64_t kAccountSignOutCompletedTypeId = 0x0145B6F567ED6277ULL;
constexpr uint64_t kAccountAuthResetTypeId = 0x025AFFB3AAFB4DEAULL;
constexpr uint64_t kAccountTokenRefreshRequestTypeId = 0x019AAEE0CCD05BC1ULL;
constexpr uint64_t kAccountLogoutRequestTypeId = 0x00922B4B5F7B400EULL;
constexpr uint64_t kAccountSignInCancelTypeId = 0x01C4E2A95D3B7F18ULL;
} // namespace auth

namespace personae {
constexpr uint64_t kPersonaeUpdateTypeId = 0x0233CB10F38022FCULL;
constexpr uint64_t kPersonaeErrorTypeId = 0x0089AD7AB067534FULL;
} // namespace personae

} // namespace vyx::domain::messages
