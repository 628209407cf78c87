/*
 * Gives servers their common gRPC limits, chooses between plain text and mutual TLS, and returns
 * freed heap to the system. The settings have to be applied before the builder starts its server.
 */
#include "online/grpc/ServerSetup.h"

#include <algorithm>

#include <malloc.h>

#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace vyx::services::ipc {

void applyServerSettings(grpc::ServerBuilder& builder, size_t maxCallsPerConnection) {
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kHandshakeTimeoutMs);
    builder.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
    builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxMetadataBytes);
    // Clamped to between 1 and kMaxHeldStreamsPerConnection: 0 becomes 1, 4 stays 4 and 100
    // becomes 16. The cast to int below can therefore not overflow.
    const size_t streams = std::max<size_t>(1, std::min(maxCallsPerConnection, kMaxHeldStreamsPerConnection));
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(streams));
    // Flow-control windows stay at their start size instead of growing with the measured bandwidth.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
    grpc::ResourceQuota quota("vyx-server");
    quota.Resize(kServerMemoryQuotaBytes);
    // The builder takes its own reference, so the local quota may go out of scope here.
    builder.SetResourceQuota(quota);
}

std::shared_ptr<grpc::ServerCredentials> makeServerCredentials(const std::string& rootCertificates,
                                                               const std::vector<KeyCertPair>& keyCertPairs) {
    // Plain text needs both to be empty: a root without a key pair still takes the TLS path.
    if (rootCertificates.empty() && keyCertPairs.empty()) {
        return grpc::InsecureServerCredentials();
    }
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = rootCertificates;
    for (const KeyCertPair& pair : keyCertPairs) {
        options.pem_key_cert_pairs.push_back({pair.privateKey, pair.certificateChain});
    }
    return grpc::SslServerCredentials(options);
}

void releaseFreedMemory() {
    // An argument of 0 asks for no spare room to be kept at the top of the heap.
    malloc_trim(0);
}

} // namespace vyx::services::ipc
