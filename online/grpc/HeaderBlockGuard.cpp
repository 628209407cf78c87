#include "online/grpc/HeaderBlockGuard.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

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
#include "online/grpc/WarningPeriod.h"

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
// A TLS handshake record, and the ClientHello message, as a client's first bytes start.
constexpr uint8_t kRecordHandshake = 0x16;
constexpr uint8_t kHandshakeClientHello = 0x01;
// Records the hello's start may be cut into, and the largest plain record, before a stream is
// not taken for a hello.
constexpr size_t kMaxHelloRecords = 16;
constexpr size_t kMaxRecordBytes = 16384;
// Readers that could not be tied are warned of at most this often.
constexpr auto kUntiedWarningPeriod = std::chrono::minutes(1);

std::atomic<bool> gInstalled{false};

// A TLS connection's follower, and the socket it was tied to, whose caller its unfinished
// requests count for.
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
        (void)holdRequestBytes(stream->fd, stream->inode, 0);
    }
    delete stream;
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

// Any peer may send header blocks that never end, over and over: their drops are warned of at most
// once a minute, with the number held back.
class DropWarning {
public:
    static DropWarning& instance() {
        static DropWarning* warning = new DropWarning(); // never destroyed: reads may run at exit
        return *warning;
    }

    void report() VEY_EXCLUDES(mMutex) {
        size_t heldBack = 0;
        {
            Vey::Thread::LockGuard lock(mMutex);
            if (!mPeriod.due(heldBack)) {
                return;
            }
        }
        VYX_LOG_WARN(
            "Header block over %zu bytes or %zu frames: connection dropped (and %zu more since the last "
            "report)",
            kMaxHeaderBlockBytes, kMaxHeaderBlockFrames, heldBack);
    }

private:
    Vey::Thread::StdMutex mMutex;
    WarningPeriod mPeriod VEY_GUARDED_BY(mMutex);
};

void warnDropped() {
    DropWarning::instance().report();
}

// The accepted sockets whose reads are followed, by descriptor, with the socket's inode: a
// descriptor the library closed and the process used again for another socket is told apart. A
// plain connection's bytes are followed here; a TLS connection's only until its hello gave the
// client random its reader is tied by.
class AcceptedStreams {
public:
    static AcceptedStreams& instance() {
        static AcceptedStreams* streams = new AcceptedStreams(); // never destroyed: reads may run at exit
        return *streams;
    }

    void follow(int fd) VEY_EXCLUDES(mMutex) {
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            return;
        }
        Stream stream;
        stream.inode = info.st_ino;
        Vey::Thread::LockGuard lock(mMutex);
        mStreams[fd] = std::move(stream);
        mCount = mStreams.size();
    }

    // The socket whose hello carried `random`, if exactly one open one did; it is followed no more.
    bool tie(const std::array<uint8_t, ClientHelloReader::kRandomBytes>& random, int& fd, ino_t& inode)
        VEY_EXCLUDES(mMutex) {
        Vey::Thread::LockGuard lock(mMutex);
        std::vector<int> sent;
        for (const auto& [number, stream] : mStreams) {
            if (stream.kind == Kind::Tls && stream.hello.verdict() == ClientHelloReader::Verdict::Found &&
                stream.hello.random() == random) {
                sent.push_back(number);
            }
        }
        int tied = -1;
        for (const int number : sent) {
            const auto it = mStreams.find(number);
            struct stat info {};
            // The number is checked by what it holds, as the connection guard does.
            const Vey::Thread::ForeignAccesses reusedNumber;
            if (fstat(number, &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_ino != it->second.inode) {
                forget(it); // closed, and not read since
            } else if (tied >= 0) {
                return false; // two open connections sent that hello: neither is told
            } else {
                tied = number;
            }
        }
        if (tied < 0) {
            return false;
        }
        const auto it = mStreams.find(tied);
        fd = tied;
        inode = it->second.inode;
        forget(it);
        return true;
    }

    ssize_t receive(int fd, msghdr* message, int flags) VEY_EXCLUDES(mMutex) {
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

    // What a stream turned out to be by its first byte.
    enum class Kind { Unread, Plain, Tls };
    struct Stream {
        ino_t inode = 0;
        Kind kind = Kind::Unread;
        HeaderBlockFollower follower;
        ClientHelloReader hello;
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
            Stream& stream = it->second;
            for (size_t i = 0; i < message->msg_iovlen && got > 0 && kept; ++i) {
                const size_t take = std::min(got, message->msg_iov[i].iov_len);
                const auto* bytes = static_cast<const uint8_t*>(message->msg_iov[i].iov_base);
                if (stream.kind == Kind::Unread && take > 0) {
                    stream.kind = bytes[0] == kRecordHandshake ? Kind::Tls : Kind::Plain;
                }
                if (stream.kind == Kind::Tls) {
                    (void)stream.hello.feed(bytes, take);
                } else {
                    kept = stream.follower.feed(bytes, take);
                }
                got -= take;
            }
            if (stream.kind == Kind::Tls) {
                // Its reader follows it from now on, once tied by the hello; a stream that is no
                // hello has no reader to tie and is not followed.
                if (stream.hello.verdict() == ClientHelloReader::Verdict::NotAHello) {
                    forget(it);
                }
                return true;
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

// Tells, at most once a minute with the number held back, of TLS readers that could not be tied.
void warnUntied() {
    static Vey::Thread::StdMutex mutex;
    static WarningPeriod period(kUntiedWarningPeriod);
    size_t heldBack = 0;
    bool due = false;
    {
        Vey::Thread::LockGuard lock(mutex);
        due = period.due(heldBack);
    }
    if (due) {
        VYX_LOG_WARN("Connection dropped: its TLS reader could not be tied to its socket (and %zu more "
                     "since the last report)",
                     heldBack);
    }
}

} // namespace

ClientHelloReader::Verdict ClientHelloReader::feed(const uint8_t* bytes, size_t length) {
    size_t i = 0;
    while (i < length && state == Verdict::Reading) {
        if (recordLeft == 0) {
            header[headerSeen++] = bytes[i++];
            if (headerSeen < sizeof(header)) {
                continue;
            }
            headerSeen = 0;
            recordLeft = (size_t{header[3]} << 8) | size_t{header[4]};
            if (header[0] != kRecordHandshake || header[1] != 0x03 || recordLeft > kMaxRecordBytes ||
                ++records > kMaxHelloRecords) {
                state = Verdict::NotAHello;
            }
            continue;
        }
        const size_t wanted = kHelloStart + kRandomBytes - helloSeen;
        const size_t take = std::min({recordLeft, length - i, wanted});
        for (size_t k = 0; k < take; ++k, ++helloSeen) {
            if (helloSeen < kHelloStart) {
                start[helloSeen] = bytes[i + k];
            } else {
                clientRandom[helloSeen - kHelloStart] = bytes[i + k];
            }
        }
        i += take;
        recordLeft -= take;
        if (helloSeen >= 1 && start[0] != kHandshakeClientHello) {
            state = Verdict::NotAHello;
        } else if (helloSeen == kHelloStart + kRandomBytes) {
            state = Verdict::Found;
        }
    }
    return state;
}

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
    if (!state->dropped && state->fd < 0) {
        // Tied once, before any request byte is decrypted: the handshake is done, and the hello it
        // began with was received on exactly one socket.
        std::array<uint8_t, ClientHelloReader::kRandomBytes> random{};
        if (SSL_get_client_random(ssl, random.data(), random.size()) != random.size() ||
            !AcceptedStreams::instance().tie(random, state->fd, state->inode)) {
            warnUntied();
            state->dropped = true;
        }
    }
    if (!state->dropped) {
        const int got = read(ssl, buffer, length);
        if (got <= 0) {
            Vey::Thread::HandOver(state);
            return got;
        }
        if (state->follower.feed(static_cast<const uint8_t*>(buffer), static_cast<size_t>(got))) {
            const size_t unfinished = state->follower.unfinishedBytes();
            if (unfinished == state->counted || holdRequestBytes(state->fd, state->inode, unfinished)) {
                state->counted = unfinished;
                Vey::Thread::HandOver(state);
                return got;
            }
        } else {
            warnDropped();
            (void)holdRequestBytes(state->fd, state->inode, 0);
        }
        state->dropped = true;
    }
    Vey::Thread::HandOver(state);
    ERR_raise(ERR_LIB_SSL, SSL_R_EXCESSIVE_MESSAGE_SIZE);
    return -1;
}

void followAcceptedSocket(int fd) {
    if (gInstalled.load()) {
        AcceptedStreams::instance().follow(fd);
    }
}

ssize_t guardedRecvmsg(int fd, msghdr* message, int flags) {
    return AcceptedStreams::instance().receive(fd, message, flags);
}

} // namespace vyx::services::ipc
