#include "online/grpc/CallerShares.h"

#include <algorithm>

#include <unistd.h>

#include "online/grpc/CallLimiter.h"
#include "online/grpc/ConnectionGuard.h"
#include "online/grpc/ServerSetup.h"

namespace vyx::services::ipc {

namespace {

// Whether `have + amount` passes `bound`, without overflowing.
bool passes(size_t have, size_t amount, size_t bound) {
    return have > bound || amount > bound - have;
}

} // namespace

ShareRefusal checkShare(const ShareRule& rule, bool reserved, size_t held, size_t otherUsersHeld,
                        size_t userHeld, size_t bucketHeld, size_t amount) {
    if (passes(held, amount, rule.total)) {
        return ShareRefusal::Total;
    }
    if (!reserved && passes(otherUsersHeld, amount, rule.otherUsers)) {
        return ShareRefusal::OtherUsers;
    }
    if (!reserved && passes(userHeld, amount, rule.perOtherUser)) {
        return ShareRefusal::User;
    }
    if (passes(bucketHeld, amount, rule.perBucket)) {
        return ShareRefusal::Bucket;
    }
    if (rule.kept > 0 && bucketHeld >= rule.light && passes(held, amount, rule.total - rule.kept)) {
        return ShareRefusal::Kept;
    }
    return ShareRefusal::None;
}

// At most kMaxServerConnections; other users together never more than all but
// kConnectionsKeptForOwnUser, each of them kMaxConnectionsPerOtherUser.
ShareRule connectionRule() {
    ShareRule rule;
    rule.total = kMaxServerConnections;
    rule.otherUsers = kMaxServerConnections - kConnectionsKeptForOwnUser;
    rule.perOtherUser = kMaxConnectionsPerOtherUser;
    rule.perBucket = kMaxServerConnections;
    return rule;
}

// As much as the server's memory quota in all, other users together half of it and each of them an
// eighth, each bucket half.
ShareRule requestBytesRule() {
    ShareRule rule;
    rule.total = kServerMemoryQuotaBytes;
    rule.otherUsers = kServerMemoryQuotaBytes / 2;
    rule.perOtherUser = kServerMemoryQuotaBytes / 8;
    rule.perBucket = kServerMemoryQuotaBytes / 2;
    return rule;
}

// Other users together at most half, each of them at most an eighth (and no more than one bucket
// may); the last quarter kept for buckets holding fewer than kLightClientCalls.
ShareRule callRule(size_t perBucket, size_t total) {
    ShareRule rule;
    rule.total = total;
    rule.otherUsers = total / 2;
    rule.perOtherUser = std::min(perBucket, std::max<size_t>(1, total / 8));
    rule.perBucket = perBucket;
    rule.kept = total / 4;
    rule.light = std::min(CallLimiter::kLightClientCalls, perBucket);
    return rule;
}

CallerShares& CallerShares::process() {
    // Never destroyed: accepts may run while the process exits.
    static CallerShares* shares = [] {
        auto* made = new CallerShares();
        made->setRule(Resource::Connections, connectionRule());
        made->setRule(Resource::RequestBytes, requestBytesRule());
        made->setRule(Resource::Calls, callRule(CallLimiter::kDefaultPerClient, CallLimiter::kDefaultTotal));
        return made;
    }();
    return *shares;
}

CallerShares::CallerShares() : mOwnUser(static_cast<uint32_t>(geteuid())) {}

void CallerShares::setRule(Resource resource, const ShareRule& rule) {
    Vey::Thread::LockGuard lock(mMutex);
    of(mLedgers, resource).rule = rule;
}

ShareRule CallerShares::rule(Resource resource) const {
    Vey::Thread::LockGuard lock(mMutex);
    return of(mLedgers, resource).rule;
}

ShareRefusal CallerShares::take(Resource resource, const CallOwner& owner, bool reserved, size_t amount) {
    Vey::Thread::LockGuard lock(mMutex);
    Ledger& ledger = of(mLedgers, resource);
    size_t userHeld = 0;
    size_t bucketHeld = 0;
    if (const auto user = ledger.users.find(owner.uid); user != ledger.users.end()) {
        userHeld = user->second.held;
        const auto bucket = user->second.buckets.find(owner.bucket);
        bucketHeld = bucket == user->second.buckets.end() ? 0 : bucket->second;
    }
    const ShareRefusal refusal =
        checkShare(ledger.rule, reserved, ledger.held, ledger.otherUsersHeld, userHeld, bucketHeld, amount);
    if (refusal != ShareRefusal::None || amount == 0) {
        return refusal;
    }
    UserHolding& user = ledger.users[owner.uid];
    user.held += amount;
    user.buckets[owner.bucket] += amount;
    ledger.held += amount;
    if (!reserved) {
        ledger.otherUsersHeld += amount;
    }
    return ShareRefusal::None;
}

size_t CallerShares::give(Resource resource, const CallOwner& owner, bool reserved, size_t amount) {
    Vey::Thread::LockGuard lock(mMutex);
    Ledger& ledger = of(mLedgers, resource);
    const auto user = ledger.users.find(owner.uid);
    if (user == ledger.users.end()) {
        return ledger.held;
    }
    const auto bucket = user->second.buckets.find(owner.bucket);
    if (bucket == user->second.buckets.end()) {
        return ledger.held;
    }
    // Never more than the bucket holds: a give that does not match a take changes nothing else.
    const size_t given = bucket->second < amount ? bucket->second : amount;
    if ((bucket->second -= given) == 0) {
        user->second.buckets.erase(bucket);
    }
    user->second.held -= given;
    if (user->second.held == 0) {
        ledger.users.erase(user);
    }
    ledger.held -= given;
    if (!reserved) {
        ledger.otherUsersHeld -= ledger.otherUsersHeld < given ? ledger.otherUsersHeld : given;
    }
    return ledger.held;
}

size_t CallerShares::held(Resource resource) const {
    Vey::Thread::LockGuard lock(mMutex);
    return of(mLedgers, resource).held;
}

size_t CallerShares::heldByUser(Resource resource, uint32_t uid) const {
    Vey::Thread::LockGuard lock(mMutex);
    const Ledger& ledger = of(mLedgers, resource);
    const auto user = ledger.users.find(uid);
    return user == ledger.users.end() ? 0 : user->second.held;
}

size_t CallerShares::heldByBucket(Resource resource, const CallOwner& owner) const {
    Vey::Thread::LockGuard lock(mMutex);
    const Ledger& ledger = of(mLedgers, resource);
    const auto user = ledger.users.find(owner.uid);
    if (user == ledger.users.end()) {
        return 0;
    }
    const auto bucket = user->second.buckets.find(owner.bucket);
    return bucket == user->second.buckets.end() ? 0 : bucket->second;
}

} // namespace vyx::services::ipc
