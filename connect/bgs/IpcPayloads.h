#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "connect/bgs/InstallMessages.h"

namespace vyx::services::ipc {

// The payloads of the background service that the bridge acts on, by the type URL they arrive under.
enum class PayloadKind : int32_t {
    Unknown = 0,
    DownloadProgressNotif,
    DownloadSizeNotif,
    InstallErrorOccurredNotif,
    InstallUpdatedNotif,
    InstallStatusInfoResp,
    InstallContentResp,
    // Recognised answers that call for nothing.
    InstallGameResp,
    LaunchGameResp,
    LaunchClientResp,
};

enum class DecodeResult : int32_t {
    Decoded = 0,
    Unrecognised = 1, // a type URL outside the table that applies (or empty): ignored
    Malformed = 2,    // the right type URL, but the bytes do not parse or exceed the bounds
};

// A decoded payload: its kind and, for those that carry data, the plain value.
struct DecodedPayload {
    PayloadKind kind = PayloadKind::Unknown;
    std::variant<std::monostate, domain::messages::download::DownloadProgressUpdate,
                 domain::messages::download::DownloadSize, domain::messages::content::InstallErrorOccurred,
                 domain::messages::content::InstallUpdated, domain::messages::content::InstallStatus>
        value;
};

// Entries a single notification may list; the service reports on the games of one machine.
constexpr size_t kMaxPayloadEntries = 10000;

// The standard type URL of a message type: the library's default prefix and the full name.
std::string typeUrlOf(const google::protobuf::Descriptor* descriptor);
template <typename Message>
std::string typeUrlOf() {
    return typeUrlOf(Message::descriptor());
}

// Packs a message the standard way.
void packPayload(const google::protobuf::Message& message, google::protobuf::Any& into);

// The four installation notifications of a subscription stream.
[[nodiscard]] DecodeResult decodeStreamPayload(const google::protobuf::Any& payload, DecodedPayload& out);
// The answers to the bridge's requests.
[[nodiscard]] DecodeResult decodeResponsePayload(const google::protobuf::Any& payload, DecodedPayload& out);

} // namespace vyx::services::ipc
