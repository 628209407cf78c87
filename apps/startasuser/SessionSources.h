#pragma once

// Where the start helper, already the user, learns how to reach the user's session: the session's
// own processes and the user's service manager. Each is read with the user's rights alone, so the
// kernel's (or the bus's) refusal is the check that what is read is the user's.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "shell/launch/SessionEnvironment.h"

namespace vyx::apps {

// The most processes of a session whose environments are read, and the most /proc entries looked at
// to find them.
inline constexpr size_t kMaxSessionProcesses = 32;
inline constexpr size_t kMaxProcEntries = 65536;
// How long the user's service manager has to answer, connection included.
inline constexpr int kServiceManagerTimeoutMs = 1000;

// What a process names in its environment; nothing when the kernel does not show it to this user.
SessionReach processReach(pid_t pid);

// The processes of this user that logind counts to `session` (by their cgroup), in the order of
// their ids, `leader` left out; at most kMaxSessionProcesses.
std::vector<pid_t> sessionProcesses(const std::string& session, uid_t uid, pid_t leader);

// The environment of the user's service manager (systemd --user's Manager.Environment), asked on the
// user's bus "/run/user/<uid>/bus" from a child bounded by kServiceManagerTimeoutMs; nothing when the
// bus is not the user's or does not answer in time.
SessionReach serviceManagerReach(uid_t uid);

// Whether a Wayland compositor takes a connection at the socket `name` of the runtime folder.
bool compositorAnswers(const std::string& runtimeDir, const std::string& name);

} // namespace vyx::apps
