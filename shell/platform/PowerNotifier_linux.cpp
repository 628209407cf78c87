/*
 * Turns logind's sleep signal into callbacks on one worker thread per subscription.
 * subscribeSuspendResume opens the bus, adds the signal match and starts run, which lets sd-bus
 * dispatch to onPrepareForSleep and then blocks in poll until the bus or the eventfd has
 * something. Once that thread runs, it alone uses the bus; unsubscribeSuspendResume reaches it
 * through the atomics, the eventfd and the thread handle.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "base/thread/ThreadStartHooks.h"
#include "foundation/logging/Log.h"
#include "shell/platform/PowerEvents.h"
#include "shell/platform/PowerNotifier.h"

// logind announces sleep on the system bus: PrepareForSleep(true) before it, (false) after it.
namespace vyx::services::platform {

namespace {

// Destroying a joinable std::thread terminates the process, so a record is deleted only before its
// thread started, after the join, or by the thread itself once detached.
struct Subscription {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    int wakeFd = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> releaseOnExit{false};
    std::thread thread;
    PowerNotificationCallback callback = nullptr;
    void* context = nullptr;

    ~Subscription() {
        // Both calls accept null, so a record whose setup stopped halfway can be deleted too.
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
        if (wakeFd >= 0) {
            close(wakeFd);
        }
    }
};

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    auto* s = static_cast<Subscription*>(userdata);
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) {
        return 0; // a malformed signal is not ours to act on
    }
    // Several messages can be dispatched in a row, so a stop requested in between still has to
    // hold back the callback.
    if (!s->stop.load()) {
        s->callback(s->context, sleeping ? kPowerSuspending : kPowerResumeAutomatic, nullptr);
    }
    return 0;
}

void run(Subscription* s) {
    Vey::Thread::RunThreadStartHooks();
    while (!s->stop.load()) {
        int r = 0;
        // A positive result means progress was made. Messages already read into sd-bus's own queue
        // would not wake poll, so the queue is emptied before blocking.
        do {
            r = sd_bus_process(s->bus, nullptr);
        } while (r > 0 && !s->stop.load());
        if (r < 0 || s->stop.load()) {
            break; // the bus went away: no further notifications
        }
        pollfd fds[2] = {{sd_bus_get_fd(s->bus), static_cast<short>(sd_bus_get_events(s->bus)), 0},
                         {s->wakeFd, POLLIN, 0}};
        uint64_t usec = 0;
        int timeoutMs = -1;
        if (sd_bus_get_timeout(s->bus, &usec) > 0 && usec != UINT64_MAX) {
            timeoutMs = 1000; // sd-bus keeps its own deadlines; look again shortly
        }
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
            break;
        }
    }
    // Set when the callback unsubscribed on this very thread, where no one else is left to join
    // and delete.
    if (s->releaseOnExit.load()) {
        delete s;
    }
}

} // namespace

void* subscribeSuspendResume(PowerNotificationCallback callback, void* context) {
    auto* s = new Subscription();
    s->callback = callback;
    s->context = context;
    int r = sd_bus_open_system(&s->bus);
    if (r >= 0) {
        r = sd_bus_match_signal(s->bus, &s->slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", &onPrepareForSleep, s);
    }
    if (r >= 0) {
        s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // sd-bus reports errors as negative errno values; the eventfd failure takes the same form
        // so that strerror(-r) below fits both.
        r = s->wakeFd >= 0 ? 0 : -errno;
    }
    if (r < 0) {
        VYX_LOG_ERROR("Unable to subscribe to power notifications (%s)", std::strerror(-r));
        delete s;
        return nullptr;
    }
    s->thread = std::thread(run, s);
    return s;
}

void unsubscribeSuspendResume(void* handle) {
    auto* s = static_cast<Subscription*>(handle);
    if (s == nullptr) {
        return;
    }
    // The flag comes before the wake-up, so a thread roused from an unlimited poll already finds
    // it set.
    s->stop.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(s->wakeFd, &one, sizeof(one));
    if (s->thread.get_id() == std::this_thread::get_id()) {
        // A listener unregistering itself: the thread frees the record once the callback returns.
        s->releaseOnExit.store(true);
        s->thread.detach();
        return;
    }
    s->thread.join();
    delete s;
}

} // namespace vyx::services::platform
