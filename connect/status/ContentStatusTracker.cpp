/*
 * Keeps one status per game slug and turns the background service's notifications into changes of
 * it. Most handlers copy the stored status, alter the fields the message speaks of and pass the
 * copy to upsert, which compares, stores and tells the listeners. onInstallStatus also resets
 * states in place, so it makes a comparison of its own afterwards. Entries are added in upsert
 * alone and are not removed, which keeps every slug in mOrder present in mTable.
 */
#include "connect/status/ContentStatusTracker.h"

#include <google/protobuf/util/message_differencer.h>

#include "connect/offers/BigStoreIdMapper.h"
#include "connect/status/ContentFilter.h"

namespace vyx::apps {

namespace {

namespace content = domain::messages::content;
namespace download = domain::messages::download;

bool sameStatus(const connect::ContentStatus& a, const connect::ContentStatus& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// The install phase that takes precedence over the install status in onInstallUpdated.
constexpr int32_t kFinalizePhase = 128;

} // namespace

ContentStatusTracker::ContentStatusTracker(IInstallNotifications& client) : mClient(client) {}

// The registered callbacks capture this, so they have to go before the object does; the client
// must outlive the tracker.
ContentStatusTracker::~ContentStatusTracker() {
    unsubscribe();
}

void ContentStatusTracker::start() {
    // Seeding comes first because the progress, size and error handlers ignore slugs that are not
    // in the table. A seeded entry has a content id, no offer id and the default state.
    for (const OfferRecord& record : BigStoreIdMapper::allOffers()) {
        connect::ContentStatus status;
        status.set_content_id(record.microsoftId);
        (void)upsert(status, record.gameSlug, "");
    }
    // The subscriptions are in place before the full status is requested, so its answer finds a
    // listener.
    mDownloadProgressId = mClient.downloadProgressListeners.addListener(
        [this](const download::DownloadProgressUpdate& update) { onDownloadProgress(update); });
    mDownloadSizeId = mClient.downloadSizeListeners.addListener(
        [this](const download::DownloadSize& sizes) { onDownloadSize(sizes); });
    mInstallErrorId = mClient.installErrorListeners.addListener(
        [this](const content::InstallErrorOccurred& error) { onInstallError(error); });
    mInstallUpdatedId = mClient.installUpdatedListeners.addListener(
        [this](const content::InstallUpdated& update) { onInstallUpdated(update); });
    mInstallStatusId = mClient.installStatusListeners.addListener(
        [this](const content::InstallStatus& status) { onInstallStatus(status); });
    (void)mClient.requestInstallStatusInfo();
}

// An id of 0 means not subscribed. An id is cleared only when the removal succeeds, so a repeated
// call skips what is already gone.
void ContentStatusTracker::unsubscribe() {
    if (mDownloadProgressId != 0 && mClient.downloadProgressListeners.removeListener(mDownloadProgressId)) {
        mDownloadProgressId = 0;
    }
    if (mDownloadSizeId != 0 && mClient.downloadSizeListeners.removeListener(mDownloadSizeId)) {
        mDownloadSizeId = 0;
    }
    if (mInstallErrorId != 0 && mClient.installErrorListeners.removeListener(mInstallErrorId)) {
        mInstallErrorId = 0;
    }
    if (mInstallUpdatedId != 0 && mClient.installUpdatedListeners.removeListener(mInstallUpdatedId)) {
        mInstallUpdatedId = 0;
    }
    if (mInstallStatusId != 0 && mClient.installStatusListeners.removeListener(mInstallStatusId)) {
        mInstallStatusId = 0;
    }
}

bool ContentStatusTracker::contains(const std::string& slug) const {
    return mTable.count(slug) != 0;
}

// Throws std::out_of_range for an unknown slug.
connect::ContentStatus ContentStatusTracker::at(const std::string& slug) const {
    return mTable.at(slug).status;
}

// An empty result means either an unknown slug or an entry that has no offer id yet.
std::string ContentStatusTracker::offerIdOf(const std::string& slug) const {
    const auto it = mTable.find(slug);
    return it != mTable.end() ? it->second.offerId : std::string();
}

std::vector<connect::ContentStatus> ContentStatusTracker::all() const {
    std::vector<connect::ContentStatus> statuses;
    statuses.reserve(mOrder.size());
    for (const std::string& slug : mOrder) {
        statuses.push_back(mTable.at(slug).status);
    }
    return statuses;
}

std::vector<connect::ContentStatus> ContentStatusTracker::query(const ContentFilter& filter) const {
    std::vector<connect::ContentStatus> statuses;
    for (const std::string& slug : mOrder) {
        const connect::ContentStatus& status = mTable.at(slug).status;
        if (filter.matches(status)) {
            statuses.push_back(status);
        }
    }
    return statuses;
}

// A new slug always counts as a change. For a known one the offer id is replaced even when the
// status is equal, and that alone tells nobody.
bool ContentStatusTracker::upsert(const connect::ContentStatus& status, const std::string& slug,
                                  const std::string& offerId) {
    const auto it = mTable.find(slug);
    bool changed = false;
    if (it == mTable.end()) {
        mTable.emplace(slug, Entry{status, offerId});
        mOrder.push_back(slug);
        changed = true;
    } else {
        if (!sameStatus(it->second.status, status)) {
            it->second.status = status;
            changed = true;
        }
        it->second.offerId = offerId;
    }
    // The table already holds the new status here, so a listener that reads the tracker sees the
    // value it was told.
    if (changed) {
        statusListeners.notifyListeners(status);
    }
    return changed;
}

// Starts from an empty message, so progress figures and a transition code stored earlier are not
// carried over.
connect::ContentStatus ContentStatusTracker::freshStatus(const content::InstallInfo& info) {
    connect::ContentStatus status;
    status.set_state(toContentState(info.installStatus));
    status.set_prev_state(toContentState(info.previousInstallStatus));
    status.set_content_id(BigStoreIdMapper::findByGameSlug(info.slug).microsoftId);
    status.set_progress_unit(connect::UNIT_BYTES);
    return status;
}

void ContentStatusTracker::onDownloadProgress(const download::DownloadProgressUpdate& update) {
    const auto it = mTable.find(update.slug);
    if (it == mTable.end()) {
        return;
    }
    // Work on a copy: changing the entry in place would leave upsert two equal statuses and
    // silence the listeners. With 10 of 100 bytes stored, an update to 40 of 100 is announced, and
    // the same update repeated is not.
    connect::ContentStatus status = it->second.status;
    status.set_progress_numerator(static_cast<int64_t>(update.bytesDownloaded));
    status.set_progress_denominator(static_cast<int64_t>(update.bytesTotal));
    (void)upsert(status, update.slug, update.offerId);
}

void ContentStatusTracker::onDownloadSize(const download::DownloadSize& sizes) {
    for (const download::DownloadSizeEntry& entry : sizes.entries) {
        const auto it = mTable.find(entry.slug);
        if (it == mTable.end()) {
            continue;
        }
        // Only the total changes; the bytes downloaded so far stay as stored.
        connect::ContentStatus status = it->second.status;
        status.set_progress_denominator(static_cast<int64_t>(entry.bytesTotal));
        (void)upsert(status, entry.slug, entry.offerId);
    }
}

void ContentStatusTracker::onInstallError(const content::InstallErrorOccurred& error) {
    const auto it = mTable.find(error.slug);
    if (it == mTable.end()) {
        return;
    }
    // The state stays as it was, only the transition code reports the error. A second error in a
    // row gives an equal status and is not announced; the next onInstallUpdated overwrites the
    // code.
    connect::ContentStatus status = it->second.status;
    status.set_transition_code(connect::TRANSITION_ERROR_OCCURRED);
    (void)upsert(status, error.slug, error.offerId);
}

void ContentStatusTracker::onInstallStatus(const content::InstallStatus& answer) {
    // Every game the answer omits is not installed. A status changed that way reaches the listeners
    // too, once, so that status streams do not keep showing the old state.
    std::unordered_map<std::string, connect::ContentStatus> before;
    before.reserve(mTable.size());
    // The reset bypasses upsert so that no listener sees this interim state; before keeps the
    // values needed to tell real changes afterwards.
    for (auto& [slug, entry] : mTable) {
        before.emplace(slug, entry.status);
        entry.status.set_state(connect::STATE_NOT_INSTALLED);
    }
    for (const content::InstallInfo& info : answer.installInfos) {
        if (info.slug.empty()) {
            continue;
        }
        // A slug upsert has announced leaves before, or the last loop could announce it again. If
        // the fresh status equals the reset entry, upsert stays silent and the slug remains, so a
        // game that went from ready to not installed is still compared with its old value below.
        if (upsert(freshStatus(info), info.slug, info.offerId)) {
            before.erase(info.slug);
        }
    }
    // Walks mOrder because before is unordered; a slug missing from before was announced above or
    // was first stored by this answer.
    for (const std::string& slug : mOrder) {
        const auto old = before.find(slug);
        if (old == before.end()) {
            continue;
        }
        const connect::ContentStatus& now = mTable.at(slug).status;
        if (!sameStatus(old->second, now)) {
            statusListeners.notifyListeners(now);
        }
    }
}

void ContentStatusTracker::onInstallUpdated(const content::InstallUpdated& update) {
    for (const content::InstallInfo& info : update.installInfos) {
        if (info.slug.empty()) {
            continue;
        }
        const auto it = mTable.find(info.slug);
        if (it == mTable.end()) {
            (void)upsert(freshStatus(info), info.slug, info.offerId);
            continue;
        }
        connect::ContentStatus status = it->second.status;
        // Read before set_state below, since both the previous state and the transition code
        // depend on the old state.
        const int32_t stored = status.state();
        // toContentState has no number for finalizing, so the stored state is the only source for
        // it. With finalizing stored, an update with status 5 and previous status 2 gives
        // STATE_READY with finalizing as the previous state, not STATE_INSTALL_ACTIVE.
        status.set_prev_state(stored == connect::STATE_INSTALL_FINALIZING
                                  ? connect::STATE_INSTALL_FINALIZING
                                  : toContentState(info.previousInstallStatus));
        status.set_state(info.installPhase == kFinalizePhase ? connect::STATE_INSTALL_FINALIZING
                                                             : toContentState(info.installStatus));
        // Any update that arrives while the stored state is cancelling is marked cancelled,
        // whatever its new state; every other update sets the code back to normal.
        status.set_transition_code(stored == connect::STATE_INSTALL_CANCELLING ? connect::TRANSITION_CANCELLED
                                                                               : connect::TRANSITION_NORMAL);
        (void)upsert(status, info.slug, info.offerId);
    }
}

} // namespace vyx::apps
