// Linux sockets for the socket layer: BSD sockets, poll, and an eventfd as the wake event.
#include "netsdk/socket/socketsys.h"

#include "netsdk/socket/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// Folds errno values into the layer's result codes. Conditions that merely mean "try again later",
// including a connect still under way and a call cut short by a signal, become SOCKSYS_WOULDBLOCK,
// so callers can tell them from real errors. Anything not listed, such as EPIPE or EBADF, becomes
// SOCKERR_OTHER.
int32_t MapErrno(int error) {
    switch (error) {
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EINPROGRESS:
    case EALREADY:
    case EINTR:
        return SOCKSYS_WOULDBLOCK;
    case EMSGSIZE:
        return SOCKSYS_MSGSIZE;
    case ENETUNREACH:
    case EHOSTUNREACH:
        return SOCKERR_UNREACH;
    case ENOTCONN:
        return SOCKERR_NOTCONN;
    case ECONNREFUSED:
        return SOCKERR_REFUSED;
    case EINVAL:
        return SOCKERR_INVALID;
    case ECONNRESET:
        return SOCKERR_RESET;
    default:
        return SOCKERR_OTHER;
    }
}

// Reads errno, so it must run straight after the failed call; another system call in between could
// overwrite the value.
int32_t Fail() {
    return MapErrno(errno);
}

// SDK address record to the system form; 0 when the family is unknown or the length short.
socklen_t ToSystem(const SockaddrT* address, int32_t length, sockaddr_storage* out) {
    memset(out, 0, sizeof(*out));
    if (address == nullptr) {
        return 0;
    }
    if (address->family == SOCKET_AF_INET && length >= SOCKET_ADDR_IN_LEN) {
        const SockaddrInT* in = reinterpret_cast<const SockaddrInT*>(address);
        sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(out);
        sin->sin_family = AF_INET;
        sin->sin_port = in->port;
        memcpy(&sin->sin_addr, in->addr, 4);
        return sizeof(sockaddr_in);
    }
    if (address->family == SOCKET_AF_INET6 && length >= SOCKET_ADDR_IN6_LEN) {
        const SockaddrIn6T* in6 = reinterpret_cast<const SockaddrIn6T*>(address);
        sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(out);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = in6->port;
        sin6->sin6_flowinfo = in6->flowInfo;
        memcpy(&sin6->sin6_addr, in6->addr, 16);
        sin6->sin6_scope_id = in6->scopeId;
        return sizeof(sockaddr_in6);
    }
    return 0;
}

// System form to the SDK record (the output holds 28 bytes); returns its length or 0.
int32_t FromSystem(const sockaddr_storage* in, SockaddrT* address) {
    if (in->ss_family == AF_INET) {
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(in);
        SockaddrInT* out = reinterpret_cast<SockaddrInT*>(address);
        memset(out, 0, sizeof(*out));
        out->family = SOCKET_AF_INET;
        out->port = sin->sin_port;
        memcpy(out->addr, &sin->sin_addr, 4);
        return SOCKET_ADDR_IN_LEN;
    }
    if (in->ss_family == AF_INET6) {
        const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(in);
        SockaddrIn6T* out = reinterpret_cast<SockaddrIn6T*>(address);
        memset(out, 0, sizeof(*out));
        out->family = SOCKET_AF_INET6;
        out->port = sin6->sin6_port;
        out->flowInfo = sin6->sin6_flowinfo;
        memcpy(out->addr, &sin6->sin6_addr, 16);
        out->scopeId = sin6->sin6_scope_id;
        return SOCKET_ADDR_IN6_LEN;
    }
    return 0;
}

// No system constant for an SDK family or type.
constexpr int kUnmapped = -1;
// What a failed system call returns.
constexpr int kSysCallFailed = -1;
// poll() time-out without limit.
constexpr int kWaitForever = -1;

// Handles are 64 bits wide in the interface but start as int descriptors here, so narrowing loses
// nothing. SOCKSYS_INVALID stays -1.
int Fd(int64_t handle) {
    return static_cast<int>(handle);
}

} // namespace

extern "C" {

// Linux needs no process-wide socket set-up, so this succeeds without doing anything, and
// SocketSysCleanup has nothing to undo.
int32_t SocketSysStartup(void) {
    return 0;
}

void SocketSysCleanup(void) {}

int64_t SocketSysOpen(int32_t family, int32_t type, int32_t protocol) {
    // An unknown family or type turns into kUnmapped and is refused below, before the system sees
    // it.
    int domain = family == SOCKET_AF_INET6 ? AF_INET6 : (family == SOCKET_AF_INET ? AF_INET : kUnmapped);
    int kind = type == SOCKET_TYPE_STREAM  ? SOCK_STREAM
               : type == SOCKET_TYPE_DGRAM ? SOCK_DGRAM
               : type == SOCKET_TYPE_RAW   ? SOCK_RAW
                                           : kUnmapped;
    if (domain == kUnmapped || kind == kUnmapped) {
        return SOCKSYS_INVALID;
    }
    // SOCK_CLOEXEC is set in the same call that creates the socket, so a program started by
    // another thread at that moment cannot inherit the descriptor. The socket starts out blocking
    // until SOCKSYS_OPT_NONBLOCK is set.
    int fd = socket(domain, kind | SOCK_CLOEXEC, protocol);
    return fd < 0 ? SOCKSYS_INVALID : fd;
}

void SocketSysClose(int64_t handle) {
    if (handle >= 0) {
        close(Fd(handle));
    }
}

int32_t SocketSysShutdown(int64_t handle, int32_t how) {
    // Any value other than 0 or 1 shuts down both directions.
    int mode = how == 0 ? SHUT_RD : (how == 1 ? SHUT_WR : SHUT_RDWR);
    return shutdown(Fd(handle), mode) == 0 ? 0 : Fail();
}

int32_t SocketSysSetOption(int64_t handle, int32_t option, int32_t value) {
    int fd = Fd(handle);
    int on = value;
    int result;
    switch (option) {
    case SOCKSYS_OPT_BROADCAST:
        result = setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        break;
    case SOCKSYS_OPT_REUSEADDR:
        result = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        break;
    case SOCKSYS_OPT_RCVBUF:
        result = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &on, sizeof(on));
        break;
    case SOCKSYS_OPT_SNDBUF:
        result = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &on, sizeof(on));
        break;
    case SOCKSYS_OPT_NODELAY:
        result = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        break;
    case SOCKSYS_OPT_V6ONLY:
        result = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        break;
    case SOCKSYS_OPT_HDRINCL:
        result = setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on));
        break;
    case SOCKSYS_OPT_LINGER: {
        // Lingering is switched on whatever the value. With 0 seconds, closing a TCP socket drops
        // unsent data and resets the connection instead of ending it in order.
        struct linger linger = {1, value};
        result = setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
        break;
    }
    case SOCKSYS_OPT_NONBLOCK: {
        // The current flags are read first so that only O_NONBLOCK changes. If that read fails,
        // the second fcntl is skipped and its errno is the one Fail reports.
        int flags = fcntl(fd, F_GETFL, 0);
        result = flags < 0 ? kSysCallFailed
                           : fcntl(fd, F_SETFL, value ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
        break;
    }
    default:
        return SOCKERR_OTHER;
    }
    return result == 0 ? 0 : Fail();
}

int32_t SocketSysKeepAlive(int64_t handle, int32_t on, int32_t timeMs, int32_t intervalMs) {
    int fd = Fd(handle);
    int enable = on ? 1 : 0;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &enable, sizeof(enable)) != 0) {
        return Fail();
    }
    if (on) {
        // The system takes whole seconds, so milliseconds are cut down, with a minimum of 1
        // because zero is rejected: 7500 becomes 7, and 400 becomes 1. The interval below is
        // handled the same way.
        int idle = timeMs / 1000 > 0 ? timeMs / 1000 : 1;
        int interval = intervalMs / 1000 > 0 ? intervalMs / 1000 : 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
            return Fail();
        }
    }
    return 0;
}

int32_t SocketSysBind(int64_t handle, const SockaddrT* address, int32_t length) {
    sockaddr_storage storage;
    socklen_t size = ToSystem(address, length, &storage);
    // Zero from ToSystem covers a null address, an unknown family and a length too short for its
    // family; all three are reported as invalid without a system call.
    if (size == 0) {
        return SOCKERR_INVALID;
    }
    return bind(Fd(handle), reinterpret_cast<sockaddr*>(&storage), size) == 0 ? 0 : Fail();
}

int32_t SocketSysConnect(int64_t handle, const SockaddrT* address, int32_t length) {
    sockaddr_storage storage;
    socklen_t size = ToSystem(address, length, &storage);
    if (size == 0) {
        return SOCKERR_INVALID;
    }
    // On a non-blocking socket the attempt normally goes on in the background and the result is
    // SOCKSYS_WOULDBLOCK. SocketSysProbe then shows the outcome, as writable or failed.
    return connect(Fd(handle), reinterpret_cast<sockaddr*>(&storage), size) == 0 ? 0 : Fail();
}

int32_t SocketSysSend(int64_t handle, const void* data, int32_t length) {
    // MSG_NOSIGNAL makes a send to a closed connection return an error; without it SIGPIPE would
    // end the process by default. The count may be smaller than length on a stream, and the caller
    // must send the rest.
    ssize_t sent = send(Fd(handle), data, (size_t)length, MSG_NOSIGNAL);
    return sent >= 0 ? (int32_t)sent : Fail();
}

int32_t SocketSysSendTo(int64_t handle, const void* data, int32_t length, const SockaddrT* address,
                        int32_t addrLength) {
    sockaddr_storage storage;
    // A destination is required even on a connected socket: a null address ends in
    // SOCKERR_INVALID, not in a send to the connected peer.
    socklen_t size = ToSystem(address, addrLength, &storage);
    if (size == 0) {
        return SOCKERR_INVALID;
    }
    ssize_t sent =
        sendto(Fd(handle), data, (size_t)length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&storage), size);
    return sent >= 0 ? (int32_t)sent : Fail();
}

int32_t SocketSysRecv(int64_t handle, void* buffer, int32_t length) {
    // For a stream, 0 means the peer has finished sending; having no data yet on a non-blocking
    // socket gives SOCKSYS_WOULDBLOCK instead.
    ssize_t got = recv(Fd(handle), buffer, (size_t)length, 0);
    return got >= 0 ? (int32_t)got : Fail();
}

int32_t SocketSysRecvFrom(int64_t handle, void* buffer, int32_t length, SockaddrT* address,
                          int32_t* addrLength) {
    sockaddr_storage storage;
    socklen_t size = sizeof(storage);
    // The system may supply no source address, as for a connected stream. The cleared family then
    // matches neither known one, so the reported address length is 0 rather than one derived from
    // leftover stack bytes.
    memset(&storage, 0, sizeof(storage));
    ssize_t got =
        recvfrom(Fd(handle), buffer, (size_t)length, 0, reinterpret_cast<sockaddr*>(&storage), &size);
    if (got < 0) {
        return Fail();
    }
    if (address != nullptr) {
        int32_t used = FromSystem(&storage, address);
        // The length is written only when an address was asked for as well.
        if (addrLength != nullptr) {
            *addrLength = used;
        }
    }
    // a datagram cut to the buffer arrives as a full buffer
    return (int32_t)got;
}

int32_t SocketSysGetSockName(int64_t handle, SockaddrT* address, int32_t* length) {
    sockaddr_storage storage;
    socklen_t size = sizeof(storage);
    if (getsockname(Fd(handle), reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
        return Fail();
    }
    *length = FromSystem(&storage, address);
    return 0;
}

int32_t SocketSysGetPeerName(int64_t handle, SockaddrT* address, int32_t* length) {
    sockaddr_storage storage;
    socklen_t size = sizeof(storage);
    if (getpeername(Fd(handle), reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
        return Fail();
    }
    *length = FromSystem(&storage, address);
    return 0;
}

int32_t SocketSysPendingError(int64_t handle) {
    int error = 0;
    socklen_t size = sizeof(error);
    // Reading SO_ERROR also clears it, so the same error is reported once; a second call returns 0
    // unless a new error has occurred.
    if (getsockopt(Fd(handle), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return Fail();
    }
    return error == 0 ? 0 : MapErrno(error);
}

int32_t SocketSysPendingBytes(int64_t handle) {
    int pending = 0;
    // For a datagram socket Linux gives the size of the next datagram, not the total of all those
    // waiting.
    return ioctl(Fd(handle), FIONREAD, &pending) == 0 ? pending : SOCKSYS_FAILED;
}

int32_t SocketSysProbe(int64_t handle, int32_t* readable, int32_t* writable, int32_t* failed) {
    pollfd entry = {Fd(handle), POLLIN | POLLOUT, 0};
    *readable = *writable = *failed = 0;
    // A time-out of 0 returns at once. POLLERR, POLLHUP and POLLNVAL are reported without being
    // requested, so a closed descriptor shows up as failed rather than as an error of poll itself.
    int result = poll(&entry, 1, 0);
    if (result < 0) {
        return Fail();
    }
    *readable = (entry.revents & POLLIN) != 0;
    *writable = (entry.revents & POLLOUT) != 0;
    *failed = (entry.revents & (POLLERR | POLLNVAL)) != 0;
    // a connection attempt that failed reports a pending error
    if (!*failed && (entry.revents & POLLHUP) != 0 && SocketSysPendingError(handle) != 0) {
        *failed = 1;
    }
    return 0;
}

int32_t SocketSysWaitReadable(const int64_t* handles, int32_t count, int32_t timeoutMs, int32_t* ready) {
    std::vector<pollfd> entries((size_t)count);
    for (int32_t i = 0; i < count; ++i) {
        // The index in entries matches the one in handles, which lets the results be copied back
        // by position. poll skips a negative descriptor, so an invalid handle is never marked
        // ready.
        entries[(size_t)i] = {Fd(handles[i]), POLLIN, 0};
    }
    int result = poll(entries.data(), (nfds_t)count, timeoutMs);
    if (result < 0) {
        // A signal ends the wait early and is reported as nothing ready, the same as a time-out.
        return errno == EINTR ? 0 : Fail();
    }
    for (int32_t i = 0; i < count; ++i) {
        // Errors and hang-ups count as ready so that the caller goes on to read and learns of them
        // there, instead of waiting on a dead socket.
        ready[i] = (entries[(size_t)i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    }
    return result;
}

int64_t SocketSysEventCreate(void) {
    // An eventfd is a counter that stays readable while above zero, which gives the manual-reset
    // behaviour. EFD_NONBLOCK matters for SocketSysEventReset: reading an event that is not set
    // would otherwise block.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? SOCKSYS_INVALID : fd;
}

void SocketSysEventDestroy(int64_t event) {
    if (event >= 0) {
        close(Fd(event));
    }
}

void SocketSysEventSet(int64_t event) {
    uint64_t one = 1;
    // Each set adds 1 to the counter. The write can be refused for a full counter, but the event
    // is then already set, so the result is ignored.
    ssize_t written = write(Fd(event), &one, sizeof(one));
    (void)written;
}

void SocketSysEventReset(int64_t event) {
    uint64_t value;
    // One read returns the whole counter and zeroes it, so three sets need only one reset. If the
    // event was not set, the read fails at once and nothing changes.
    ssize_t got = read(Fd(event), &value, sizeof(value));
    (void)got;
}

int32_t SocketSysEventWait(int64_t event, const int64_t* handles, int32_t count) {
    // the layer waits on at most 63 sockets plus the event
    pollfd entries[64];
    if (count > 63) {
        count = 63;
    }
    // The event takes entry 0 and handle i takes entry i + 1, so 63 handles fill the array
    // exactly.
    entries[0] = {Fd(event), POLLIN, 0};
    for (int32_t i = 0; i < count; ++i) {
        entries[i + 1] = {Fd(handles[i]), POLLIN, 0};
    }
    int result;
    do {
        // The wait has no limit, so an interruption by a signal simply starts it again.
        result = poll(entries, (nfds_t)count + 1, kWaitForever);
    } while (result < 0 && errno == EINTR);
    // Returns 0 when only a socket woke the wait. The event is not read here, so it stays set
    // until SocketSysEventReset.
    return result > 0 && (entries[0].revents & POLLIN) != 0;
}

int32_t SocketSysResolve(const char* name, SockaddrStorageT* results, int32_t max) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type and protocol keeps the resolver from listing the same address once
    // for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
    addrinfo* list = nullptr;
    // The lookup blocks the calling thread until the resolver answers. No service is given, so the
    // resulting records carry port 0.
    if (name == nullptr || getaddrinfo(name, nullptr, &hints, &list) != 0) {
        return SOCKSYS_FAILED;
    }
    int32_t count = 0;
    for (addrinfo* item = list; item != nullptr && count < max; item = item->ai_next) {
        // An address larger than the storage is skipped, since the copy below would run past its
        // end.
        if (item->ai_addr == nullptr || item->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        sockaddr_storage storage;
        memset(&storage, 0, sizeof(storage));
        memcpy(&storage, item->ai_addr, item->ai_addrlen);
        // The count advances only for IPv4 and IPv6, so an entry of another family leaves no gap:
        // the next address takes the same slot.
        if (FromSystem(&storage, &results[count].any) > 0) {
            ++count;
        }
    }
    freeaddrinfo(list);
    // A list without a usable address counts as a failed lookup, so success always means at least
    // one result.
    return count > 0 ? count : SOCKSYS_FAILED;
}

int32_t SocketSysHostName(char* buffer, int32_t size) {
    if (size <= 0 || gethostname(buffer, (size_t)size) != 0) {
        return SOCKSYS_FAILED;
    }
    // A name that fills the buffer may arrive without its terminating zero, so the last byte is
    // set in any case. The size check above keeps this index from being negative.
    buffer[size - 1] = '\0';
    return 0;
}
}
