#include "online/grpc/ConnectionGuard.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/thread/HandOff.h"
#include "base/thread/ThreadAnnotations.h"
#include "base/thread/ThreadStartHooks.h"
#include "foundation/logging/Log.h"
#include "online/grpc/CallerShares.h"
#include "online/grpc/DescriptorLimit.h"
#include "online/grpc/PeerAddress.h"
#include "online/grpc/PeerLookup.h"
#include "online/grpc/ServerSetup.h"
#include "online/grpc/WarningPeriod.h"

namespace vyx::services::ipc {

namespace {

// Sheds at most this many queued connections per failed accept.
constexpr int kMaxShedPerCall = 4096;
// Connections refused in a row before the guard lets the library go on with other work (see
// ListenerWake).
constexpr int kMaxRefusedPerAccept = 32;
// The descriptors in use are counted again at most this often for other users' connections.
constexpr auto kRecountPeriod = std::chrono::milliseconds(50);
// Refusals of connections are logged at most this often, each kind with the number held back.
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

// "host:port" of an address, as callerOf finds it again from the peer text.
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

// What the guard knows of one accepted connection: its user, as the kernel tells it for the socket
// at the other end, and the bytes of its unfinished requests.
struct Connection {
    ino_t inode = 0;     // of our socket, to tell a reused descriptor apart
    std::string peerEnd; // "host:port"; empty when the kernel did not tell it
    uint32_t user = kUnknownUser;
    size_t requestBytes = 0;
    bool closing = false; // shut down: no request on it can end, and none is counted any more
};

// Why connections are refused for all callers alike.
enum class Shortage : uint8_t { FewDescriptors, TooManyConnections, OutOfDescriptors };
constexpr size_t kShortageKinds = 3;

const char* shortageText(Shortage shortage) {
    switch (shortage) {
    case Shortage::FewDescriptors:
        return "too few descriptors left";
    case Shortage::TooManyConnections:
        return "too many connections";
    case Shortage::OutOfDescriptors:
        return "out of descriptors";
    }
    return "";
}

// The library waits for its listener in an edge-triggered epoll set: it hears of connections as
// they arrive, not of those still queued, and accepts until the queue is empty. When the guard
// stops refusing before that, so that the library's other work (the handshakes of the connections
// it took, its calls) runs in between, it has the listener's registration set again a moment later,
// on a thread of its own: the kernel then reports the queued connections as new, and the library
// comes back for them. The moment is at least as long as the refusals took, so that refusing takes
// at most half of a thread, and long enough for the library to wait for its listener again: set at
// once, another of the library's threads could take the report while the one refusing had not
// finished, and hand that one the next round at once, again and again, before its other work.
// A registration is only set again while the listener is open and not shut down (the library
// shuts down every descriptor before it closes it, see connectionClosing), so that a number the
// library closed and gave out again is never touched.
class ListenerWake {
public:
    // Has the listener woken after `refusing` took: false when it is in no epoll set (one that
    // polls it as it is needs no wake).
    bool request(int listener, std::chrono::steady_clock::duration refusing) VEY_EXCLUDES(mMutex);
    // `fd` is being shut down: it is woken no more.
    void closing(int fd) VEY_EXCLUDES(mMutex);

private:
    struct Registration {
        int epoll = -1;
        epoll_event event{};
    };
    struct Pending {
        int fd = -1;
        std::chrono::steady_clock::time_point due;
    };
    static std::vector<Registration> find(int listener, ino_t inode);
    void run() VEY_EXCLUDES(mMutex);

    static constexpr auto kMinPause = std::chrono::milliseconds(5);

    Vey::Thread::StdMutex mMutex;
    std::condition_variable mChanged;
    bool mRunning VEY_GUARDED_BY(mMutex) = false;
    // By the listener's inode: found once, in /proc/self/fdinfo.
    std::unordered_map<ino_t, std::vector<Registration>> mKnown VEY_GUARDED_BY(mMutex);
    std::unordered_map<ino_t, Pending> mPending VEY_GUARDED_BY(mMutex);
};

bool ListenerWake::request(int listener, std::chrono::steady_clock::duration refusing) {
    struct stat info {};
    if (fstat(listener, &info) != 0) {
        return false;
    }
    Vey::Thread::LockGuard lock(mMutex);
    auto known = mKnown.find(info.st_ino);
    if (known == mKnown.end()) {
        known = mKnown.emplace(info.st_ino, find(listener, info.st_ino)).first;
    }
    if (known->second.empty()) {
        mKnown.erase(known); // looked up again next time: the library may register it later
        return false;
    }
    const auto due =
        std::chrono::steady_clock::now() + std::max<std::chrono::steady_clock::duration>(kMinPause, refusing);
    mPending.emplace(info.st_ino, Pending{listener, due});
    if (!mRunning) {
        mRunning = true;
        // Never joined: the guard lives as long as the process.
        std::thread([this] {
            Vey::Thread::RunThreadStartHooks();
            run();
        }).detach();
    }
    mChanged.notify_one();
    return true;
}

void ListenerWake::closing(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return;
    }
    Vey::Thread::LockGuard lock(mMutex);
    mKnown.erase(info.st_ino);
    mPending.erase(info.st_ino);
}

void ListenerWake::run() {
    Vey::Thread::UniqueLock lock(mMutex);
    for (;;) {
        lock.wait(mChanged, [this]() VEY_NO_THREAD_SAFETY_ANALYSIS { return !mPending.empty(); });
        auto next = std::min_element(mPending.begin(), mPending.end(), [](const auto& a, const auto& b) {
            return a.second.due < b.second.due;
        });
        const auto due = next->second.due;
        if (std::chrono::steady_clock::now() < due) {
            (void)lock.waitUntil(mChanged, due);
            continue;
        }
        const ino_t inode = next->first;
        const int fd = next->second.fd;
        mPending.erase(next);
        const auto known = mKnown.find(inode);
        struct stat info {};
        // Still the listener, and not shut down (which would have taken it out of mKnown): the
        // library cannot close it while this holds the lock. The number is the library's, checked
        // by what it holds, as the guard checks its connections.
        const Vey::Thread::ForeignAccesses libraryNumber;
        if (known == mKnown.end() || fstat(fd, &info) != 0 || info.st_ino != inode) {
            continue;
        }
        for (Registration& registration : known->second) {
            // Past the thread checker, as the accepts are: the set and the listener are the
            // library's, and this only repeats its own registration.
            (void)syscall(SYS_epoll_ctl, registration.epoll, EPOLL_CTL_MOD, fd, &registration.event);
        }
    }
}

std::vector<ListenerWake::Registration> ListenerWake::find(int listener, ino_t inode) {
    std::vector<Registration> found;
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(descriptors)) {
        char target[64] = {};
        if (entry->d_name[0] == '.' ||
            readlinkat(dirfd(descriptors), entry->d_name, target, sizeof(target) - 1) <= 0 ||
            std::strcmp(target, "anon_inode:[eventpoll]") != 0) {
            continue;
        }
        const int epoll = std::atoi(entry->d_name);
        const std::string info = "/proc/self/fdinfo/" + std::string(entry->d_name);
        FILE* table = std::fopen(info.c_str(), "re");
        if (table == nullptr) {
            continue;
        }
        char line[256];
        while (std::fgets(line, sizeof(line), table) != nullptr) {
            int fd = -1;
            unsigned events = 0;
            unsigned long long data = 0;
            unsigned long long pos = 0;
            unsigned long targetInode = 0;
            const int fields = std::sscanf(line, "tfd: %d events: %x data: %llx pos:%llu ino:%lx", &fd,
                                           &events, &data, &pos, &targetInode);
            if (fields < 3 || fd != listener || (fields == 5 && targetInode != inode) ||
                (events & EPOLLEXCLUSIVE) != 0) {
                continue;
            }
            Registration registration;
            registration.epoll = epoll;
            registration.event.events = events;
            registration.event.data.u64 = data;
            found.push_back(registration);
        }
        std::fclose(table);
    }
    closedir(descriptors);
    return found;
}

class Guard {
public:
    static Guard& instance() {
        static Guard* guard = new Guard(); // never destroyed: accepts may run while the process exits
        return *guard;
    }

    void install(std::unique_ptr<IPeerLookup> lookup) VEY_EXCLUDES(mMutex);
    bool installed() const { return mInstalled.load(); }
    int accept(int fd, sockaddr* address, socklen_t* length, int flags) VEY_EXCLUDES(mMutex);
    size_t count() VEY_EXCLUDES(mMutex);
    uint32_t callerOf(const std::string& peerText) VEY_EXCLUDES(mMutex);
    bool holdRequestBytes(int fd, ino_t inode, size_t bytes) VEY_EXCLUDES(mMutex);
    void closing(int fd) VEY_EXCLUDES(mMutex);
    size_t heldRequestBytes(uint32_t uid) const { return mShares.heldByUser(Resource::RequestBytes, uid); }
    void pruneClosed() VEY_EXCLUDES(mMutex) {
        Vey::Thread::LockGuard lock(mMutex);
        prune();
    }

private:
    bool admit(int connection) VEY_EXCLUDES(mMutex);
    void prune() VEY_REQUIRES(mMutex);
    static bool stillOpen(int fd, const Connection& connection);
    void forget(int fd) VEY_REQUIRES(mMutex);
    // True when it stopped before the queue was empty.
    bool shed(int fd) VEY_EXCLUDES(mMutex);
    // Logged at most once a period for each shortage, with the refusals held back since.
    void refusing(Shortage why) VEY_REQUIRES(mMutex);
    ShareRefusal takeConnection(const Connection& connection) VEY_REQUIRES(mMutex);
    void logUserRefusal(uint32_t user) VEY_REQUIRES(mMutex);

    std::atomic<bool> mInstalled{false};
    // A refusal was warned of and no connection accepted since.
    bool mRefusing VEY_GUARDED_BY(mMutex) = false;
    Vey::Thread::StdMutex mMutex;
    int mSpare VEY_GUARDED_BY(mMutex) = -1;
    int mLimit VEY_GUARDED_BY(mMutex) = 1024;
    std::unique_ptr<IPeerLookup> mLookup;
    // Accepted connections by descriptor, with the socket's inode: a descriptor closed by the
    // library and used again for something else is told apart.
    std::unordered_map<int, Connection> mOpen VEY_GUARDED_BY(mMutex);
    // The descriptors of the connections with each other end: a call's peer text names its
    // connection only while one open connection has that end.
    std::unordered_map<std::string, std::vector<int>> mByPeerEnd VEY_GUARDED_BY(mMutex);
    // What the connections' callers hold: the connections, and their unfinished requests' bytes.
    CallerShares& mShares = CallerShares::process();
    WarningPeriod mUserRefusalWarning VEY_GUARDED_BY(mMutex){kRefusalLogPeriod};
    WarningPeriod mBytesRefusalWarning VEY_GUARDED_BY(mMutex){kRefusalLogPeriod};
    std::array<WarningPeriod, kShortageKinds> mShortageWarnings VEY_GUARDED_BY(mMutex){
        WarningPeriod(kRefusalLogPeriod), WarningPeriod(kRefusalLogPeriod), WarningPeriod(kRefusalLogPeriod)};
    ListenerWake mWake;
    // When the descriptors in use were last counted for the other users' part.
    std::chrono::steady_clock::time_point mCounted VEY_GUARDED_BY(mMutex);
};

void Guard::install(std::unique_ptr<IPeerLookup> lookup) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mInstalled.load()) {
        return;
    }
    raiseDescriptorLimit();
    mLimit = softDescriptorLimit();
    mShares.setRule(Resource::Connections, connectionRule(mLimit, descriptorsInUse()));
    mSpare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    mLookup = lookup != nullptr ? std::move(lookup) : createPeerLookup();
    mInstalled = true;
}

void Guard::refusing(Shortage why) {
    if (size_t heldBack = 0; mShortageWarnings[static_cast<size_t>(why)].due(heldBack)) {
        mRefusing = true;
        VYX_LOG_WARN("Connections refused: %s (and %zu more since the last report)", shortageText(why),
                     heldBack);
    }
}

bool Guard::stillOpen(int fd, const Connection& connection) {
    struct stat info {};
    // The number is checked by what it holds because gRPC may have closed it, and the number been
    // given out again, without the thread checker seeing the close: to the checker that reuse would
    // look like a race on the number itself.
    const Vey::Thread::ForeignAccesses reusedNumber;
    return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == connection.inode;
}

void Guard::forget(int fd) {
    const auto it = mOpen.find(fd);
    if (it == mOpen.end()) {
        return;
    }
    const auto end = mByPeerEnd.find(it->second.peerEnd);
    if (end != mByPeerEnd.end()) {
        std::erase(end->second, fd);
        if (end->second.empty()) {
            mByPeerEnd.erase(end);
        }
    }
    (void)mShares.give(Resource::RequestBytes, it->second.user, it->second.requestBytes);
    (void)mShares.give(Resource::Connections, it->second.user, 1);
    mOpen.erase(it);
}

bool Guard::holdRequestBytes(int fd, ino_t inode, size_t bytes) {
    Vey::Thread::LockGuard lock(mMutex);
    const auto it = mOpen.find(fd);
    if (it == mOpen.end() || it->second.inode != inode) {
        return true; // not a connection the guard counts
    }
    Connection& connection = it->second;
    if (connection.closing) {
        return true; // what it held was given back as it was shut down
    }
    const size_t had = connection.requestBytes;
    if (bytes <= had) {
        (void)mShares.give(Resource::RequestBytes, connection.user, had - bytes);
        connection.requestBytes = bytes;
        return true;
    }
    const size_t more = bytes - had;
    ShareRefusal refusal = mShares.take(Resource::RequestBytes, connection.user, more);
    if (refusal != ShareRefusal::None) {
        prune(); // connections the library closed give back what they held
        if (mOpen.find(fd) == mOpen.end()) {
            return true;
        }
        refusal = mShares.take(Resource::RequestBytes, connection.user, more);
    }
    if (refusal == ShareRefusal::None) {
        connection.requestBytes = bytes;
        return true;
    }
    // The connection is dropped: what it held goes back.
    (void)mShares.give(Resource::RequestBytes, connection.user, had);
    connection.requestBytes = 0;
    if (size_t heldBack = 0; mBytesRefusalWarning.due(heldBack)) {
        VYX_LOG_WARN("Connection dropped: unfinished requests of user %u over its share (and %zu more since "
                     "the last report)",
                     connection.user, heldBack);
    }
    return false;
}

void Guard::closing(int fd) {
    mWake.closing(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return;
    }
    Vey::Thread::LockGuard lock(mMutex);
    const auto it = mOpen.find(fd);
    if (it == mOpen.end() || it->second.inode != info.st_ino) {
        return;
    }
    (void)mShares.give(Resource::RequestBytes, it->second.user, it->second.requestBytes);
    it->second.requestBytes = 0;
    it->second.closing = true;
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

void Guard::logUserRefusal(uint32_t user) {
    if (size_t heldBack = 0; mUserRefusalWarning.due(heldBack)) {
        if (user == kUnknownUser) {
            VYX_LOG_WARN("Connections refused: too many from peers of unknown users (and %zu more since the "
                         "last report)",
                         heldBack);
        } else {
            VYX_LOG_WARN("Connections refused: too many from user %u (and %zu more since the last report)",
                         user, heldBack);
        }
    }
}

// Other users' connections take descriptors the program has free: a user within its own share is
// given one only while the descriptors left free stay at least as many as all other users hold
// (connectionRule, from the descriptors in use, counted again at most every kRecountPeriod: a
// flood of connections never makes the program list its descriptors for each). A user at its
// share is refused without counting them.
ShareRefusal Guard::takeConnection(const Connection& connection) {
    if (!mShares.reserved(connection.user) &&
        mShares.heldByUser(Resource::Connections, connection.user) < kMaxConnectionsPerOtherUser) {
        const auto now = std::chrono::steady_clock::now();
        if (now - mCounted >= kRecountPeriod) {
            mCounted = now;
            const size_t inUse = descriptorsInUse();
            // The program's own, the reserved side's: all but the other users' connections and the
            // one just accepted.
            const size_t others = mShares.heldByOtherUsers(Resource::Connections) + 1;
            mShares.setRule(Resource::Connections,
                            connectionRule(mLimit, inUse > others ? inUse - others : 0));
        }
    }
    return mShares.take(Resource::Connections, connection.user, 1);
}

bool Guard::admit(int connection) {
    struct stat info {};
    if (fstat(connection, &info) != 0) {
        return false;
    }
    Connection accepted;
    accepted.inode = info.st_ino;
    accepted.peerEnd = peerEndOf(connection);
    // A peer whose end or socket the kernel cannot tell stays an unknown user.
    if (const std::optional<PeerSocket> peer = mLookup->otherEnd(connection);
        peer && !accepted.peerEnd.empty()) {
        accepted.user = peer->uid;
    }
    Vey::Thread::LockGuard lock(mMutex);
    // The descriptor of a connection the library closed, in use again.
    forget(connection);
    if (connection >= mLimit - kReservedDescriptors) {
        refusing(Shortage::FewDescriptors);
        return false;
    }
    ShareRefusal refusal = takeConnection(accepted);
    if (refusal != ShareRefusal::None) {
        prune();
        refusal = takeConnection(accepted);
    }
    if (refusal == ShareRefusal::Total) {
        refusing(Shortage::TooManyConnections);
        return false;
    }
    if (refusal != ShareRefusal::None) {
        logUserRefusal(accepted.user);
        return false;
    }
    if (!accepted.peerEnd.empty()) {
        mByPeerEnd[accepted.peerEnd].push_back(connection);
    }
    mOpen[connection] = std::move(accepted);
    if (mRefusing) {
        mRefusing = false;
        VYX_LOG_INFO("Connections accepted again");
    }
    return true;
}

bool Guard::shed(int fd) {
    Vey::Thread::LockGuard lock(mMutex);
    if (mSpare >= 0) {
        close(mSpare);
        mSpare = -1;
    }
    bool emptied = false;
    for (int i = 0; i < kMaxShedPerCall && !emptied; ++i) {
        const int connection = static_cast<int>(syscall(SYS_accept4, fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection < 0) {
            emptied = true;
        } else {
            close(connection);
        }
    }
    mSpare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return !emptied;
}

// The library accepts for as long as connections are queued, and starts the handshakes of those it
// took only after. A stream of connections that are all refused would keep it from them: after a
// few refusals in a row the guard reports the queue empty, and has the listener report the rest
// again (ListenerWake). Where it cannot (a listener in no epoll set), it refuses on until the
// queue is empty.
int Guard::accept(int fd, sockaddr* address, socklen_t* length, int flags) {
    if (!installed() || (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) {
        return static_cast<int>(syscall(SYS_accept4, fd, address, length, flags));
    }
    bool wakes = true;
    std::chrono::steady_clock::time_point firstRefusal;
    for (int refused = 1;; ++refused) {
        const int connection = static_cast<int>(syscall(SYS_accept4, fd, address, length, flags));
        if (connection < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                {
                    Vey::Thread::LockGuard lock(mMutex);
                    refusing(Shortage::OutOfDescriptors);
                }
                if (shed(fd)) {
                    (void)mWake.request(fd, std::chrono::steady_clock::duration::zero());
                }
                // Reported as "nothing to accept": the caller keeps listening.
                errno = EAGAIN;
            }
            return -1;
        }
        if (refused == 1) {
            firstRefusal = std::chrono::steady_clock::now();
        }
        if (admit(connection)) {
            return connection;
        }
        close(connection);
        if (wakes && refused % kMaxRefusedPerAccept == 0) {
            wakes = mWake.request(fd, std::chrono::steady_clock::now() - firstRefusal);
            if (wakes) {
                break; // the library comes back for the rest
            }
        }
        if (refused >= kMaxShedPerCall) {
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

uint32_t Guard::callerOf(const std::string& peerText) {
    const std::string end = peerEndOf(peerText);
    Vey::Thread::LockGuard lock(mMutex);
    const auto found = mByPeerEnd.find(end);
    if (found == mByPeerEnd.end()) {
        return kUnknownUser; // not a connection the guard accepted
    }
    int named = -1;
    for (const int fd : found->second) {
        const auto it = mOpen.find(fd);
        if (it == mOpen.end() || !stillOpen(fd, it->second)) {
            continue;
        }
        if (named >= 0) {
            return kUnknownUser; // two open connections with that end: the text names neither
        }
        named = fd;
    }
    return named >= 0 ? mOpen.at(named).user : kUnknownUser;
}

} // namespace

void installConnectionGuard(std::unique_ptr<IPeerLookup> lookup) {
    Guard::instance().install(std::move(lookup));
}

size_t guardedConnections() {
    return Guard::instance().count();
}

uint32_t callerOf(const std::string& peer) {
    return Guard::instance().installed() ? Guard::instance().callerOf(peer) : kUnknownUser;
}

bool holdRequestBytes(int fd, ino_t inode, size_t bytes) {
    return !Guard::instance().installed() || Guard::instance().holdRequestBytes(fd, inode, bytes);
}

void connectionClosing(int fd) {
    if (Guard::instance().installed()) {
        Guard::instance().closing(fd);
    }
}

void pruneClosedConnections() {
    if (Guard::instance().installed()) {
        Guard::instance().pruneClosed();
    }
}

size_t heldRequestBytesOf(uint32_t uid) {
    return Guard::instance().heldRequestBytes(uid);
}

int guardedAccept(int fd, sockaddr* address, socklen_t* length, int flags) {
    return Guard::instance().accept(fd, address, length, flags);
}

} // namespace vyx::services::ipc
