/*
 * Gathers environment blocks from a session's processes and from the user's service manager, has
 * sessionReachFrom turn each into a SessionReach, and tests whether a compositor socket takes
 * connections. sessionProcesses finds the process ids that processReach can then read one at a
 * time. serviceManagerReach instead forks a child that talks to the bus and sends the answer back
 * through a pipe. The functions share no state, and failures come back as a default SessionReach,
 * an empty list or false.
 */
#include "SessionSources.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

namespace vyx::apps {

namespace {

// Reads `fd` to its end or to `limit` bytes; false when it ended in an error.
bool readUpTo(int fd, std::string& out, size_t limit) {
    // Sized to the limit first so that read can fill it in place, then cut to the bytes that came,
    // on the error path too.
    out.assign(limit, '\0');
    size_t length = 0;
    while (length < limit) {
        const ssize_t got = read(fd, out.data() + length, limit - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            out.resize(length);
            return false;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    out.resize(length);
    return true;
}

// Whether logind counts `pid` to `session`: the process's cgroup is that session's scope.
bool inSession(pid_t pid, const std::string& session) {
    // The library allocates the name and the caller frees it. A process outside any session gives
    // a negative result and so counts as no match.
    char* name = nullptr;
    const bool same = sd_pid_get_session(pid, &name) >= 0 && name != nullptr && session == name;
    std::free(name);
    return same;
}

// Writes the manager's environment to `out` as NUL-ended entries, at most kMaxSessionEnvironment
// bytes; run in a child of its own, which ends when its parent stops waiting.
bool writeManagerEnvironment(int out, uid_t uid) {
    const std::string address = "unix:path=/run/user/" + std::to_string(uid) + "/bus";
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char** entries = nullptr;
    // Each step runs only if the one before it succeeded, and the address and options have to be
    // set before the bus is started. The timeout is in microseconds: 1000 ms become 1000000.
    bool ok =
        sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(kServiceManagerTimeoutMs) * 1000) >= 0 &&
        sd_bus_start(bus) >= 0 &&
        sd_bus_get_property_strv(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", "Environment", &error, &entries) >= 0;
    if (ok) {
        // The bus is the user's own only when its daemon runs as the user.
        ucred peer{};
        socklen_t length = sizeof(peer);
        ok = getsockopt(sd_bus_get_fd(bus), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == uid;
    }
    size_t written = 0;
    for (char** entry = entries; ok && entry != nullptr && *entry != nullptr; ++entry) {
        const size_t size = std::strlen(*entry) + 1;
        // Sizes include the ending NUL, so "A=1" takes 4 bytes. An entry that would pass the limit
        // ends the copy with ok still true, so the reader gets whole entries only.
        if (written + size > kMaxSessionEnvironment) {
            break;
        }
        // A pipe may take only part of an entry; the loop goes on from the first byte not yet
        // written.
        for (size_t done = 0; ok && done < size;) {
            const ssize_t put = write(out, *entry + done, size - done);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            ok = put > 0;
            done += put > 0 ? static_cast<size_t>(put) : 0;
        }
        written += size;
    }
    // The array and each of its strings belong to the caller. After a failed call entries is still
    // null, and both the loop and the free do nothing.
    for (char** entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
        std::free(*entry);
    }
    std::free(entries);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return ok;
}

} // namespace

SessionReach processReach(pid_t pid) {
    if (pid <= 0) {
        return SessionReach();
    }
    // The longest path needs 25 bytes: 6 for "/proc/", up to 10 digits, 8 for "/environ" and the
    // NUL.
    char path[40];
    std::snprintf(path, sizeof(path), "/proc/%d/environ", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return SessionReach();
    }
    // The result of the read is ignored on purpose of what follows: bytes that came before an
    // error are still searched.
    std::string block;
    (void)readUpTo(fd, block, kMaxSessionEnvironment);
    close(fd);
    return sessionReachFrom(block.data(), block.size());
}

std::vector<pid_t> sessionProcesses(const std::string& session, uid_t uid, pid_t leader) {
    std::vector<pid_t> out;
    if (!isSessionName(session)) {
        return out;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return out;
    }
    size_t looked = 0;
    while (const dirent* entry = readdir(proc)) {
        // Every /proc entry counts towards the first limit, including those that are not
        // processes; the second counts only the matches.
        if (++looked > kMaxProcEntries || out.size() >= kMaxSessionProcesses) {
            break;
        }
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // The whole name must be a number: "123" passes, "self" and "12a" do not. The upper bound
        // keeps the later cast to pid_t in range.
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == leader || pid > 0x3FFFFFFF) {
            continue;
        }
        // Only the user's own: others' environments are not the user's to read anyway.
        struct stat st {};
        // A process that ended since readdir returned its entry fails here and is passed over.
        if (fstatat(dirfd(proc), entry->d_name, &st, 0) != 0 || st.st_uid != uid) {
            continue;
        }
        if (inSession(static_cast<pid_t>(pid), session)) {
            out.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return out;
}

SessionReach serviceManagerReach(uid_t uid) {
    int pipeFds[2] = {-1, -1};
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return SessionReach();
    }
    const pid_t child = fork();
    if (child < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return SessionReach();
    }
    if (child == 0) {
        // With the parent holding the only read end, a write fails once the parent stops reading,
        // instead of blocking on a full pipe.
        close(pipeFds[0]);
        // Never outlives the wait below, whatever the bus library does.
        alarm(static_cast<unsigned>(kServiceManagerTimeoutMs / 1000 + 1));
        // _exit skips the exit handlers and the stdio buffers inherited from the parent, which
        // would otherwise run or be flushed twice.
        _exit(writeManagerEnvironment(pipeFds[1], uid) ? 0 : 1);
    }
    // The parent has to give up its own write end, or the read below would never see the end of
    // the pipe and no answer would count as whole.
    close(pipeFds[1]);
    // One deadline covers all the reads: if the first data comes after 300 ms, 700 ms are left for
    // the rest.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceManagerTimeoutMs);
    std::string block;
    bool whole = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd waiting{pipeFds[0], POLLIN, 0};
        // Once the time is used up the timeout is 0, so poll takes only what is already waiting.
        const int ready = poll(&waiting, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that the child's write end is closed and the answer is complete; an error
        // leaves whole false.
        if (got <= 0) {
            whole = got == 0;
            break;
        }
        // An answer over the limit is dropped altogether, since whole stays false.
        if (block.size() + static_cast<size_t>(got) > kMaxSessionEnvironment) {
            break;
        }
        block.append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    // Ends a child that is still busy, so the wait below does not hang on it. The id cannot have
    // passed to another process, because the child has not been reaped yet.
    kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Only an answer given whole, by a child that ended well, counts.
    if (!whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return SessionReach();
    }
    return sessionReachFrom(block.data(), block.size());
}

// Only connects and closes again without sending anything, so true means that something listens
// there, not that it speaks Wayland.
bool compositorAnswers(const std::string& runtimeDir, const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = runtimeDir + "/" + name;
    // A path as long as sun_path is refused because one byte must stay for the NUL. The copy below
    // writes none; it comes from the zeroed address.
    if (runtimeDir.empty() || name.empty() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A local connection is taken at once or not at all (a full backlog is no answer).
    const bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return answered;
}

} // namespace vyx::apps
