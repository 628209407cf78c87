// Takes the place of accept4, recvmsg, shutdown and SSL_read for the whole process (the gRPC
// library, a shared library, calls them to accept, read and close its connections: it shuts every
// connection down before it closes it). Linked only into the server programs and the tests of
// their guards; each call only passes through until the guards are installed
// (installConnectionGuard, installHeaderBlockGuard).
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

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

extern "C" int shutdown(int fd, int how) {
    if (how == SHUT_RD || how == SHUT_RDWR) {
        vyx::services::ipc::connectionClosing(fd);
    }
    return static_cast<int>(syscall(SYS_shutdown, fd, how));
}

extern "C" int SSL_read(ssl_st* ssl, void* buffer, int length) {
    return vyx::services::ipc::guardedSslRead(ssl, buffer, length);
}
