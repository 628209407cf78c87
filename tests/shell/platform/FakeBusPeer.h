#pragma once

// A peer on the private bus, served on a thread of its own: stands in for systemd or logind.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace vyxtest {

class FakeBusPeer {
public:
    // `setup` runs on the peer's connection before serving starts (names, objects).
    bool start(const std::string& address, const std::string& wellKnownName,
               const std::function<bool(sd_bus*)>& setup) {
        if (sd_bus_new(&mBus) < 0 || sd_bus_set_address(mBus, address.c_str()) < 0 ||
            sd_bus_set_bus_client(mBus, 1) < 0 || sd_bus_start(mBus) < 0) {
            return false;
        }
        if (!wellKnownName.empty() && sd_bus_request_name(mBus, wellKnownName.c_str(), 0) < 0) {
            return false;
        }
        if (setup && !setup(mBus)) {
            return false;
        }
        mStop = false;
        mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        mThread = std::thread([this] { serve(); });
        return true;
    }

    // Stops serving and leaves the bus.
    void stop() {
        if (mThread.joinable()) {
            mStop = true;
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(mWake, &one, sizeof(one));
            mThread.join();
        }
        if (mWake >= 0) {
            close(mWake);
            mWake = -1;
        }
        sd_bus_flush_close_unref(mBus);
        mBus = nullptr;
    }

    ~FakeBusPeer() { stop(); }

    // Runs `use` with the peer's connection while its serving thread keeps off it: an sd-bus
    // connection must never be used from two threads at once.
    template <typename Use>
    auto withBus(Use&& use) {
        std::lock_guard<std::mutex> lock(mMutex);
        return use(mBus);
    }

private:
    void serve() {
        while (!mStop) {
            pollfd fds[2] = {{-1, 0, 0}, {mWake, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mMutex);
                int r = 0;
                do {
                    r = sd_bus_process(mBus, nullptr);
                } while (r > 0 && !mStop);
                if (r < 0) {
                    return;
                }
                fds[0] = {sd_bus_get_fd(mBus), static_cast<short>(sd_bus_get_events(mBus)), 0};
            }
            // Bounded so that messages queued by withBus() are written out soon.
            poll(fds, 2, 50);
        }
    }

    std::mutex mMutex;
    sd_bus* mBus = nullptr;
    int mWake = -1;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace vyxtest
