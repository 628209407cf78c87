/*
 * Online services that never touch the network and instead report start, stop and set-up calls as
 * lines of text. The caller hands in a trace function; the services keep it and pass a copy on to
 * the telemetry manager they create. The lines come out in call order, so a reader can check the
 * order in which the application starts and stops its online parts.
 */
#include <functional>
#include <memory>
#include <string>

#include "OnlineStandIns.h"

namespace appmain {

namespace {

class NullTelemetry : public vyx::foundation::ITelemetry {
public:
    explicit NullTelemetry(std::function<void(const std::string&)> trace) : mTrace(std::move(trace)) {}
    // The only line this class writes. It shows when the manager is really freed, and so whether
    // that happens after "online stopTelemetry".
    ~NullTelemetry() override { mTrace("online telemetry manager destroyed"); }
    void setCorrelationId(const std::string&) override {}
    void setSessionId(const std::string&) override {}
    void setUserId(const std::string&) override {}
    void setSubscriptionLevel(const std::string&, const std::string&) override {}
    void setContextAttribute16(const std::string&) override {}
    void setMachineHash(const std::string&) override {}
    void setOsVersion(const std::string&) override {}
    void setLocale(const std::string&) override {}
    void setCountry(const std::string&) override {}
    void send(const vyx::foundation::TelemetryEvent&) override {}
    void sendCheckpoint(const vyx::foundation::TelemetryEvent&) override {}

private:
    // Must hold a callable function, since calling an empty std::function throws, and here that
    // would happen in a destructor.
    std::function<void(const std::string&)> mTrace;
};

class FakeOnlineServices : public vyx::apps::IOnlineServices {
public:
    explicit FakeOnlineServices(std::function<void(const std::string&)> trace) : mTrace(std::move(trace)) {}

    std::unique_ptr<vyx::foundation::ITelemetry> createTelemetryManager() override {
        mTrace("online createTelemetryManager");
        // The manager gets a copy of the function, not a reference, so it can still trace if it
        // outlives the services.
        return std::make_unique<NullTelemetry>(mTrace);
    }
    void setTelemetryClock(vyx::foundation::ITelemetry*, const vyx::IClock* clock) override {
        // Tells a clock being attached from one being taken away, as the same call serves both.
        mTrace(std::string("online setTelemetryClock ") + (clock != nullptr ? "clock" : "null"));
    }
    void startTelemetry(vyx::foundation::ITelemetry*, const std::string&,
                        vyx::apps::TelemetrySendFn) override {
        mTrace("online startTelemetry");
    }
    void stopTelemetry(vyx::foundation::ITelemetry*) override { mTrace("online stopTelemetry"); }
    void startHttpService(vyx::foundation::WorkQueueHandle queue) override {
        // The queue's name is part of the line, so the trace also shows which work queue the
        // service was given.
        mTrace("online startHttpService " + queue.name());
    }
    void stopHttpService() override { mTrace("online stopHttpService"); }
    void initGraphQl(vyx::foundation::WorkQueueHandle queue) override {
        mTrace("online initGraphQl " + queue.name());
    }
    void termGraphQl() override { mTrace("online termGraphQl"); }
    // Answers success at once and leaves no line. 200 is the status the telemetry transport takes
    // as done, so no retry follows.
    int32_t postAndWait(const std::string&, vyx::apps::TelemetryHeaders, std::string, int64_t) override {
        return 200;
    }

private:
    std::function<void(const std::string&)> mTrace;
};

} // namespace

std::unique_ptr<vyx::apps::IOnlineServices>
makeFakeOnlineServices(std::function<void(const std::string&)> trace) {
    return std::make_unique<FakeOnlineServices>(std::move(trace));
}

} // namespace appmain
