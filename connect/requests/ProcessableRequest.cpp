/*
 * Works requests forward one step per call, so a single thread can serve many without blocking. A
 * request runs onStart on its first step and onUpdate on later ones, and its list drops it once it
 * is finished or cancelled. The list keeps bare pointers, so a request has to be removed before it
 * is deleted.
 */
#include "connect/requests/ProcessableRequest.h"

#include <algorithm>
#include <atomic>

namespace vyx::apps {

namespace {
// Requests are created on the server's completion-queue thread and on the thread that starts it.
std::atomic<int32_t> gNextRequestId{0};
} // namespace

ProcessableRequest::ProcessableRequest() : mId(gNextRequestId++) {}

ProcessableRequest::~ProcessableRequest() = default;

bool ProcessableRequest::process() {
    if (mStarted) {
        onUpdate();
    } else {
        onStart();
        mStarted = true;
    }
    return mFinished || mCancelled;
}

void ProcessableRequest::cancel() {
    onCancel();
    mCancelled = true;
}

void RequestList::add(ProcessableRequest* request) {
    (void)remove(request);
    mRequests.push_back(request);
}

bool RequestList::remove(ProcessableRequest* request) {
    const auto it = std::find(mRequests.begin(), mRequests.end(), request);
    if (it == mRequests.end()) {
        return false;
    }
    mRequests.erase(it);
    return true;
}

bool RequestList::contains(const ProcessableRequest* request) const {
    return std::find(mRequests.begin(), mRequests.end(), request) != mRequests.end();
}

// One pass over the list. In serial mode an unfinished or waiting head ends the pass: with A, B,
// C, if A finishes it is erased, B slides to index 0 and is stepped at once, and C stays untouched
// while B is unfinished.
void RequestList::step() {
    size_t i = 0;
    while (i < mRequests.size()) {
        ProcessableRequest* request = mRequests[i];
        if (request->finished() || request->cancelled()) {
            mRequests.erase(mRequests.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (!request->waiting() && request->process()) {
            mRequests.erase(mRequests.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (mMode == Mode::Serial) {
            return;
        }
        ++i;
    }
}

void RequestList::cancelAll() {
    // A copy: onCancel may end calls whose events reach the owner later, never this list.
    const std::vector<ProcessableRequest*> requests = mRequests;
    for (ProcessableRequest* request : requests) {
        request->cancel();
    }
    mRequests.clear();
}

} // namespace vyx::apps
