/*
 * Splits a peer text at its colons into scheme and host, then tells loopback peers by comparing
 * both parts as text.
 */
#include "online/grpc/PeerAddress.h"

namespace vyx::services::ipc {

namespace {

// Only the bracket escapes occur in the peer texts the library writes; anything else stays as it is.
std::string unescapeBrackets(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A percent sign with fewer than two characters after it is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string code = text.substr(i + 1, 2);
            if (code == "5B" || code == "5b") {
                out += '[';
                i += 2;
                continue;
            }
            if (code == "5D" || code == "5d") {
                out += ']';
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

} // namespace

PeerAddress PeerAddress::parse(const std::string& peer) {
    PeerAddress address;
    const size_t first = peer.find(':');
    if (first == std::string::npos) {
        // Both parts stay empty, so isLoopback is false.
        return address;
    }
    address.scheme = peer.substr(0, first);
    // An IPv6 host has colons of its own, so the port is cut at the last one:
    // "ipv6:%5B::1%5D:52724" gives first 4, last 14 and nine host characters between.
    const size_t last = peer.rfind(':');
    const std::string host =
        last == first ? peer.substr(first + 1) : peer.substr(first + 1, last - first - 1);
    address.host = unescapeBrackets(host);
    return address;
}

bool PeerAddress::isLoopback() const {
    // parse has already unescaped the brackets, so one IPv6 spelling is enough here.
    return (scheme == "ipv4" && host == "127.0.0.1") || (scheme == "ipv6" && host == "[::1]");
}

} // namespace vyx::services::ipc
