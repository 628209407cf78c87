// Takes the place of accept4, recvmsg and SSL_read for the whole process (the gRPC library, a
// shared library, calls them to accept and read its connections). Linked only into the server
// programs and the tests of their guards; each call only passes through until the guards are
// installed (installConnectionGuard, installHeaderBlockGuard).
#include <sys/socket.h>

#include "online/grpc/ConnectionGuard.h"
#include "online/grpc/HeaderBlockGuard.h"

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    const int connection = vyx::services::ipc::guardedAccept(fd, address, length, flags);
    if (connection >= 0) {
        vyx::services::ipc::followAcceptedSocket(connection);
    }
    return connection;
}

extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
    return vyx::services::ipc::guardedRecvmsg(fd, message, flags);
}

extern "C" int SSL_read(ssl_st* ssl, void* buffer, int length) {
    return vyx::services::ipc::guardedSslRead(ssl, buffer, length);
}
