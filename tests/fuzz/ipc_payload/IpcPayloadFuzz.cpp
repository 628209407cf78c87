// Payloads of the background service as they arrive: stream messages and answers whose Any holds
// whatever the peer put there, and the notifications' bytes under their own type URLs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "connect/bgs/IpcPayloads.h"
#include "messages.pb.h"
#include "server.pb.h"

namespace {

namespace ipc = vyx::services::ipc;

const std::string& typeUrlFor(uint8_t selector) {
    static const std::string urls[] = {
        ipc::typeUrlOf<ipc::DownloadProgressNotif>(),
        ipc::typeUrlOf<ipc::DownloadSizeNotif>(),
        ipc::typeUrlOf<ipc::InstallErrorOccurredNotif>(),
        ipc::typeUrlOf<ipc::InstallUpdatedNotif>(),
        ipc::typeUrlOf<ipc::InstallStatusInfoResp>(),
        ipc::typeUrlOf<ipc::InstallContentResp>(),
        ipc::typeUrlOf<ipc::LaunchGameResp>(),
        std::string(),
    };
    return urls[selector % (sizeof(urls) / sizeof(urls[0]))];
}

void decodeBoth(const google::protobuf::Any& payload) {
    ipc::DecodedPayload decoded;
    (void)ipc::decodeStreamPayload(payload, decoded);
    (void)ipc::decodeResponsePayload(payload, decoded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The whole envelope from the wire.
    ipc::StreamMessage message;
    if (message.ParseFromString(bytes)) {
        decodeBoth(message.streamdata());
    }
    ipc::Response response;
    if (response.ParseFromString(bytes)) {
        decodeBoth(response.responsedata());
    }

    // The bytes as the value of a recognised type.
    google::protobuf::Any payload;
    payload.set_type_url(typeUrlFor(data[0]));
    payload.set_value(bytes);
    decodeBoth(payload);
    return 0;
}
