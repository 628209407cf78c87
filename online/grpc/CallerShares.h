#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/thread/ThreadAnnotations.h"

namespace vyx::services::ipc {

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
// Whose share the desktop user's is, is the taker's to say (it may change while things are held):
// each give names the side its take counted on.
class CallerShares {
public:
    CallerShares() = default;
    CallerShares(const CallerShares&) = delete;
    CallerShares& operator=(const CallerShares&) = delete;

    void setRule(Resource resource, const ShareRule& rule) VEY_EXCLUDES(mMutex);
    ShareRule rule(Resource resource) const VEY_EXCLUDES(mMutex);

    // Takes `amount` of `resource` for `owner`, or nothing when that would pass a bound.
    [[nodiscard]] ShareRefusal take(Resource resource, const CallOwner& owner, bool desktop, size_t amount)
        VEY_EXCLUDES(mMutex);
    // Gives back what a take counted; returns what all callers still hold of `resource`.
    size_t give(Resource resource, const CallOwner& owner, bool desktop, size_t amount) VEY_EXCLUDES(mMutex);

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

    mutable Vey::Thread::StdMutex mMutex;
    std::array<Ledger, kResourceKinds> mLedgers VEY_GUARDED_BY(mMutex);
};

// The one test of a rule: whether `amount` more fits for a holder that holds `bucketHeld` in its
// bucket and `userHeld` as a user, while all callers hold `held` and the other users `otherUsersHeld`.
[[nodiscard]] ShareRefusal checkShare(const ShareRule& rule, bool desktop, size_t held, size_t otherUsersHeld,
                                      size_t userHeld, size_t bucketHeld, size_t amount);

} // namespace vyx::services::ipc
