/*
 * Answers the two status calls from the tracker's table, one with a single reply and the other
 * with a long stream. The stream queues a snapshot of the matching statuses, writes the first and
 * then listens for changes, which join the same queue. Each onUpdate sends one more record, and
 * mNextIndex marks the next one to go.
 */
#include "connect/status/StatusRequests.h"

#include "connect/offers/BigStoreIdMapper.h"
#include "connect/requests/RequestTelemetry.h"
#include "connect/status/ContentStatusTracker.h"

namespace vyx::apps {

namespace {

// Used when no requested product is known; an empty id list reports it in telemetry only, while
// the client gets INVALID_ARGUMENT.
constexpr int32_t kContentIdNotFound = -1007;

} // namespace

GetStatusRequest::GetStatusRequest(ContentStatusTracker& tracker)
    : GetStatusCall(DispatchId::GetStatus), mTracker(tracker) {}

void GetStatusRequest::onStart() {
    sendRequestTelemetryStart(*this, "connect.getStatus");
    connect::GetStatusReply answer;
    for (const std::string& contentId : request.content_id()) {
        if (contentId == "*all") {
            for (const connect::ContentStatus& status : mTracker.all()) {
                *answer.add_content_info() = status;
            }
            continue;
        }
        const std::string slug = BigStoreIdMapper::findByMicrosoftId(contentId).gameSlug;
        // The check keeps at from throwing. Unknown ids are left out without an error: two known
        // ids and one unknown give two records and code 0. An id listed twice is answered twice.
        if (mTracker.contains(slug)) {
            *answer.add_content_info() = mTracker.at(slug);
        }
    }
    answer.mutable_status()->set_code(0);
    if (answer.content_info_size() > 0) {
        sendRequestTelemetryEnd(*this, "connect.getStatus", 0, "Success");
    } else {
        answer.mutable_status()->set_code(kContentIdNotFound);
        answer.mutable_status()->set_message("ContentId not found");
        sendRequestTelemetryEnd(*this, "connect.getStatus", kContentIdNotFound, "ContentId not found");
    }
    reply(answer);
}

MonitorStatusRequest::MonitorStatusRequest(ContentStatusTracker& tracker)
    : MonitorStatusCall(DispatchId::MonitorStatus), mTracker(tracker) {}

// The listener captures this, so it must not outlive the call object.
MonitorStatusRequest::~MonitorStatusRequest() {
    removeListener();
}

void MonitorStatusRequest::onStart() {
    sendRequestTelemetryStart(*this, "connect.monitorStatus");
    if (request.content_id().empty()) {
        sendRequestTelemetryEnd(*this, "connect.monitorStatus", kContentIdNotFound,
                                "content id list may not be empty");
        end(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "content id list may not be empty"));
        return;
    }
    for (const std::string& contentId : request.content_id()) {
        mFilter.add(contentId);
    }
    // The snapshot and the registration below happen in one call on the tracker's thread, so no
    // change falls between them. An empty snapshot writes nothing and leaves the stream open.
    mPending = mTracker.query(mFilter);
    mNextIndex = 0;
    writeNext();
    // Changes arrive on this same thread ("kernel0"), so the pending records need no lock.
    mListenerId = mTracker.statusListeners.addListener([this](const connect::ContentStatus& status) {
        if (mFilter.matches(status)) {
            mPending.push_back(status);
        }
    });
}

void MonitorStatusRequest::onUpdate() {
    writeNext();
}

void MonitorStatusRequest::writeNext() {
    if (mNextIndex >= mPending.size()) {
        return;
    }
    // gRPC serializes the message within Write, so the record may be cleared below while the write
    // is still in flight.
    writer.Write(mPending[mNextIndex], this->tag());
    ++mNextIndex;
    // With three records queued the index goes 1, 2, then back to 0 with an empty queue, and the
    // next change is stored at index 0.
    if (mNextIndex == mPending.size()) {
        // A long-lived stream keeps only what it has not written yet.
        mPending.clear();
        mNextIndex = 0;
    }
    setWaiting(true);
}

void MonitorStatusRequest::onCancel() {
    // Removed first, so that no further change is queued for a call that is ending.
    removeListener();
    sendRequestTelemetryEnd(*this, "connect.monitorStatus", 0, "Cancel");
    MonitorStatusCall::onCancel();
}

void MonitorStatusRequest::removeListener() {
    if (mListenerId != 0) {
        (void)mTracker.statusListeners.removeListener(mListenerId);
        mListenerId = 0;
    }
}

} // namespace vyx::apps
