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
                        size_t userHeld, size_t amount) {
    if (passes(held, amount, rule.total)) {
        return ShareRefusal::Total;
    }
    if (!reserved && passes(otherUsersHeld, amount, rule.otherUsers)) {
        return ShareRefusal::OtherUsers;
    }
    if (!reserved && passes(userHeld, amount, rule.perOtherUser)) {
        return ShareRefusal::User;
    }
    return ShareRefusal::None;
}

// At most kMaxServerConnections. Other users together never more than all but
// kConnectionsKeptForReserved, nor more than half the descriptors the program may give to them
// (its limit but kReservedDescriptors and the `ownDescriptors` it holds for anything else): then
// the descriptors left free are always at least as many as the other users hold; each of them at
// most kMaxConnectionsPerOtherUser.
ShareRule connectionRule(int descriptorLimit, size_t ownDescriptors) {
    const size_t limit = descriptorLimit > 0 ? static_cast<size_t>(descriptorLimit) : 0;
    const size_t kept = static_cast<size_t>(kReservedDescriptors) + ownDescriptors;
    const size_t forOthers = limit > kept ? limit - kept : 0;
    ShareRule rule;
    rule.total = kMaxServerConnections;
    rule.otherUsers = std::min(kMaxServerConnections - kConnectionsKeptForReserved, forOthers / 2);
    rule.perOtherUser = std::min(kMaxConnectionsPerOtherUser, rule.otherUsers);
    return rule;
}

// As much as the server's memory quota in all, other users together half of it and each of them an
// eighth.
ShareRule requestBytesRule() {
    ShareRule rule;
    rule.total = kServerMemoryQuotaBytes;
    rule.otherUsers = kServerMemoryQuotaBytes / 2;
    rule.perOtherUser = kServerMemoryQuotaBytes / 8;
    return rule;
}

// Other users together at most half, each of them at most an eighth.
ShareRule callRule(size_t total) {
    ShareRule rule;
    rule.total = total;
    rule.otherUsers = total / 2;
    rule.perOtherUser = std::max<size_t>(1, total / 8);
    return rule;
}

CallerShares& CallerShares::process() {
    // Never destroyed: accepts may run while the process exits.
    static CallerShares* shares = [] {
        auto* made = new CallerShares();
        made->setRule(Resource::Connections, connectionRule(softDescriptorLimit(), descriptorsInUse()));
        made->setRule(Resource::RequestBytes, requestBytesRule());
        made->setRule(Resource::Calls, callRule(CallLimiter::kDefaultTotal));
        return made;
    }();
    return *shares;
}

CallerShares::CallerShares() : mOwnUser(static_cast<uint32_t>(geteuid())) {}

void CallerShares::setDesktopUser(uint32_t uid) {
    Vey::Thread::LockGuard lock(mMutex);
    const uint32_t before = mDesktopUser.load();
    if (before == uid) {
        return;
    }
    for (Ledger& ledger : mLedgers) {
        for (const auto& [user, held] : ledger.users) {
            const bool was = reservedAs(user, before);
            const bool is = reservedAs(user, uid);
            if (was && !is) {
                ledger.otherUsersHeld += held;
            } else if (!was && is) {
                ledger.otherUsersHeld -= std::min(ledger.otherUsersHeld, held);
            }
        }
    }
    mDesktopUser = uid;
}

void CallerShares::setRule(Resource resource, const ShareRule& rule) {
    Vey::Thread::LockGuard lock(mMutex);
    of(mLedgers, resource).rule = rule;
}

ShareRule CallerShares::rule(Resource resource) const {
    Vey::Thread::LockGuard lock(mMutex);
    return of(mLedgers, resource).rule;
}

ShareRefusal CallerShares::take(Resource resource, uint32_t uid, size_t amount) {
    Vey::Thread::LockGuard lock(mMutex);
    Ledger& ledger = of(mLedgers, resource);
    const auto user = ledger.users.find(uid);
    const size_t userHeld = user == ledger.users.end() ? 0 : user->second;
    const bool onReservedSide = reservedAs(uid, mDesktopUser.load());
    const ShareRefusal refusal =
        checkShare(ledger.rule, onReservedSide, ledger.held, ledger.otherUsersHeld, userHeld, amount);
    if (refusal != ShareRefusal::None || amount == 0) {
        return refusal;
    }
    ledger.users[uid] += amount;
    ledger.held += amount;
    if (!onReservedSide) {
        ledger.otherUsersHeld += amount;
    }
    return ShareRefusal::None;
}

size_t CallerShares::give(Resource resource, uint32_t uid, size_t amount) {
    Vey::Thread::LockGuard lock(mMutex);
    Ledger& ledger = of(mLedgers, resource);
    const auto user = ledger.users.find(uid);
    if (user == ledger.users.end()) {
        return ledger.held;
    }
    const size_t given = std::min(user->second, amount);
    if ((user->second -= given) == 0) {
        ledger.users.erase(user);
    }
    ledger.held -= given;
    if (!reservedAs(uid, mDesktopUser.load())) {
        ledger.otherUsersHeld -= std::min(ledger.otherUsersHeld, given);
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
    return user == ledger.users.end() ? 0 : user->second;
}

size_t CallerShares::heldByOtherUsers(Resource resource) const {
    Vey::Thread::LockGuard lock(mMutex);
    return of(mLedgers, resource).otherUsersHeld;
}

} // namespace vyx::services::ipc
