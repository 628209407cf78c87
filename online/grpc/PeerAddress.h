#pragma once

#include <string>

namespace vyx::services::ipc {

// A gRPC peer text split into its parts: "ipv4:127.0.0.1:53690" has the scheme "ipv4" and the host
// "127.0.0.1"; "ipv6:%5B::1%5D:52724" (the library percent-encodes the brackets) the host "[::1]".
struct PeerAddress {
    std::string scheme;
    std::string host;

    static PeerAddress parse(const std::string& peer);
    // 127.0.0.1 over IPv4 or [::1] over IPv6, compared exactly; an IPv4-mapped IPv6 host is not.
    bool isLoopback() const;
};

} // namespace vyx::services::ipc
