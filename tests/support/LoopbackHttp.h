#pragma once

// One plain HTTP/1.1 exchange with a server on loopback, on a connection of the caller's own (for
// a test that talks to a stand-in beside the program under test). Bounded to 30 s.

#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vyx::test {

// The whole reply (status line, headers and body); "" when nothing came back.
inline std::string loopbackHttpExchange(uint16_t port, const std::string& method, const std::string& path,
                                        const std::string& body = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string request = method + " " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            for (int rounds = 0; rounds < 300; ++rounds) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) {
                    continue;
                }
                const ssize_t n = ::read(fd, buffer, sizeof(buffer));
                if (n <= 0) {
                    break;
                }
                reply.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return reply;
}

// The body of a reply of loopbackHttpExchange(); "" when it has none.
inline std::string httpReplyBody(const std::string& reply) {
    const size_t split = reply.find("\r\n\r\n");
    return split == std::string::npos ? std::string() : reply.substr(split + 4);
}

} // namespace vyx::test
