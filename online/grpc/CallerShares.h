#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/thread/ThreadAnnotations.h"

namespace vyx::services::ipc {

// The user of a peer the kernel did not tell: one of the other users, never a reserved one.
constexpr uint32_t kUnknownUser = UINT32_MAX;

// What callers hold of a server.
enum class Resource : uint8_t {
    Connections,  // accepted connections
    Calls,        // calls admitted and not yet answered
    RequestBytes, // memory of requests: unfinished ones as received, complete ones as parsed
};
constexpr size_t kResourceKinds = 3;

// How one resource is shared between users: all of them together hold at most `total`; all users
// other than the reserved ones together at most `otherUsers`, each of them at most `perOtherUser`.
// The reserved side always has the rest, and more while the others hold less.
struct ShareRule {
    size_t total = 0;
    size_t otherUsers = 0;
    size_t perOtherUser = 0;
};

// Why a take was refused.
enum class ShareRefusal : uint8_t { None, Total, OtherUsers, User };

// Counts what callers hold, per user (the owner of the socket at the other end, as the kernel
// tells it), each resource under its rule. The reserved side is the program's own user and the
// desktop user while it is the desktop user: which side a user's holdings count on is decided by
// the ledger at every take and give, and moves with the desktop user.
class CallerShares {
public:
    // The ledger of the process, made with connectionRule, requestBytesRule and the default
    // callRule: the connection guard and the servers' call limiters count in it.
    static CallerShares& process();

    CallerShares();
    CallerShares(const CallerShares&) = delete;
    CallerShares& operator=(const CallerShares&) = delete;

    // The user of the active desktop session, when the program runs as another (root's Gelvane);
    // kUnknownUser when there is none, or none can be told. What the former desktop user holds
    // counts among the other users' from then on: it takes nothing more until it is within their
    // share.
    void setDesktopUser(uint32_t uid) VEY_EXCLUDES(mMutex);
    uint32_t desktopUser() const { return mDesktopUser.load(); }
    // Whether what `uid` holds counts on the reserved side now. The one test of it, for every resource.
    [[nodiscard]] bool reserved(uint32_t uid) const { return reservedAs(uid, mDesktopUser.load()); }

    void setRule(Resource resource, const ShareRule& rule) VEY_EXCLUDES(mMutex);
    ShareRule rule(Resource resource) const VEY_EXCLUDES(mMutex);

    // Takes `amount` of `resource` for user `uid`, or nothing when that would pass a bound.
    [[nodiscard]] ShareRefusal take(Resource resource, uint32_t uid, size_t amount) VEY_EXCLUDES(mMutex);
    // Gives back what a take counted (never more than the user holds); returns what all callers
    // still hold of `resource`.
    size_t give(Resource resource, uint32_t uid, size_t amount) VEY_EXCLUDES(mMutex);

    size_t held(Resource resource) const VEY_EXCLUDES(mMutex);
    size_t heldByUser(Resource resource, uint32_t uid) const VEY_EXCLUDES(mMutex);
    size_t heldByOtherUsers(Resource resource) const VEY_EXCLUDES(mMutex);

private:
    struct Ledger {
        ShareRule rule;
        size_t held = 0;
        size_t otherUsersHeld = 0;
        std::unordered_map<uint32_t, size_t> users;
    };

    bool reservedAs(uint32_t uid, uint32_t desktop) const {
        return uid != kUnknownUser && (uid == mOwnUser || uid == desktop);
    }
    static Ledger& of(std::array<Ledger, kResourceKinds>& ledgers, Resource resource) {
        return ledgers[static_cast<size_t>(resource)];
    }
    static const Ledger& of(const std::array<Ledger, kResourceKinds>& ledgers, Resource resource) {
        return ledgers[static_cast<size_t>(resource)];
    }

    const uint32_t mOwnUser;
    // Written under mMutex, with the move of what changes side; read without it by reserved().
    std::atomic<uint32_t> mDesktopUser{kUnknownUser};
    mutable Vey::Thread::StdMutex mMutex;
    std::array<Ledger, kResourceKinds> mLedgers VEY_GUARDED_BY(mMutex);
};

// The rules of the process ledger, one a resource, each described where it is made:
// connections for a program whose soft descriptor limit is `descriptorLimit` and which holds
// `ownDescriptors` for anything but other users' connections.
[[nodiscard]] ShareRule connectionRule(int descriptorLimit, size_t ownDescriptors);
[[nodiscard]] ShareRule requestBytesRule();
// A server holding at most `total` calls.
[[nodiscard]] ShareRule callRule(size_t total);

// The one test of a rule: whether `amount` more fits for a user holding `userHeld`, while all users
// hold `held` and the other users `otherUsersHeld`.
[[nodiscard]] ShareRefusal checkShare(const ShareRule& rule, bool reserved, size_t held,
                                      size_t otherUsersHeld, size_t userHeld, size_t amount);

} // namespace vyx::services::ipc
