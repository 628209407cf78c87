#include "online/grpc/ConnectionGuard.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/logging/Log.h"
#include "online/grpc/PeerAddress.h"
#include "online/grpc/PeerLookup.h"

namespace vyx::services::ipc {

namespace {

// Sheds at most this many queued connections per failed accept.
constexpr int kMaxShedPerCall = 4096;
// The user of peers that cannot be told.
constexpr uint32_t kUnknownUser = UINT32_MAX;
// Connections refused in a row before the guard lets the library go on with other work (see kick).
constexpr int kMaxRefusedPerAccept = 32;
// Kicks not yet accepted; a kick older than kKickLifetime was lost and is let go.
constexpr size_t kMaxKicks = 4;
constexpr auto kKickLifetime = std::chrono::seconds(5);
// Refusals of another user's connections are logged at most this often.
constexpr auto kRefusalLogPeriod = std::chrono::minutes(1);

// A host as the library writes it in peer texts, without brackets; IPv4 peers of dual-stack
// sockets as plain IPv4, as the library normalises them.
std::string plainHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string mapped = "::ffff:";
    if (host.rfind(mapped, 0) == 0 && host.find('.') != std::string::npos) {
        host = host.substr(mapped.size());
    }
    return host;
}

// "host:port" of an address, as partnerOf finds it again from the peer text.
std::string endText(const sockaddr_storage& peer) {
    char host[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof(host));
        port = ntohs(in.sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof(host));
        port = ntohs(in6.sin6_port);
    } else {
        return std::string();
    }
    return plainHost(host) + ":" + std::to_string(port);
}

std::string peerEndOf(int connection) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return std::string();
    }
    return endText(peer);
}

std::string peerEndOf(const std::string& peerText) {
    const size_t colon = peerText.rfind(':');
    if (colon == std::string::npos) {
        return std::string();
    }
    return plainHost(PeerAddress::parse(peerText).host) + peerText.substr(colon);
}

// What the guard knows of one accepted connection.
struct Connection {
    ino_t inode = 0;     // of our socket, to tell a reused descriptor apart
    std::string peerEnd; // "host:port"
    std::optional<PeerSocket> peer;
    bool ownUser = false;
    int32_t process = -1; // holding the other end: -1 not looked up yet, 0 none found
};

class Guard {
public:
    static Guard& instance() {
        static Guard* guard = new Guard(); // never destroyed: accepts may run while the process exits
        return *guard;
    }

    void install() VEY_EXCLUDES(mMutex);
    bool installed() const { return mInstalled.load(); }
    int accept(int fd, sockaddr* address, socklen_t* length, int flags) VEY_EXCLUDES(mMutex);
    size_t count() VEY_EXCLUDES(mMutex);
    std::string partnerOf(const std::string& peerText) VEY_EXCLUDES(mMutex);

private:
    // `overShare` tells a connection refused as over its user's share.
    bool admit(int connection, bool& overShare) VEY_EXCLUDES(mMutex);
    bool admitForUser(uint32_t user) VEY_REQUIRES(mMutex);
    void prune() VEY_REQUIRES(mMutex);
    void pruneOtherUsers() VEY_REQUIRES(mMutex);
    static bool stillOpen(int fd, const Connection& connection);
    void forget(int fd) VEY_REQUIRES(mMutex);
    void shed(int fd) VEY_EXCLUDES(mMutex);
    void refusing(const char* why);
    void kick(int listener) VEY_EXCLUDES(mMutex);
    static uint32_t userOf(const Connection& connection) {
        return connection.peer ? connection.peer->uid : kUnknownUser;
    }

    std::atomic<bool> mInstalled{false};
    std::atomic<bool> mRefusing{false};
    Vey::Thread::StdMutex mMutex;
    int mSpare VEY_GUARDED_BY(mMutex) = -1;
    int mLimit VEY_GUARDED_BY(mMutex) = 1024;
    uint32_t mOwnUser = 0;
    std::unique_ptr<IPeerLookup> mLookup;
    // Accepted connections by descriptor, with the socket's inode: a descriptor closed by the
    // library and used again for something else is told apart.
    std::unordered_map<int, Connection> mOpen VEY_GUARDED_BY(mMutex);
    // The descriptor of each connection by its other end.
    std::unordered_map<std::string, int> mByPeerEnd VEY_GUARDED_BY(mMutex);
    // Connections of users other than our own, and how many each user holds.
    std::unordered_set<int> mOtherUsersOpen VEY_GUARDED_BY(mMutex);
    std::unordered_map<uint32_t, size_t> mPerOtherUser VEY_GUARDED_BY(mMutex);
    std::chrono::steady_clock::time_point mLastUserRefusalLog VEY_GUARDED_BY(mMutex){};
    bool mUserRefusalLogged VEY_GUARDED_BY(mMutex) = false;
    struct Kick {
        int socket = -1;
        std::chrono::steady_clock::time_point made;
    };
    // Our own connections to a listener, by their end, until accepted.
    std::unordered_map<std::string, Kick> mKicks VEY_GUARDED_BY(mMutex);
};

void Guard::install() {
    Vey::Thread::LockGuard lock(mMutex);
    if (mInstalled.load()) {
        return;
    }
    // The soft limit stays as the program found it: children inherit it, and select()-based code
    // in them breaks above 1,024 descriptors.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        mLimit = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 30)
                     ? (1 << 30)
                     : static_cast<int>(limit.rlim_cur);
    }
    mSpare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    mOwnUser = geteuid();
    mLookup = createPeerLookup();
    mInstalled = true;
}

void Guard::refusing(const char* why) {
    if (!mRefusing.exchange(true)) {
        VYX_LOG_WARN("Connections refused: %s", why);
    }
}

bool Guard::stillOpen(int fd, const Connection& connection) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == connection.inode;
}

void Guard::forget(int fd) {
    const auto it = mOpen.find(fd);
    if (it == mOpen.end()) {
        return;
    }
    const auto end = mByPeerEnd.find(it->second.peerEnd);
    if (end != mByPeerEnd.end() && end->second == fd) {
        mByPeerEnd.erase(end);
    }
    if (mOtherUsersOpen.erase(fd) != 0) {
        const auto user = mPerOtherUser.find(userOf(it->second));
        if (user != mPerOtherUser.end() && --user->second == 0) {
            mPerOtherUser.erase(user);
        }
    }
    mOpen.erase(it);
}

void Guard::prune() {
    std::vector<int> closed;
    for (const auto& [fd, connection] : mOpen) {
        if (!stillOpen(fd, connection)) {
            closed.push_back(fd);
        }
    }
    for (const int fd : closed) {
        forget(fd);
    }
}

void Guard::pruneOtherUsers() {
    std::vector<int> closed;
    for (const int fd : mOtherUsersOpen) {
        const auto it = mOpen.find(fd);
        if (it == mOpen.end() || !stillOpen(fd, it->second)) {
            closed.push_back(fd);
        }
    }
    for (const int fd : closed) {
        forget(fd);
    }
}

bool Guard::admitForUser(uint32_t user) {
    const auto fits = [this, user]() VEY_REQUIRES(mMutex) {
        const auto it = mPerOtherUser.find(user);
        return (it == mPerOtherUser.end() || it->second < kMaxConnectionsPerOtherUser) &&
               mOtherUsersOpen.size() < kMaxServerConnections - kConnectionsKeptForOwnUser;
    };
    if (fits()) {
        return true;
    }
    pruneOtherUsers();
    if (fits()) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!mUserRefusalLogged || now - mLastUserRefusalLog >= kRefusalLogPeriod) {
        mUserRefusalLogged = true;
        mLastUserRefusalLog = now;
        if (user == kUnknownUser) {
            VYX_LOG_WARN("Connections refused: too many from peers of unknown users");
        } else {
            VYX_LOG_WARN("Connections refused: too many from user %u", user);
        }
    }
    return false;
}

bool Guard::admit(int connection, bool& overShare) {
    struct stat info {};
    if (fstat(connection, &info) != 0) {
        return false;
    }
    Connection accepted;
    accepted.inode = info.st_ino;
    accepted.peerEnd = peerEndOf(connection);
    accepted.peer = mLookup->otherEnd(connection);
    accepted.ownUser = accepted.peer && accepted.peer->uid == mOwnUser;
    Vey::Thread::LockGuard lock(mMutex);
    // The descriptor of a connection the library closed, in use again.
    forget(connection);
    if (const auto kicked = mKicks.find(accepted.peerEnd); kicked != mKicks.end()) {
        close(kicked->second.socket);
        mKicks.erase(kicked);
        return false;
    }
    if (connection >= mLimit - kReservedDescriptors) {
        refusing("too few descriptors left");
        return false;
    }
    if (mOpen.size() >= kMaxServerConnections) {
        prune();
        if (mOpen.size() >= kMaxServerConnections) {
            refusing("too many connections");
            return false;
        }
    }
    if (!accepted.ownUser) {
        const uint32_t user = userOf(accepted);
        if (!admitForUser(user)) {
            overShare = true;
            return false;
        }
        mOtherUsersOpen.insert(connection);
        ++mPerOtherUser[user];
    }
    if (!accepted.peerEnd.empty()) {
        mByPeerEnd[accepted.peerEnd] = connection;
    }
    mOpen[connection] = std::move(accepted);
    if (mRefusing.exchange(false)) {
        VYX_LOG_INFO("Connections accepted again");
    }
    return true;
}

void Guard::shed(int fd) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mSpare >= 0) {
        close(mSpare);
        mSpare = -1;
    }
    for (int i = 0; i < kMaxShedPerCall; ++i) {
        const int connection = static_cast<int>(syscall(SYS_accept4, fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection < 0) {
            break;
        }
        close(connection);
    }
    mSpare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The library accepts for as long as connections are queued, and starts the handshakes of those it
// took only after. Under a stream of connections that are refused, the guard reports the queue
// empty after a few refusals, and connects to the listener itself: the library comes back for the
// rest once the handshakes ran (the listener reports new connections only, not queued ones).
void Guard::kick(int listener) {
    {
        Vey::Thread::LockGuard lock(mMutex);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = mKicks.begin(); it != mKicks.end();) {
            if (now - it->second.made >= kKickLifetime) {
                close(it->second.socket);
                it = mKicks.erase(it);
            } else {
                ++it;
            }
        }
        if (mKicks.size() >= kMaxKicks) {
            return; // those pending come back anyway
        }
    }
    sockaddr_storage own{};
    socklen_t length = sizeof(own);
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        return;
    }
    if (own.ss_family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(own);
        if (in.sin_addr.s_addr == htonl(INADDR_ANY)) {
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
    } else if (own.ss_family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(own);
        if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr)) {
            in6.sin6_addr = in6addr_loopback;
        }
    } else {
        return;
    }
    const int s = socket(own.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return;
    }
    sockaddr_storage end{};
    socklen_t endLength = sizeof(end);
    if ((connect(s, reinterpret_cast<sockaddr*>(&own), length) != 0 && errno != EINPROGRESS) ||
        getsockname(s, reinterpret_cast<sockaddr*>(&end), &endLength) != 0) {
        close(s);
        return;
    }
    Vey::Thread::LockGuard lock(mMutex);
    mKicks[endText(end)] = Kick{s, std::chrono::steady_clock::now()};
}

int Guard::accept(int fd, sockaddr* address, socklen_t* length, int flags) {
    const bool guarded = installed() && (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    int refused = 0;
    for (int i = 0; i < kMaxShedPerCall; ++i) {
        const int connection = static_cast<int>(syscall(SYS_accept4, fd, address, length, flags));
        if (!guarded) {
            return connection;
        }
        if (connection < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                refusing("out of descriptors");
                shed(fd);
                // Reported as "nothing to accept": the caller keeps listening.
                errno = EAGAIN;
            }
            return -1;
        }
        bool overShare = false;
        if (admit(connection, overShare)) {
            return connection;
        }
        close(connection);
        // Only refusals of other users' connections are bounded: those are the ones that come back.
        if (overShare && ++refused >= kMaxRefusedPerAccept) {
            kick(fd);
            break;
        }
    }
    errno = EAGAIN;
    return -1;
}

size_t Guard::count() {
    Vey::Thread::LockGuard lock(mMutex);
    prune();
    return mOpen.size();
}

std::string Guard::partnerOf(const std::string& peerText) {
    const std::string end = peerEndOf(peerText);
    PeerSocket peer;
    int fd = -1;
    ino_t inode = 0;
    {
        Vey::Thread::LockGuard lock(mMutex);
        const auto found = mByPeerEnd.find(end);
        if (found == mByPeerEnd.end()) {
            return peerText;
        }
        const Connection& connection = mOpen.at(found->second);
        if (!connection.peer) {
            return peerText;
        }
        if (connection.process >= 0) {
            return connection.process > 0 ? "process " + std::to_string(connection.process)
                                          : "user " + std::to_string(connection.peer->uid);
        }
        peer = *connection.peer;
        fd = found->second;
        inode = connection.inode;
    }
    // Outside the lock: the search may read much of /proc.
    const int32_t process = mLookup->processHolding(peer);
    {
        Vey::Thread::LockGuard lock(mMutex);
        const auto it = mOpen.find(fd);
        if (it != mOpen.end() && it->second.inode == inode) {
            it->second.process = process;
        }
    }
    return process > 0 ? "process " + std::to_string(process) : "user " + std::to_string(peer.uid);
}

} // namespace

void installConnectionGuard() {
    Guard::instance().install();
}

size_t guardedConnections() {
    return Guard::instance().count();
}

std::string partnerOf(const std::string& peer) {
    if (!Guard::instance().installed()) {
        return peer;
    }
    return Guard::instance().partnerOf(peer);
}

int guardedAccept(int fd, sockaddr* address, socklen_t* length, int flags) {
    return Guard::instance().accept(fd, address, length, flags);
}

} // namespace vyx::services::ipc
