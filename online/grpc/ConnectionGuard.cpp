#include "online/grpc/ConnectionGuard.h"

#include <atomic>
#include <cerrno>
#include <unordered_map>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/logging/Log.h"

namespace vyx::services::ipc {

namespace {

// Sheds at most this many queued connections per failed accept.
constexpr int kMaxShedPerCall = 4096;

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

private:
    bool admit(int connection) VEY_EXCLUDES(mMutex);
    void prune() VEY_REQUIRES(mMutex);
    void shed(int fd) VEY_EXCLUDES(mMutex);
    void refusing(const char* why);

    std::atomic<bool> mInstalled{false};
    std::atomic<bool> mRefusing{false};
    Vey::Thread::StdMutex mMutex;
    int mSpare VEY_GUARDED_BY(mMutex) = -1;
    int mLimit VEY_GUARDED_BY(mMutex) = 1024;
    // Accepted connections by descriptor, with the socket's inode: a descriptor closed by the
    // library and used again for something else is told apart.
    std::unordered_map<int, ino_t> mOpen VEY_GUARDED_BY(mMutex);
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
    mInstalled = true;
}

void Guard::refusing(const char* why) {
    if (!mRefusing.exchange(true)) {
        VYX_LOG_WARN("Connections refused: %s", why);
    }
}

void Guard::prune() {
    for (auto it = mOpen.begin(); it != mOpen.end();) {
        struct stat info {};
        if (fstat(it->first, &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_ino != it->second) {
            it = mOpen.erase(it);
        } else {
            ++it;
        }
    }
}

bool Guard::admit(int connection) {
    struct stat info {};
    if (fstat(connection, &info) != 0) {
        return false;
    }
    Vey::Thread::LockGuard lock(mMutex);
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
    mOpen[connection] = info.st_ino;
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

int Guard::accept(int fd, sockaddr* address, socklen_t* length, int flags) {
    const bool guarded = installed() && (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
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
        if (admit(connection)) {
            return connection;
        }
        close(connection);
    }
    errno = EAGAIN;
    return -1;
}

size_t Guard::count() {
    Vey::Thread::LockGuard lock(mMutex);
    prune();
    return mOpen.size();
}

} // namespace

void installConnectionGuard() {
    Guard::instance().install();
}

size_t guardedConnections() {
    return Guard::instance().count();
}

int guardedAccept(int fd, sockaddr* address, socklen_t* length, int flags) {
    return Guard::instance().accept(fd, address, length, flags);
}

} // namespace vyx::services::ipc
