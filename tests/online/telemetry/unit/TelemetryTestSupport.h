/*
 * Lets tests run telemetry code without real time or a network. The fixed clock derives its
 * answers from one stored second, while the recording transport hands out a callable that stores
 * what it is given and returns a scripted success or failure. Posts may arrive on another thread,
 * so the recorder locks its state and a test polls with the wait helper before reading copies of
 * the posts.
 */
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/clock/IClock.h"
#include "online/telemetry/TelemetryTypes.h"

namespace vyx::test {

// A clock that stands still at the given second.
class FixedClock : public vyx::IClock {
public:
    explicit FixedClock(int64_t seconds) : mSeconds(seconds) {}
    int64_t nowSeconds() const override { return mSeconds; }
    int64_t secondsSince(int64_t s) const override { return mSeconds - s; }
    int64_t now() const override { return mSeconds * kTicksPerSecond; }
    int64_t since(int64_t ticks) const override { return now() - ticks; }

private:
    int64_t mSeconds;
};

// Records every post handed to the telemetry transport and answers from a script (true once the
// script is used up).
class RecordingTransport {
public:
    struct Post {
        std::string url;
        std::unordered_map<std::string, std::string> headers;
        std::string body;
    };

    // The callable captures this recorder, so the recorder must outlive whatever holds it.
    vyx::services::TelemetryTransport transport() {
        return [this](const std::string& url, std::unordered_map<std::string, std::string> headers,
                      std::string body) {
            Vey::Thread::LockGuard lock(mMutex);
            mPosts.push_back({url, std::move(headers), std::move(body)});
            if (mAnswers.empty()) {
                return mDefault;
            }
            // Answers are used up in order: after script({false, true}, false) the posts get
            // false, true, then false from there on.
            const bool answer = mAnswers.front();
            mAnswers.erase(mAnswers.begin());
            return answer;
        };
    }
    void script(std::vector<bool> answers, bool otherwise = true) {
        Vey::Thread::LockGuard lock(mMutex);
        mAnswers = std::move(answers);
        mDefault = otherwise;
    }
    std::vector<Post> posts() const {
        Vey::Thread::LockGuard lock(mMutex);
        return mPosts;
    }
    // Filters a copy taken by posts(), so the mutex is not held during the search and must not be
    // taken here again.
    std::vector<Post> postsTo(const std::string& url) const {
        std::vector<Post> out;
        for (const Post& post : posts()) {
            if (post.url == url) {
                out.push_back(post);
            }
        }
        return out;
    }

private:
    mutable Vey::Thread::StdMutex mMutex;
    std::vector<Post> mPosts VEY_GUARDED_BY(mMutex);
    std::vector<bool> mAnswers VEY_GUARDED_BY(mMutex);
    bool mDefault VEY_GUARDED_BY(mMutex) = true;
};

// The condition is tested before the deadline, so one that already holds succeeds even with ms =
// 0.
inline bool waitUntil(const std::function<bool()>& done, int ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace vyx::test
