#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyx::apps {

// A call the bridge works on a step at a time on the kernel thread instead of blocking. Subclasses
// answer in onStart or later in onUpdate, and call finish once the final answer is written.
class ProcessableRequest {
public:
    ProcessableRequest();
    virtual ~ProcessableRequest();
    ProcessableRequest(const ProcessableRequest&) = delete;
    ProcessableRequest& operator=(const ProcessableRequest&) = delete;

    // One step: onStart the first time, onUpdate after; true when finished or cancelled afterwards.
    bool process();
    // onCancel, then marks the request cancelled.
    void cancel();
    void finish() { mFinished = true; }

    int32_t id() const { return mId; }
    bool started() const { return mStarted; }
    bool waiting() const { return mWaiting; }
    bool cancelled() const { return mCancelled; }
    bool finished() const { return mFinished; }
    void setWaiting(bool waiting) { mWaiting = waiting; }

protected:
    virtual void onStart() = 0;
    virtual void onUpdate() { finish(); }
    virtual void onCancel() = 0;

private:
    bool mStarted = false;
    bool mWaiting = false;
    bool mCancelled = false;
    bool mFinished = false;
    int32_t mId;
};

// Requests stepped side by side (parallel) or strictly one after the other (serial). The list
// never owns or deletes a request.
class RequestList {
public:
    enum class Mode : int32_t { Parallel = 0, Serial = 1 };

    explicit RequestList(Mode mode) : mMode(mode) {}
    ~RequestList() = default;
    RequestList(const RequestList&) = delete;
    RequestList& operator=(const RequestList&) = delete;

    // Moves an entry already listed to the back.
    void add(ProcessableRequest* request);
    [[nodiscard]] bool remove(ProcessableRequest* request);
    void step();
    void cancelAll();

    Mode mode() const { return mMode; }
    size_t size() const { return mRequests.size(); }
    bool contains(const ProcessableRequest* request) const;

private:
    Mode mMode;
    std::vector<ProcessableRequest*> mRequests;
};

} // namespace vyx::apps
