#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "connect/bgs/IInstallNotifications.h"
#include "connect/status/ContentState.h"
#include "content_control_service.pb.h"
#include "foundation/util/ListenerList.h"

namespace vyx::apps {

class ContentFilter;

// The installation status of every game the bridge knows, keyed by game slug, in the form the partner
// receives it, with the offer id the service last used for it. Seeded from the offer map, kept current
// by the background service's notifications; every new or changed status reaches the status
// listeners. The table is used on "kernel0" only (start runs before that thread exists); the
// listener list has its own mutex.
class ContentStatusTracker {
public:
    explicit ContentStatusTracker(IInstallNotifications& client);
    ~ContentStatusTracker();
    ContentStatusTracker(const ContentStatusTracker&) = delete;
    ContentStatusTracker& operator=(const ContentStatusTracker&) = delete;

    // Seeds one entry per game of the offer map, subscribes, asks for the full status.
    void start();

    bool contains(const std::string& slug) const;
    // The caller checks contains first.
    connect::ContentStatus at(const std::string& slug) const;
    std::string offerIdOf(const std::string& slug) const;
    std::vector<connect::ContentStatus> all() const;
    std::vector<connect::ContentStatus> query(const ContentFilter& filter) const;

    foundation::ListenerList<void(const connect::ContentStatus&)> statusListeners;

    void onDownloadProgress(const domain::messages::download::DownloadProgressUpdate& update);
    void onDownloadSize(const domain::messages::download::DownloadSize& sizes);
    void onInstallError(const domain::messages::content::InstallErrorOccurred& error);
    void onInstallUpdated(const domain::messages::content::InstallUpdated& update);
    void onInstallStatus(const domain::messages::content::InstallStatus& status);

private:
    struct Entry {
        connect::ContentStatus status;
        std::string offerId;
    };

    // True when the listeners were told.
    bool upsert(const connect::ContentStatus& status, const std::string& slug, const std::string& offerId);
    static connect::ContentStatus freshStatus(const domain::messages::content::InstallInfo& info);
    void unsubscribe();

    IInstallNotifications& mClient;
    int32_t mDownloadProgressId = 0;
    int32_t mDownloadSizeId = 0;
    int32_t mInstallErrorId = 0;
    int32_t mInstallUpdatedId = 0;
    int32_t mInstallStatusId = 0;
    std::unordered_map<std::string, Entry> mTable;
    // Table order: slugs in the order they were first stored.
    std::vector<std::string> mOrder;
};

} // namespace vyx::apps
