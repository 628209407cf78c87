// Fuzz target for the SDK's address texts: the input as NUL-terminated IPv4 and IPv6 text; what
// reads is written back and must read to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netsdk/socket/sockaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)SocketInTextGetAddr(text.c_str());
    SockaddrStorageT v4{};
    SockaddrInit(&v4.any, SOCKET_AF_INET);
    char buffer[64];
    if (SockaddrInSetAddrText(&v4.any, text.c_str()) == 0) {
        (void)SockaddrInGetAddrText(&v4.any, buffer, sizeof(buffer));
        (void)SocketInAddrGetText(SockaddrInGetAddr(&v4.any), buffer);
    }
    SockaddrStorageT v6{};
    SockaddrInit(&v6.any, SOCKET_AF_INET6);
    if (SockaddrInSetAddrText(&v6.any, text.c_str()) == 0) {
        char tiny[6];
        (void)SocketIp6ToText(&v6, tiny, sizeof(tiny));
        if (SocketIp6ToText(&v6, buffer, sizeof(buffer)) != nullptr) {
            SockaddrStorageT again{};
            SockaddrInit(&again.any, SOCKET_AF_INET6);
            if (SocketIp6FromText(&again, buffer) != 0 ||
                std::memcmp(again.in6.addr, v6.in6.addr, sizeof(v6.in6.addr)) != 0) {
                std::abort();
            }
        }
    }
    return 0;
}
