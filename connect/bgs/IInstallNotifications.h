#pragma once

#include "connect/bgs/GrpcClient.h"
#include "connect/bgs/InstallMessages.h"
#include "foundation/util/ListenerList.h"

namespace vyx::apps {

// What the background service reports about installations, delivered on "kernel0": the four
// notifications and the full-status answer. The content-status tracker listens here.
class IInstallNotifications {
public:
    virtual ~IInstallNotifications() = default;

    // Asks the service for the installation state of every game it knows; the answer reaches
    // installStatusListeners.
    virtual services::ipc::SendResult requestInstallStatusInfo() = 0;

    foundation::ListenerList<void(const domain::messages::download::DownloadProgressUpdate&)>
        downloadProgressListeners;
    foundation::ListenerList<void(const domain::messages::download::DownloadSize&)> downloadSizeListeners;
    foundation::ListenerList<void(const domain::messages::content::InstallErrorOccurred&)>
        installErrorListeners;
    foundation::ListenerList<void(const domain::messages::content::InstallUpdated&)> installUpdatedListeners;
    foundation::ListenerList<void(const domain::messages::content::InstallStatus&)> installStatusListeners;
};

} // namespace vyx::apps
