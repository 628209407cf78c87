#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "connect/server/PortavoCallData.h"
#include "connect/status/ContentFilter.h"

namespace vyx::apps {

class ContentStatusTracker;

// Answers once with the current status of the requested products ("*all": every tracked game).
class GetStatusRequest : public GetStatusCall {
public:
    explicit GetStatusRequest(ContentStatusTracker& tracker);

protected:
    void onStart() override;

private:
    ContentStatusTracker& mTracker;
};

// Streams the current status of the matching products, then every change, in the order the changes
// happened, with one write in flight at a time, until the call ends.
class MonitorStatusRequest : public MonitorStatusCall {
public:
    explicit MonitorStatusRequest(ContentStatusTracker& tracker);
    ~MonitorStatusRequest() override;

    // Records waiting to be written.
    size_t pendingCount() const { return mPending.size() - mNextIndex; }

protected:
    void onStart() override;
    void onUpdate() override;
    void onCancel() override;

private:
    void writeNext();
    void removeListener();

    ContentStatusTracker& mTracker;
    std::vector<connect::ContentStatus> mPending;
    ContentFilter mFilter;
    size_t mNextIndex = 0;
    int32_t mListenerId = 0;
};

} // namespace vyx::apps
