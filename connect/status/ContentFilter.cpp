/*
 * Decides which statuses a status stream sends: add only ever widens the choice, and matches tests
 * one status against it.
 */
#include "connect/status/ContentFilter.h"

#include "connect/status/ContentState.h"

namespace vyx::apps {

void ContentFilter::add(const std::string& id) {
    if (mMode == Mode::All) {
        return;
    }
    if (id == "*all") {
        mMode = Mode::All;
        // Every status matches from here on, so the listed ids are dropped.
        mIds.clear();
        return;
    }
    if (id == "*installed") {
        mMode = Mode::ListedAndInstalled;
    }
    mIds.insert(id);
}

bool ContentFilter::matches(const connect::ContentStatus& status) const {
    if (mMode == Mode::All) {
        return true;
    }
    if (mIds.count(status.content_id()) != 0) {
        return true;
    }
    return mMode == Mode::ListedAndInstalled && isInstalled(status.state());
}

} // namespace vyx::apps
