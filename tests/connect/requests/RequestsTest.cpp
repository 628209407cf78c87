/*
 * Checks how a request list steps, reorders and cancels its requests, which attributes the
 * telemetry events carry, and that a request's printed text leaves its token out. No server takes
 * part. Scripted requests write each callback into a trace vector owned by the test, and the test
 * compares that trace with the order it expects. The requests hold only a reference to the vector,
 * so each test declares it before them.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "connect/requests/ProcessableRequest.h"
#include "connect/requests/RequestTelemetry.h"
#include "connect/server/PortavoCallData.h"
#include "support/RecordingTelemetry.h"

namespace {

using vyx::apps::ProcessableRequest;
using vyx::apps::RequestList;

// A request scripted by the test: it finishes after `steps` calls of process, or waits when told.
class ScriptedRequest : public ProcessableRequest {
public:
    ScriptedRequest(std::vector<std::string>& trace, std::string name, int steps)
        : mTrace(trace), mName(std::move(name)), mSteps(steps) {}

    int updates = 0;
    int cancels = 0;

protected:
    void onStart() override {
        mTrace.push_back(mName + ".start");
        advance();
    }
    void onUpdate() override {
        ++updates;
        mTrace.push_back(mName + ".update");
        advance();
    }
    void onCancel() override {
        ++cancels;
        mTrace.push_back(mName + ".cancel");
    }

private:
    // Uses up one step and finishes inside the callback that spends the last one. With steps = 2,
    // onStart leaves 1 and the request runs on, then the first onUpdate reaches 0 and calls
    // finish. With steps = 1, onStart already finishes it.
    void advance() {
        if (--mSteps <= 0) {
            finish();
        }
    }
    std::vector<std::string>& mTrace;
    std::string mName;
    int mSteps;
};

// Leaves onUpdate to the base class, so that the inherited behaviour is what the test sees.
class DefaultUpdate : public ProcessableRequest {
protected:
    void onStart() override {}
    void onCancel() override {}
};

TEST(RequestList, StepsAsTheModeSays) {
    struct Case {
        RequestList::Mode mode;
        int stepsA;
        int stepsB;
        bool aWaits;
        std::vector<std::string> firstPass;
    };
    const std::vector<Case> cases = {
        // A finishing in its step makes room for B in the same serial pass.
        {RequestList::Mode::Serial, 1, 2, false, {"A.start", "B.start"}},
        // A still running holds B back.
        {RequestList::Mode::Serial, 2, 1, false, {"A.start"}},
        // A waiting holds B back too.
        {RequestList::Mode::Serial, 2, 1, true, {}},
        // In parallel a waiting request does not hold the others.
        {RequestList::Mode::Parallel, 2, 1, true, {"B.start"}},
        {RequestList::Mode::Parallel, 2, 2, false, {"A.start", "B.start"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> trace;
        ScriptedRequest a(trace, "A", c.stepsA);
        ScriptedRequest b(trace, "B", c.stepsB);
        a.setWaiting(c.aWaits);
        // The list gets plain pointers to requests on the stack. Declared after them, it is
        // destroyed first, so the pointers stay valid as long as it lives.
        RequestList list(c.mode);
        list.add(&a);
        list.add(&b);
        list.step();
        EXPECT_EQ(trace, c.firstPass) << static_cast<int>(c.mode);
    }
}

TEST(RequestList, FinishedInStartIsRemovedWithoutUpdate) {
    std::vector<std::string> trace;
    ScriptedRequest a(trace, "A", 1);
    RequestList list(RequestList::Mode::Parallel);
    list.add(&a);
    list.step();
    EXPECT_EQ(list.size(), 0u);
    // The first pass already dropped the request, so a second pass must not reach it; an update
    // counted here would mean it was still listed.
    list.step();
    EXPECT_EQ(a.updates, 0);
}

TEST(RequestList, AddMovesToBackAndRemoveOfUnlistedChangesNothing) {
    std::vector<std::string> trace;
    ScriptedRequest a(trace, "A", 2);
    ScriptedRequest b(trace, "B", 2);
    ScriptedRequest c(trace, "C", 2);
    RequestList list(RequestList::Mode::Serial);
    list.add(&a);
    list.add(&b);
    // Adding a listed request again makes no duplicate: the size stays 2 and the order becomes B,
    // A. Serial mode makes that order visible, since B needs two steps, is still running after one
    // pass and so keeps A from starting.
    list.add(&a);
    EXPECT_EQ(list.size(), 2u);
    list.step();
    EXPECT_EQ(trace, std::vector<std::string>{"B.start"});
    EXPECT_FALSE(list.remove(&c));
    EXPECT_EQ(list.size(), 2u);
}

TEST(RequestList, CancelAllCancelsEachOnceInOrderAndEmpties) {
    std::vector<std::string> trace;
    ScriptedRequest a(trace, "A", 5);
    ScriptedRequest b(trace, "B", 5);
    RequestList list(RequestList::Mode::Parallel);
    list.add(&a);
    list.add(&b);
    list.cancelAll();
    // No step was made, so neither request ever started, yet both get their onCancel.
    EXPECT_EQ(trace, (std::vector<std::string>{"A.cancel", "B.cancel"}));
    EXPECT_EQ(list.size(), 0u);
    EXPECT_TRUE(a.cancelled() && b.cancelled());
}

TEST(ProcessableRequest, DefaultUpdateFinishesOnSecondProcessAndIdsCount) {
    DefaultUpdate first;
    DefaultUpdate second;
    // Only the difference is checked, so the test does not depend on how many requests were built
    // before it.
    EXPECT_EQ(second.id(), first.id() + 1);
    // The first process call runs onStart, which does not finish, hence false. The second runs the
    // inherited onUpdate, which finishes the request.
    EXPECT_FALSE(first.process());
    EXPECT_TRUE(first.process());
    EXPECT_TRUE(first.finished());
}

TEST(RequestTelemetry, EventsCarryTheirAttributes) {
    vyx::test::RecordingTelemetry telemetry;
    // The order of these four calls fixes the indexes used below. Id 0 and the empty message are
    // there to show that such values are still sent.
    vyx::apps::sendRequestTelemetryStart(0, "connect.echo", "");
    vyx::apps::sendRequestTelemetryEnd(7, "connect.install", -1007, "token is empty");
    vyx::apps::sendTelemetryStart("connect.getOfferMap", "Start");
    vyx::apps::sendTelemetryEnd("connect.getOfferMap", 0, "done");
    const auto events = telemetry.events();
    ASSERT_EQ(events.size(), 4u);
    // "YYYY-MM-DDThh:mm:ss.mmm"
    const auto stamp = [](const std::string& text) {
        const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd";
        if (text.size() != shape.size()) {
            return false;
        }
        for (size_t i = 0; i < shape.size(); ++i) {
            // A 'd' in the shape accepts any digit, and every other character must match exactly.
            // The cast is needed because isdigit is undefined for negative char values.
            if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(stamp(events[0].attributes.getString("strt")));
    // Asked separately from the value, to tell an attribute that is present but empty from one
    // that is absent.
    EXPECT_TRUE(events[0].attributes.contains("mesg"));
    EXPECT_EQ(events[0].attributes.getString("mesg"), "");
    EXPECT_EQ(events[0].attributes.getString("request_id"), "0");
    EXPECT_FALSE(events[0].attributes.contains("status_code"));
    EXPECT_TRUE(stamp(events[1].attributes.getString("endt")));
    EXPECT_EQ(events[1].attributes.getString("status_code"), "-1007");
    EXPECT_EQ(events[1].attributes.getString("request_id"), "7");
    EXPECT_FALSE(events[2].attributes.contains("request_id"));
    EXPECT_EQ(events[3].attributes.getString("status_code"), "0");
}

TEST(CallDescription, TokenNeverAppears) {
    vyx::connect::InstallRequest install;
    install.mutable_auth()->set_token("secret-token-123");
    install.set_content_id("9NBLGGH4R315");
    const std::string text = vyx::apps::detail::describeWithoutToken(install);
    EXPECT_EQ(text.find("secret-token-123"), std::string::npos);
    EXPECT_NE(text.find("content_id: \"9NBLGGH4R315\""), std::string::npos);
    // The auth block must still be printed: only the token inside it is left out.
    EXPECT_NE(text.find("auth {"), std::string::npos);
    vyx::connect::EchoRequest echo;
    echo.set_message("abc");
    EXPECT_EQ(vyx::apps::detail::describeWithoutToken(echo), "message: \"abc\"\n");
}

} // namespace
