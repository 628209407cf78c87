#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/thread/ThreadAnnotations.h"

namespace vyx::services::ipc {

// The user of a peer the kernel did not tell: one of the other users, never a reserved one.
constexpr uint32_t kUnknownUser = UINT32_MAX;

// Who holds what a server gives out: the user at the other end of the connection and, within that
// user, the bucket it counts in (a partner process, or the user's shared bucket while its process
// is not known; see partnerOf).
struct CallOwner {
    uint32_t uid = 0;
    std::string bucket;
};

// What callers hold of a server.
enum class Resource : uint8_t {
    Connections,  // accepted connections
    Calls,        // calls admitted and not yet answered
    RequestBytes, // bytes of requests a client started and has not finished sending
};
constexpr size_t kResourceKinds = 3;

// How one resource is shared. Shares nest, user first:
// - all users other than the desktop user together hold at most `otherUsers`, each of them at most
//   `perOtherUser`: the rest is the desktop user's alone;
// - within a user, each bucket holds at most `perBucket`;
// - the last `kept` of the total is for buckets holding less than `light`: greedy partners are
//   refused before the others are.
struct ShareRule {
    size_t total = 0;
    size_t otherUsers = 0;
    size_t perOtherUser = 0;
    size_t perBucket = 0;
    size_t kept = 0;
    size_t light = 0;
};

// Why a take was refused.
enum class ShareRefusal : uint8_t { None, Total, OtherUsers, User, Bucket, Kept };

// Counts what callers hold, per user and within a user per bucket, each resource under its rule.
// The reserved side is the program's own user and the desktop user; the desktop user may change
// while things are held, so each give names the side its take counted on.
class CallerShares {
public:
    // The ledger of the process, made with connectionRule, requestBytesRule and the default
    // callRule: the connection guard and the servers' call limiters count in it.
    static CallerShares& process();

    CallerShares();
    CallerShares(const CallerShares&) = delete;
    CallerShares& operator=(const CallerShares&) = delete;

    // The user of the active desktop session, when the program runs as another (root's Gelvane);
    // applies to takes from then on.
    void setDesktopUser(uint32_t uid) { mDesktopUser = uid; }
    // Whether what `uid` holds counts on the reserved side: the program's own user or the desktop
    // user. The one test of it, for every resource.
    [[nodiscard]] bool reserved(uint32_t uid) const {
        return uid != kUnknownUser && (uid == mOwnUser || uid == mDesktopUser.load());
    }

    void setRule(Resource resource, const ShareRule& rule) VEY_EXCLUDES(mMutex);
    ShareRule rule(Resource resource) const VEY_EXCLUDES(mMutex);

    // Takes `amount` of `resource` for `owner`, or nothing when that would pass a bound.
    [[nodiscard]] ShareRefusal take(Resource resource, const CallOwner& owner, bool reserved, size_t amount)
        VEY_EXCLUDES(mMutex);
    // Gives back what a take counted; returns what all callers still hold of `resource`.
    size_t give(Resource resource, const CallOwner& owner, bool reserved, size_t amount) VEY_EXCLUDES(mMutex);

    size_t held(Resource resource) const VEY_EXCLUDES(mMutex);
    size_t heldByUser(Resource resource, uint32_t uid) const VEY_EXCLUDES(mMutex);
    size_t heldByBucket(Resource resource, const CallOwner& owner) const VEY_EXCLUDES(mMutex);

private:
    struct UserHolding {
        size_t held = 0;
        std::unordered_map<std::string, size_t> buckets;
    };
    struct Ledger {
        ShareRule rule;
        size_t held = 0;
        size_t otherUsersHeld = 0;
        std::unordered_map<uint32_t, UserHolding> users;
    };

    static Ledger& of(std::array<Ledger, kResourceKinds>& ledgers, Resource resource) {
        return ledgers[static_cast<size_t>(resource)];
    }
    static const Ledger& of(const std::array<Ledger, kResourceKinds>& ledgers, Resource resource) {
        return ledgers[static_cast<size_t>(resource)];
    }

    const uint32_t mOwnUser;
    // No peer has this user until a desktop user is set.
    std::atomic<uint32_t> mDesktopUser{kUnknownUser};
    mutable Vey::Thread::StdMutex mMutex;
    std::array<Ledger, kResourceKinds> mLedgers VEY_GUARDED_BY(mMutex);
};

// The rules of the process ledger, one a resource, each described where it is made:
[[nodiscard]] ShareRule connectionRule();
[[nodiscard]] ShareRule requestBytesRule();
// A server of `total` calls, at most `perBucket` of them for one bucket.
[[nodiscard]] ShareRule callRule(size_t perBucket, size_t total);

// The one test of a rule: whether `amount` more fits for a holder that holds `bucketHeld` in its
// bucket and `userHeld` as a user, while all callers hold `held` and the other users `otherUsersHeld`.
[[nodiscard]] ShareRefusal checkShare(const ShareRule& rule, bool reserved, size_t held,
                                      size_t otherUsersHeld, size_t userHeld, size_t bucketHeld,
                                      size_t amount);

} // namespace vyx::services::ipc
