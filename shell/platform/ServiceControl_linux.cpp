/*
 * Implements Win32Service with D-Bus calls to systemd. open has to come first: it connects to the
 * system bus, has LoadUnit turn the unit name into an object path and keeps both in Impl. getState
 * then reads two properties of that object and folds them into one ServiceState, while
 * startService addresses the manager by unit name. Failed calls leave their text in lastError,
 * which lastErrorText hands to the caller.
 */
#include <cstring>
#include <string>

#include <systemd/sd-bus.h>

#include "foundation/logging/Log.h"
#include "shell/platform/ServiceControl.h"

// The service manager is systemd, reached over the system bus: a service "X" is the unit
// "X.service".
namespace vyx::services::platform {

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";

// Prefers the message sent by the bus peer, then the error's name, and falls back to the errno
// text. `r` may have either sign.
std::string errorText(const sd_bus_error* error, int r) {
    if (error != nullptr && sd_bus_error_is_set(error)) {
        return error->message != nullptr ? error->message : error->name;
    }
    return std::strerror(r < 0 ? -r : r);
}

// The freezer is looked at first because a frozen unit still reports "active" as its ActiveState
// and would otherwise pass for Running. "failed" counts as Stopped, so such a service may be
// started again. Text outside these lists gives Unknown, which waitForState treats as a failed
// query.
ServiceState stateFor(const std::string& active, const std::string& freezer) {
    if (freezer == "frozen") {
        return Paused;
    }
    if (freezer == "freezing") {
        return PausePending;
    }
    if (freezer == "thawing") {
        return ContinuePending;
    }
    if (active == "active" || active == "reloading") {
        return Running;
    }
    if (active == "inactive" || active == "failed") {
        return Stopped;
    }
    if (active == "activating") {
        return StartPending;
    }
    if (active == "deactivating") {
        return StopPending;
    }
    return Unknown;
}

} // namespace

struct Win32Service::Impl {
    sd_bus* bus = nullptr;
    std::string unitPath;
    std::string lastError;

    // Accepts null, which is what `bus` holds before open and after a failed connection.
    ~Impl() { sd_bus_flush_close_unref(bus); }

    // Reads a text property of the unit; false with lastError set on failure.
    bool property(const char* name, std::string& out) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        char* value = nullptr;
        const int r =
            sd_bus_get_property_string(bus, kSystemd, unitPath.c_str(), kUnitInterface, name, &error, &value);
        if (r < 0) {
            lastError = errorText(&error, r);
            sd_bus_error_free(&error);
            return false;
        }
        out = value != nullptr ? value : "";
        // sd-bus allocates the string for the caller, so it is released with free once copied.
        free(value);
        return true;
    }
};

Win32Service::Win32Service(const std::string& name) : mName(name), mImpl(std::make_unique<Impl>()) {}

Win32Service::~Win32Service() = default;

std::string Win32Service::lastErrorText() const {
    return mImpl->lastError;
}

// The access rights are not used; whether a call is permitted is decided by the bus and systemd
// when it is made.
int Win32Service::open(uint32_t /*managerAccess*/, uint32_t /*serviceAccess*/) {
    // A repeated open drops the earlier connection first, so the object never holds two.
    sd_bus_flush_close_unref(mImpl->bus);
    mImpl->bus = nullptr;
    int r = sd_bus_open_system(&mImpl->bus);
    if (r < 0) {
        mImpl->lastError = errorText(nullptr, r);
        VYX_LOG_ERROR("Error opening SCM (%s)", mImpl->lastError.c_str());
        // getState and startService take a null bus as "not connected", so a failed open must
        // leave it null.
        mImpl->bus = nullptr;
        return kOpenFailed;
    }
    const std::string unit = mName + ".service";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(mImpl->bus, kSystemd, kManagerPath, kManagerInterface, "LoadUnit", &error, &reply,
                           "s", unit.c_str());
    if (r < 0) {
        // A missing unit is an expected answer and is returned without an error log.
        const bool missing = sd_bus_error_has_name(&error, "org.freedesktop.systemd1.NoSuchUnit");
        mImpl->lastError = errorText(&error, r);
        sd_bus_error_free(&error);
        if (missing) {
            return kNotInstalled;
        }
        VYX_LOG_ERROR("Error opening service:'%s' (%s)", mName.c_str(), mImpl->lastError.c_str());
        return kOpenFailed;
    }
    const char* path = nullptr;
    r = sd_bus_message_read(reply, "o", &path);
    if (r >= 0 && path != nullptr) {
        // `path` points into the reply message, so it has to be copied before the message is
        // released.
        mImpl->unitPath = path;
    }
    sd_bus_message_unref(reply);
    if (r < 0 || mImpl->unitPath.empty()) {
        mImpl->lastError = errorText(nullptr, r < 0 ? r : -EBADMSG);
        VYX_LOG_ERROR("Error opening service:'%s' (%s)", mName.c_str(), mImpl->lastError.c_str());
        return kOpenFailed;
    }
    // LoadUnit also succeeds for a unit without a unit file and returns an object whose LoadState
    // is "not-found". Without this check a service that is not installed would be reported as
    // opened.
    std::string loadState;
    if (!mImpl->property("LoadState", loadState)) {
        VYX_LOG_ERROR("Error opening service:'%s' (%s)", mName.c_str(), mImpl->lastError.c_str());
        return kOpenFailed;
    }
    return loadState == "not-found" ? kNotInstalled : kOpened;
}

ServiceState Win32Service::getState(uint32_t* waitHint) {
    std::string active;
    std::string freezer;
    if (mImpl->bus == nullptr) {
        mImpl->lastError = std::strerror(ENOTCONN);
    }
    if (mImpl->bus == nullptr || !mImpl->property("ActiveState", active)) {
        VYX_LOG_ERROR("Unable to query service status. Service: '%s' (%s)", mName.c_str(),
                      mImpl->lastError.c_str());
        return Unknown;
    }
    // Older managers have no freezer; such a unit is simply never paused.
    if (!mImpl->property("FreezerState", freezer)) {
        // An empty text matches none of the freezer states, so stateFor decides by ActiveState
        // alone.
        freezer.clear();
    }
    if (waitHint != nullptr) {
        *waitHint = 0; // systemd gives no wait hint
    }
    return stateFor(active, freezer);
}

// True means that systemd accepted the start job, not that the service runs;
// ServiceControlManager::startService waits for that separately. The arguments appear in the log
// only.
bool Win32Service::startService(const std::vector<std::string>& arguments) {
    std::string joined;
    for (const std::string& a : arguments) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += a;
    }
    VYX_LOG_INFO("Starting service '%s', args = '%s'", mName.c_str(), joined.c_str());
    if (mImpl->bus == nullptr) {
        mImpl->lastError = std::strerror(ENOTCONN);
        VYX_LOG_ERROR("Unable to start service: '%s' (%s)", mName.c_str(), mImpl->lastError.c_str());
        return false;
    }
    // A systemd unit takes no start arguments; its unit file carries them.
    const std::string unit = mName + ".service";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Mode "replace" lets this job take the place of a conflicting one already queued for the
    // unit.
    const int r = sd_bus_call_method(mImpl->bus, kSystemd, kManagerPath, kManagerInterface, "StartUnit",
                                     &error, &reply, "ss", unit.c_str(), "replace");
    // Releasing null is allowed, so the failed call, which leaves no reply, needs no branch of its
    // own.
    sd_bus_message_unref(reply);
    if (r < 0) {
        mImpl->lastError = errorText(&error, r);
        sd_bus_error_free(&error);
        VYX_LOG_ERROR("Unable to start service: '%s' (%s)", mName.c_str(), mImpl->lastError.c_str());
        return false;
    }
    return true;
}

} // namespace vyx::services::platform
