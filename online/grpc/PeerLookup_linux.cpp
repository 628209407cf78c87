#include "online/grpc/PeerLookup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/thread/ThreadAnnotations.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace vyx::services::ipc {

namespace {

// Processes a full search looks at, and descriptors it reads per process: bounded whatever runs.
constexpr int kMaxProcessesSearched = 1 << 16;
constexpr int kMaxDescriptorsPerProcess = 1 << 16;
// Processes found recently are looked at first: a partner opens its connections one after another.
constexpr size_t kRecentProcesses = 8;
// Processes held by their pidfd at most; those that ended go first.
constexpr size_t kMaxKnownProcesses = 1024;
// Directory entries read between two looks at the clock.
constexpr int kEntriesPerClockCheck = 64;

// Both ends of a connection as the kernel's tables key it: family, addresses and ports (network order).
struct Ends {
    int family = AF_UNSPEC;
    std::array<uint32_t, 4> peerAddress{};
    std::array<uint32_t, 4> ownAddress{};
    uint16_t peerPort = 0;
    uint16_t ownPort = 0;
};

bool copyAddress(const sockaddr_storage& from, int family, std::array<uint32_t, 4>& address, uint16_t& port) {
    if (from.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        address[0] = in.sin_addr.s_addr;
        port = in.sin_port;
        return family == AF_INET;
    }
    if (from.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        port = in6.sin6_port;
        if (family == AF_INET) {
            // An IPv4 peer on a dual-stack socket: its own socket is keyed by the IPv4 addresses.
            std::memcpy(&address[0], &in6.sin6_addr.s6_addr[12], 4);
        } else {
            std::memcpy(address.data(), in6.sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

int familyOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6 &&
        IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)) {
        return AF_INET;
    }
    return address.ss_family;
}

std::optional<Ends> endsOf(int connection) {
    sockaddr_storage own{};
    sockaddr_storage peer{};
    socklen_t ownLength = sizeof(own);
    socklen_t peerLength = sizeof(peer);
    if (getsockname(connection, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return std::nullopt;
    }
    Ends ends;
    ends.family = familyOf(peer);
    if (ends.family != familyOf(own) || !copyAddress(peer, ends.family, ends.peerAddress, ends.peerPort) ||
        !copyAddress(own, ends.family, ends.ownAddress, ends.ownPort)) {
        return std::nullopt;
    }
    return ends;
}

enum class DiagResult { Found, Missing, Unavailable };

// Asks the kernel's socket diagnostics for the one socket whose local end is the peer's address.
DiagResult askSocketDiagnostics(const Ends& ends, PeerSocket& found) {
    const int link = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link < 0) {
        return DiagResult::Unavailable;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(ends.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = ends.peerPort;
    message.request.id.idiag_dport = ends.ownPort;
    std::memcpy(message.request.id.idiag_src, ends.peerAddress.data(), sizeof(message.request.id.idiag_src));
    std::memcpy(message.request.id.idiag_dst, ends.ownAddress.data(), sizeof(message.request.id.idiag_dst));
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    timeval patience{1, 0};
    setsockopt(link, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    DiagResult result = DiagResult::Unavailable;
    if (sendto(link, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(message))) {
        alignas(nlmsghdr) char reply[8192];
        const ssize_t length = recv(link, reply, sizeof(reply), 0);
        if (length > 0) {
            // Signed on purpose: NLMSG_NEXT may take it below zero, which NLMSG_OK then refuses; the
            // macro compares it with the header's unsigned length.
            int remaining = static_cast<int>(length);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
            for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
#pragma GCC diagnostic pop
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                    const bool complete = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr));
                    result =
                        complete && error->error == -ENOENT ? DiagResult::Missing : DiagResult::Unavailable;
                    break;
                }
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    continue;
                }
                const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                if (socketInfo->id.idiag_sport != ends.peerPort ||
                    socketInfo->id.idiag_dport != ends.ownPort) {
                    continue;
                }
                found.uid = socketInfo->idiag_uid;
                found.inode = socketInfo->idiag_inode;
                result = DiagResult::Found;
                break;
            }
        }
    }
    close(link);
    return result;
}

std::string tableAddress(const Ends& ends, const std::array<uint32_t, 4>& address, uint16_t port,
                         bool mapped) {
    char text[64];
    if (ends.family == AF_INET && !mapped) {
        std::snprintf(text, sizeof(text), "%08X:%04X", address[0], ntohs(port));
    } else if (ends.family == AF_INET) {
        // An IPv4 peer with a dual-stack socket of its own: listed as ::ffff:a.b.c.d.
        std::snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", 0u, 0u, htonl(0xffffu), address[0],
                      ntohs(port));
    } else {
        std::snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", address[0], address[1], address[2],
                      address[3], ntohs(port));
    }
    return text;
}

// The same answer from /proc/net/tcp{,6}, for kernels without the diagnostics module.
bool searchTcpTable(const char* path, const Ends& ends, bool mapped, PeerSocket& found) {
    FILE* table = std::fopen(path, "re");
    if (table == nullptr) {
        return false;
    }
    const std::string local = tableAddress(ends, ends.peerAddress, ends.peerPort, mapped);
    const std::string remote = tableAddress(ends, ends.ownAddress, ends.ownPort, mapped);
    char line[512];
    bool match = false;
    while (!match && std::fgets(line, sizeof(line), table) != nullptr) {
        char localText[64];
        char remoteText[64];
        unsigned long uid = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu %*s %llu", localText, remoteText, &uid,
                        &inode) == 4 &&
            local == localText && remote == remoteText) {
            found.uid = static_cast<uint32_t>(uid);
            found.inode = inode;
            match = true;
        }
    }
    std::fclose(table);
    return match;
}

enum class Search { Holds, DoesNotHold, OutOfTime };

// Opened through open() so that the thread checker sees the descriptor made here: its number is
// often one a library (gRPC) closed where the checker does not look.
DIR* openFolder(const char* path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
        close(fd);
    }
    return folder;
}

// Whether `process` holds a descriptor linked to `link`; its folder is read until `deadline`.
Search holdsSocket(int process, const std::string& link, std::chrono::steady_clock::time_point deadline) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/fd", process);
    DIR* folder = openFolder(path);
    if (folder == nullptr) {
        return Search::DoesNotHold;
    }
    Search result = Search::DoesNotHold;
    char target[64];
    int seen = 0;
    for (dirent* entry = readdir(folder);
         entry != nullptr && result == Search::DoesNotHold && seen < kMaxDescriptorsPerProcess;
         entry = readdir(folder), ++seen) {
        if (seen % kEntriesPerClockCheck == 0 && std::chrono::steady_clock::now() >= deadline) {
            result = Search::OutOfTime;
            break;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        const ssize_t length = readlinkat(dirfd(folder), entry->d_name, target, sizeof(target));
        if (length == static_cast<ssize_t>(link.size()) &&
            link.compare(0, link.size(), target, length) == 0) {
            result = Search::Holds;
        }
    }
    closedir(folder);
    return result;
}

int32_t parseProcess(const char* name) {
    char* end = nullptr;
    const long value = std::strtol(name, &end, 10);
    return end != name && *end == '\0' && value > 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
}

// The user /proc lists `process` as; a process that made itself non-dumpable is listed as root's.
std::optional<uint32_t> listedUserOf(int32_t process) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d", process);
    struct stat info {};
    if (stat(path, &info) != 0) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(info.st_uid);
}

int openPidfd(int32_t process) {
    return static_cast<int>(syscall(SYS_pidfd_open, process, 0));
}

// Whether the process a pidfd refers to still runs: its pid is not anybody else's yet.
bool stillRuns(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return poll(&ended, 1, 0) == 0;
}

class PeerLookupImpl : public IPeerLookup {
public:
    ~PeerLookupImpl() override;
    std::optional<PeerSocket> otherEnd(int connection) override;
    std::optional<PeerProcess> processHolding(const PeerSocket& peer,
                                              std::chrono::steady_clock::time_point deadline) override
        VEY_EXCLUDES(mMutex);

private:
    // A process found before, held by its pidfd so that its pid is never mistaken for a later one.
    struct Known {
        int32_t pid = 0;
        uint32_t uid = 0;
        int pidfd = -1;
        uint64_t serial = 0;
    };

    std::optional<PeerProcess> confirmed(Known& known, const PeerSocket& peer, const std::string& link,
                                         std::chrono::steady_clock::time_point deadline, Search& search)
        VEY_REQUIRES(mMutex);
    std::optional<PeerProcess> adopt(int32_t pid, const PeerSocket& peer, const std::string& link,
                                     std::chrono::steady_clock::time_point deadline) VEY_REQUIRES(mMutex);
    void makeRoom() VEY_REQUIRES(mMutex);

    // "No such socket" also comes from a kernel without the TCP module: believed once it answered.
    std::atomic<bool> mDiagnosticsWork{false};

    // One search at a time: it is made by one worker anyway, and the known processes stay consistent.
    Vey::Thread::StdMutex mMutex;
    // Most recently found first; the first kRecentProcesses are looked at before a full search.
    std::vector<Known> mKnown VEY_GUARDED_BY(mMutex);
    uint64_t mNextSerial VEY_GUARDED_BY(mMutex) = 1;
};

PeerLookupImpl::~PeerLookupImpl() {
    Vey::Thread::LockGuard lock(mMutex);
    for (const Known& known : mKnown) {
        close(known.pidfd);
    }
}

std::optional<PeerSocket> PeerLookupImpl::otherEnd(int connection) {
    const std::optional<Ends> ends = endsOf(connection);
    if (!ends) {
        return std::nullopt;
    }
    PeerSocket found;
    switch (askSocketDiagnostics(*ends, found)) {
    case DiagResult::Found:
        mDiagnosticsWork = true;
        return found;
    case DiagResult::Missing:
        if (mDiagnosticsWork) {
            return std::nullopt;
        }
        break;
    case DiagResult::Unavailable:
        break;
    }
    if (ends->family == AF_INET) {
        if (searchTcpTable("/proc/net/tcp", *ends, false, found) ||
            searchTcpTable("/proc/net/tcp6", *ends, true, found)) {
            return found;
        }
    } else if (searchTcpTable("/proc/net/tcp6", *ends, false, found)) {
        return found;
    }
    return std::nullopt;
}

// The known process, if it still runs as the peer's user and holds the socket. Read first and
// checked after: a process that still runs after its descriptors were read is the one they were
// read from.
std::optional<PeerProcess> PeerLookupImpl::confirmed(Known& known, const PeerSocket& peer,
                                                     const std::string& link,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     Search& search) {
    search = Search::DoesNotHold;
    if (known.uid != peer.uid || !stillRuns(known.pidfd) || listedUserOf(known.pid) != peer.uid) {
        return std::nullopt;
    }
    search = holdsSocket(known.pid, link, deadline);
    if (search != Search::Holds || !stillRuns(known.pidfd)) {
        return std::nullopt;
    }
    return PeerProcess{known.pid, known.serial};
}

// The process `pid` was seen holding the socket: held by a pidfd (or the one it already has) and
// confirmed through it.
std::optional<PeerProcess> PeerLookupImpl::adopt(int32_t pid, const PeerSocket& peer, const std::string& link,
                                                 std::chrono::steady_clock::time_point deadline) {
    for (auto it = mKnown.begin(); it != mKnown.end(); ++it) {
        if (it->pid != pid || !stillRuns(it->pidfd)) {
            continue;
        }
        Search search = Search::DoesNotHold;
        std::optional<PeerProcess> found = confirmed(*it, peer, link, deadline, search);
        if (found) {
            std::rotate(mKnown.begin(), it, it + 1);
        }
        return found;
    }
    Known known;
    known.pid = pid;
    known.uid = peer.uid;
    known.pidfd = openPidfd(pid);
    if (known.pidfd < 0) {
        return std::nullopt;
    }
    Search search = Search::DoesNotHold;
    std::optional<PeerProcess> found;
    known.serial = mNextSerial;
    found = confirmed(known, peer, link, deadline, search);
    if (!found) {
        close(known.pidfd);
        return std::nullopt;
    }
    ++mNextSerial;
    makeRoom();
    mKnown.insert(mKnown.begin(), known);
    return found;
}

void PeerLookupImpl::makeRoom() {
    if (mKnown.size() < kMaxKnownProcesses) {
        return;
    }
    for (auto it = mKnown.begin(); it != mKnown.end();) {
        if (stillRuns(it->pidfd)) {
            ++it;
        } else {
            close(it->pidfd);
            it = mKnown.erase(it);
        }
    }
    if (mKnown.size() >= kMaxKnownProcesses) {
        close(mKnown.back().pidfd);
        mKnown.pop_back();
    }
}

std::optional<PeerProcess> PeerLookupImpl::processHolding(const PeerSocket& peer,
                                                          std::chrono::steady_clock::time_point deadline) {
    const std::string link = "socket:[" + std::to_string(peer.inode) + "]";
    Vey::Thread::LockGuard lock(mMutex);
    // A partner opens its connections one after another: the processes found last are asked first.
    const size_t recent = std::min(mKnown.size(), kRecentProcesses);
    for (size_t i = 0; i < recent; ++i) {
        Search search = Search::DoesNotHold;
        std::optional<PeerProcess> found = confirmed(mKnown[i], peer, link, deadline, search);
        if (found) {
            std::rotate(mKnown.begin(), mKnown.begin() + static_cast<std::ptrdiff_t>(i),
                        mKnown.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return found;
        }
        if (search == Search::OutOfTime) {
            return std::nullopt;
        }
    }
    DIR* processes = openFolder("/proc");
    if (processes == nullptr) {
        return std::nullopt;
    }
    // The peer's user's processes, newest first: a partner has mostly just started when it connects.
    std::vector<int32_t> candidates;
    int seen = 0;
    for (dirent* entry = readdir(processes); entry != nullptr && seen < kMaxProcessesSearched;
         entry = readdir(processes), ++seen) {
        if (seen % kEntriesPerClockCheck == 0 && std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        const int32_t process = parseProcess(entry->d_name);
        struct stat info {};
        // Only the peer's user's processes: the socket's owner is the user its process ran as
        // when it made it. Others' descriptors are never read.
        if (process != 0 && fstatat(dirfd(processes), entry->d_name, &info, 0) == 0 &&
            info.st_uid == peer.uid) {
            candidates.push_back(process);
        }
    }
    std::sort(candidates.begin(), candidates.end(), std::greater<int32_t>());
    int32_t holder = 0;
    for (const int32_t process : candidates) {
        const Search search = holdsSocket(process, link, deadline);
        if (search == Search::Holds) {
            holder = process;
        }
        if (search != Search::DoesNotHold) {
            break;
        }
    }
    closedir(processes);
    if (holder == 0) {
        return std::nullopt;
    }
    return adopt(holder, peer, link, deadline);
}

} // namespace

std::unique_ptr<IPeerLookup> createPeerLookup() {
    return std::make_unique<PeerLookupImpl>();
}

} // namespace vyx::services::ipc
