#include "online/grpc/HeaderBlockGuard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/thread/HandOff.h"
#include "base/thread/ThreadAnnotations.h"
#include "foundation/logging/Log.h"
#include "online/grpc/ConnectionGuard.h"

namespace vyx::services::ipc {

namespace {

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceLength = sizeof(kPreface) - 1;
constexpr size_t kFrameHeaderLength = 9;
constexpr uint8_t kFrameData = 0x0;
constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFrameResetStream = 0x3;
constexpr uint8_t kFramePushPromise = 0x5;
constexpr uint8_t kFrameContinuation = 0x9;
constexpr uint8_t kFlagEndStream = 0x1;
constexpr uint8_t kFlagEndHeaders = 0x4;

std::atomic<bool> gInstalled{false};

// The descriptor this thread last read from, and whether no decryption ran on the thread since.
// The library decrypts what it read from a connection on the thread that read it, right after: a
// TLS connection's decrypted read that follows a read of the thread tells the connection's
// descriptor. Not every one does (the bytes read with the handshake's last message are decrypted
// wherever the connection is set up), so each such read tells it again.
thread_local int tLastReceived = -1;
thread_local bool tReceivedFresh = false;

// A TLS connection's follower, and the socket whose caller its unfinished requests count for.
struct StreamState {
    HeaderBlockFollower follower;
    bool dropped = false;
    int fd = -1;
    ino_t inode = 0;
    size_t counted = 0; // unfinished request bytes last counted in the caller's share
};

void freeState(void*, void* state, CRYPTO_EX_DATA*, int, long, void*) {
    Vey::Thread::TakeOver(state);
    auto* stream = static_cast<StreamState*>(state);
    if (stream != nullptr && stream->fd >= 0) {
        (void)holdRequestBytes(stream->fd, stream->inode, 0, stream);
    }
    delete stream;
}

// The connection `state` reads is the socket `fd`: what it counted moves there (counted again on
// its next read).
void moveState(StreamState& state, int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return;
    }
    if (state.fd >= 0 && state.counted > 0) {
        (void)holdRequestBytes(state.fd, state.inode, 0, &state);
    }
    state.fd = fd;
    state.inode = info.st_ino;
    state.counted = 0;
}

int stateIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeState);
    return index;
}

using ReadFn = int (*)(SSL*, void*, int);
using RecvmsgFn = ssize_t (*)(int, msghdr*, int);

ReadFn realRead() {
    static const ReadFn read = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "SSL_read"));
    return read;
}

ssize_t systemRecvmsg(int fd, msghdr* message, int flags) {
    return syscall(SYS_recvmsg, fd, message, flags);
}

RecvmsgFn realRecvmsg() {
#if defined(VEY_HAVE_TSAN)
    // Past the thread checker's own recvmsg, as for the libraries that call this one without us:
    // it would record the descriptors they receive (the web engine passes them between its
    // processes) as made by our code, while their closing inside those libraries stays unseen, so
    // the reuse of such a number by our own files would look like a race.
    return &systemRecvmsg;
#else
    static const RecvmsgFn recv = [] {
        auto next = reinterpret_cast<RecvmsgFn>(dlsym(RTLD_NEXT, "recvmsg"));
        return next != nullptr ? next : &systemRecvmsg;
    }();
    return recv;
#endif
}

void warnDropped() {
    VYX_LOG_WARN("Header block over %zu bytes or %zu frames: connection dropped", kMaxHeaderBlockBytes,
                 kMaxHeaderBlockFrames);
}

// The accepted sockets whose reads are followed, by descriptor, with the socket's inode: a
// descriptor the library closed and the process used again for another socket is told apart.
class PlainStreams {
public:
    static PlainStreams& instance() {
        static PlainStreams* streams = new PlainStreams(); // never destroyed: reads may run at exit
        return *streams;
    }

    void follow(int fd) VEY_EXCLUDES(mMutex) {
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            return;
        }
        Vey::Thread::LockGuard lock(mMutex);
        mStreams[fd] = Stream{info.st_ino, HeaderBlockFollower(), false};
        mCount = mStreams.size();
    }

    ssize_t receive(int fd, msghdr* message, int flags) VEY_EXCLUDES(mMutex) {
        tLastReceived = fd;
        tReceivedFresh = true;
        const Standing standing =
            mCount.load(std::memory_order_relaxed) == 0 ? Standing::NotFollowed : standingOf(fd);
        if (standing == Standing::NotFollowed) {
            return passOn(fd, message, flags);
        }
        if (standing == Standing::Dropped) {
            errno = ECONNRESET;
            return -1;
        }
        const ssize_t got = passOn(fd, message, flags);
        if (got <= 0 || (flags & MSG_PEEK) != 0) {
            return got;
        }
        if (feed(fd, message, static_cast<size_t>(got))) {
            return got;
        }
        errno = ECONNRESET;
        return -1;
    }

private:
    // The caller's buffers are its library's to order (gRPC's, or X11's for its own sockets).
    static ssize_t passOn(int fd, msghdr* message, int flags) {
        const Vey::Thread::ForeignAccesses foreign;
        return realRecvmsg()(fd, message, flags);
    }

    struct Stream {
        ino_t inode = 0;
        HeaderBlockFollower follower;
        bool dropped = false;
        size_t counted = 0; // unfinished request bytes last counted in the caller's share
    };
    using Iterator = std::unordered_map<int, Stream>::iterator;
    enum class Standing { NotFollowed, Followed, Dropped };

    // Whether `fd` is a followed connection still open (a dropped one fails every read); throws
    // out what is stale.
    Standing standingOf(int fd) VEY_EXCLUDES(mMutex) {
        {
            Vey::Thread::LockGuard lock(mMutex);
            if (mStreams.find(fd) == mStreams.end()) {
                return Standing::NotFollowed;
            }
        }
        struct stat info {};
        const bool open = fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
        Vey::Thread::LockGuard lock(mMutex);
        const auto it = mStreams.find(fd);
        if (it == mStreams.end()) {
            return Standing::NotFollowed;
        }
        if (!open || info.st_ino != it->second.inode) {
            forget(it);
            return Standing::NotFollowed;
        }
        return it->second.dropped ? Standing::Dropped : Standing::Followed;
    }

    // False when the bytes just read take the connection past a bound, or its caller past its
    // share of request bytes.
    bool feed(int fd, const msghdr* message, size_t got) VEY_EXCLUDES(mMutex) {
        ino_t inode = 0;
        bool kept = true;
        size_t unfinished = 0;
        {
            Vey::Thread::LockGuard lock(mMutex);
            const auto it = mStreams.find(fd);
            if (it == mStreams.end()) {
                return true;
            }
            for (size_t i = 0; i < message->msg_iovlen && got > 0 && kept; ++i) {
                const size_t take = std::min(got, message->msg_iov[i].iov_len);
                kept =
                    it->second.follower.feed(static_cast<const uint8_t*>(message->msg_iov[i].iov_base), take);
                got -= take;
            }
            inode = it->second.inode;
            if (kept && !it->second.follower.following()) {
                forget(it);
                return true;
            }
            it->second.dropped = !kept;
            unfinished = it->second.follower.unfinishedBytes();
            if (kept && unfinished == it->second.counted) {
                return true;
            }
            it->second.counted = unfinished;
        }
        if (!kept) {
            warnDropped();
            (void)holdRequestBytes(fd, inode, 0);
            return false;
        }
        if (holdRequestBytes(fd, inode, unfinished)) {
            return true;
        }
        Vey::Thread::LockGuard lock(mMutex);
        if (const auto it = mStreams.find(fd); it != mStreams.end() && it->second.inode == inode) {
            it->second.dropped = true;
        }
        return false;
    }

    void forget(Iterator it) VEY_REQUIRES(mMutex) {
        mStreams.erase(it);
        mCount = mStreams.size();
    }

    Vey::Thread::StdMutex mMutex;
    std::unordered_map<int, Stream> mStreams VEY_GUARDED_BY(mMutex);
    std::atomic<size_t> mCount{0};
};

} // namespace

bool HeaderBlockFollower::feed(const uint8_t* bytes, size_t length) {
    size_t i = 0;
    while (i < length && followed) {
        if (prefaceSeen < kPrefaceLength) {
            if (bytes[i] != static_cast<uint8_t>(kPreface[prefaceSeen])) {
                followed = false;
                return true;
            }
            ++prefaceSeen;
            ++i;
            continue;
        }
        if (payloadLeft > 0) {
            const size_t take = std::min<size_t>(payloadLeft, length - i);
            payloadLeft -= static_cast<uint32_t>(take);
            i += take;
            if (frameType == kFrameData) {
                if (const auto request = requests.find(frameStream); request != requests.end()) {
                    request->second += take;
                    unfinished += take;
                }
            }
            if (payloadLeft == 0) {
                endFrame();
            }
            continue;
        }
        header[headerSeen++] = bytes[i++];
        if (headerSeen < kFrameHeaderLength) {
            continue;
        }
        headerSeen = 0;
        payloadLeft = (uint32_t{header[0]} << 16) | (uint32_t{header[1]} << 8) | uint32_t{header[2]};
        frameType = header[3];
        frameFlags = header[4];
        frameStream = ((uint32_t{header[5]} << 24) | (uint32_t{header[6]} << 16) |
                       (uint32_t{header[7]} << 8) | uint32_t{header[8]}) &
                      0x7FFFFFFFU;
        if (frameType == kFrameHeaders || frameType == kFramePushPromise) {
            blockBytes = payloadLeft;
            blockFrames = 1;
            inBlock = true;
        } else if (frameType == kFrameContinuation && inBlock) {
            blockBytes += payloadLeft;
            ++blockFrames;
        }
        if (inBlock && (blockBytes > kMaxHeaderBlockBytes || blockFrames > kMaxHeaderBlockFrames)) {
            return false;
        }
        if ((frameType == kFrameHeaders || frameType == kFramePushPromise ||
             frameType == kFrameContinuation) &&
            (frameFlags & kFlagEndHeaders) != 0) {
            inBlock = false;
            blockBytes = 0;
            blockFrames = 0;
        }
        if (frameType == kFrameHeaders && frameStream != 0 && requests.find(frameStream) == requests.end()) {
            // A new request (trailers of one already ended open nothing: it is not counted again).
            if (requests.size() >= kMaxUnfinishedRequests) {
                return false;
            }
            requests.emplace(frameStream, 0);
        }
        if (payloadLeft == 0) {
            endFrame();
        }
    }
    return true;
}

// The frame's payload is all in: a request the client ended or reset is complete, or gone.
void HeaderBlockFollower::endFrame() {
    const bool ends =
        ((frameType == kFrameData || frameType == kFrameHeaders) && (frameFlags & kFlagEndStream) != 0) ||
        frameType == kFrameResetStream;
    if (ends) {
        endStream(frameStream);
    }
}

void HeaderBlockFollower::endStream(uint32_t stream) {
    const auto request = requests.find(stream);
    if (request == requests.end()) {
        return;
    }
    unfinished -= request->second;
    requests.erase(request);
}

void installHeaderBlockGuard() {
    (void)stateIndex();
    (void)realRead();
    (void)realRecvmsg();
    gInstalled = true;
}

int guardedSslRead(ssl_st* ssl, void* buffer, int length) {
    const ReadFn read = realRead();
    if (read == nullptr) {
        return -1;
    }
    // Any decryption uses up the thread's last read, a client's too.
    const int received = tReceivedFresh ? tLastReceived : -1;
    tReceivedFresh = false;
    if (!gInstalled.load() || !SSL_is_server(ssl)) {
        return read(ssl, buffer, length);
    }
    auto* state = static_cast<StreamState*>(SSL_get_ex_data(ssl, stateIndex()));
    if (state == nullptr) {
        state = new StreamState();
        if (SSL_set_ex_data(ssl, stateIndex(), state) != 1) {
            delete state;
            return read(ssl, buffer, length);
        }
    }
    // gRPC reads a connection on one thread at a time, and orders the reads itself.
    Vey::Thread::TakeOver(state);
    if (!state->dropped) {
        // Before the read: the library's first call after a read of the socket decrypts only
        // what was left, often nothing.
        if (received >= 0 && received != state->fd) {
            moveState(*state, received);
        }
        const int got = read(ssl, buffer, length);
        if (got <= 0) {
            Vey::Thread::HandOver(state);
            return got;
        }
        if (state->follower.feed(static_cast<const uint8_t*>(buffer), static_cast<size_t>(got))) {
            const size_t unfinished = state->follower.unfinishedBytes();
            if (state->fd < 0 || unfinished == state->counted ||
                holdRequestBytes(state->fd, state->inode, unfinished, state)) {
                state->counted = unfinished;
                Vey::Thread::HandOver(state);
                return got;
            }
        } else {
            warnDropped();
            if (state->fd >= 0) {
                (void)holdRequestBytes(state->fd, state->inode, 0, state);
            }
        }
        state->dropped = true;
    }
    Vey::Thread::HandOver(state);
    ERR_raise(ERR_LIB_SSL, SSL_R_EXCESSIVE_MESSAGE_SIZE);
    return -1;
}

void followAcceptedSocket(int fd) {
    if (gInstalled.load()) {
        PlainStreams::instance().follow(fd);
    }
}

ssize_t guardedRecvmsg(int fd, msghdr* message, int flags) {
    return PlainStreams::instance().receive(fd, message, flags);
}

} // namespace vyx::services::ipc
