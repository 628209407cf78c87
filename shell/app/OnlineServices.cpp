/*
 * Holds the installed implementation in one atomic process-wide pointer, so a reader sees the old
 * or new one, never a torn value.
 */
#include "shell/app/OnlineServices.h"

#include <atomic>

namespace vyx::apps {

namespace {
std::atomic<IOnlineServices*> gOnlineServices{nullptr};
} // namespace

void setOnlineServices(IOnlineServices* services) {
    gOnlineServices.store(services);
}

IOnlineServices* onlineServices() {
    return gOnlineServices.load();
}

} // namespace vyx::apps
