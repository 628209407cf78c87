/*
 * Feeds hand-built install and download notifications to the status tracker and checks what it
 * stores and what it passes on. Everything runs synchronously on the test thread: a notification
 * has taken full effect when notifyListeners returns. The fixture seeds games a and b from an
 * offer map and records each status told to listeners in one vector, so tests can tell a silent
 * change from an announced one. Two tests without the fixture pin the state numbers and the id
 * filter that the rest builds on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "connect/offers/BigStoreIdMapper.h"
#include "connect/status/ContentFilter.h"
#include "connect/status/ContentStatusTracker.h"

namespace {

using vyx::apps::BigStoreIdMapper;
using vyx::apps::ContentStatusTracker;
using vyx::connect::ContentStatus;
namespace content = vyx::domain::messages::content;
namespace download = vyx::domain::messages::download;
namespace connect = vyx::connect;

class FakeService : public vyx::apps::IInstallNotifications {
public:
    // Only counts the request and returns the count as the first result field. The answer never
    // comes by itself; a test plays it by notifying installStatusListeners.
    vyx::services::ipc::SendResult requestInstallStatusInfo() override {
        ++statusRequests;
        return {static_cast<uint64_t>(statusRequests), 0};
    }
    int statusRequests = 0;
};

// The status arguments use the install numbering, not the content states: status 2 ends up as
// content state 4. The phase is narrowed to 16 bits.
content::InstallInfo info(const std::string& slug, const std::string& offer, int status, int previous = 0,
                          int phase = 0) {
    content::InstallInfo i;
    i.slug = slug;
    i.offerId = offer;
    i.installStatus = status;
    i.previousInstallStatus = previous;
    i.installPhase = static_cast<uint16_t>(phase);
    return i;
}

// Install statuses 0 to 5 each have their own content state, and numbers outside that range, here
// 6 and -1, fall back to 0. The predicates overlap: states 8 and 9 are installable and installed
// at once, 15 is installed but not launchable, and 2 satisfies none of the four.
TEST(ContentState, MappingAndPredicates) {
    const std::vector<std::pair<int, int>> mapping = {{0, 1}, {1, 3},  {2, 4}, {3, 5},
                                                      {4, 6}, {5, 10}, {6, 0}, {-1, 0}};
    for (const auto& [install, state] : mapping) {
        EXPECT_EQ(vyx::apps::toContentState(install), state) << install;
    }
    struct Row {
        int state;
        bool installable, installing, installed, launchable;
    };
    const std::vector<Row> rows = {
        {0, false, false, false, false},  {1, true, false, false, false}, {2, false, false, false, false},
        {3, false, true, false, false},   {7, false, true, false, false}, {8, true, false, true, true},
        {9, true, false, true, true},     {10, false, false, true, true}, {15, false, false, true, false},
        {16, false, false, false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(vyx::apps::isInstallable(r.state), r.installable) << r.state;
        EXPECT_EQ(vyx::apps::isInstalling(r.state), r.installing) << r.state;
        EXPECT_EQ(vyx::apps::isInstalled(r.state), r.installed) << r.state;
        EXPECT_EQ(vyx::apps::isLaunchable(r.state), r.launchable) << r.state;
    }
}

// A filter matches the union of its ids. M matches by its id although it isn't installed, X
// matches "*installed" through its ready state, and Y, which is still installing, gets through
// only with "*all". Where "*all" stands in the list makes no difference.
TEST(ContentFilter, ListedAllAndInstalled) {
    ContentStatus installedOther;
    installedOther.set_content_id("X");
    installedOther.set_state(connect::STATE_READY);
    ContentStatus listed;
    listed.set_content_id("M");
    listed.set_state(connect::STATE_NOT_INSTALLED);
    ContentStatus otherNotInstalled;
    otherNotInstalled.set_content_id("Y");
    otherNotInstalled.set_state(connect::STATE_INSTALL_ACTIVE);
    struct Case {
        std::vector<std::string> ids;
        bool installedOther, listed, otherNotInstalled;
    };
    const std::vector<Case> cases = {
        {{"M"}, false, true, false},
        {{"*installed"}, true, false, false},
        {{"*installed", "M"}, true, true, false},
        {{"M", "*all"}, true, true, true},
        {{"*all", "Q"}, true, true, true},
    };
    for (const Case& c : cases) {
        vyx::apps::ContentFilter filter;
        for (const std::string& id : c.ids) {
            filter.add(id);
        }
        EXPECT_EQ(filter.matches(installedOther), c.installedOther) << c.ids.front();
        EXPECT_EQ(filter.matches(listed), c.listed) << c.ids.front();
        EXPECT_EQ(filter.matches(otherNotInstalled), c.otherNotInstalled) << c.ids.front();
    }
}

class Tracker : public ::testing::Test {
protected:
    // The listener is added before start, so the statuses announced while seeding are recorded as
    // well. Tests that count later changes clear the vector first.
    void SetUp() override {
        ASSERT_TRUE(BigStoreIdMapper::indexDocument(R"({"offers":[
            {"pallackId":"A","microsoftId":"MA","gameSlug":"a"},
            {"pallackId":"B","microsoftId":"MB","gameSlug":"b"}]})"));
        tracker = std::make_unique<ContentStatusTracker>(service);
        (void)tracker->statusListeners.addListener([this](const ContentStatus& s) { seen.push_back(s); });
        tracker->start();
    }
    // One test also calls this and SetUp by hand for each table row, so both must work repeatedly
    // on the same fixture. The service's counter and the recorded statuses carry over between such
    // rounds.
    void TearDown() override {
        tracker.reset();
        BigStoreIdMapper::clear();
    }
    void updated(const content::InstallInfo& i) {
        content::InstallUpdated update;
        update.installInfos.push_back(i);
        service.installUpdatedListeners.notifyListeners(update);
    }
    // The tracker removes its listeners from this service when destroyed, so the service must
    // outlive it.
    FakeService service;
    std::unique_ptr<ContentStatusTracker> tracker;
    std::vector<ContentStatus> seen;
};

// Seeding gives a content id and an unknown state but no offer id. offerIdOf returns an empty
// string for that case and for an absent slug alike, so only contains can tell them apart.
TEST_F(Tracker, SeedsFromTheOfferMapAndAsksForTheFullStatus) {
    EXPECT_EQ(service.statusRequests, 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(tracker->at("a").content_id(), "MA");
    EXPECT_EQ(tracker->at("a").state(), connect::STATE_UNKNOWN);
    EXPECT_EQ(tracker->offerIdOf("a"), "");
    EXPECT_EQ(tracker->offerIdOf("absent"), "");
    EXPECT_EQ(tracker->all().size(), 2u);
}

// The state an install-updated entry leaves behind, from the stored state and the entry.
TEST_F(Tracker, InstallUpdatedStateMappingTable) {
    // installStatus and previousStatus are install numbers as an entry carries them. storedState,
    // state and prevState are content states.
    struct Row {
        const char* what;
        int storedState; // set through an earlier entry (-1: as seeded)
        int installStatus, previousStatus, phase;
        int state, prevState, transition;
    };
    // The previous state normally comes from the entry: "queued" starts from an unknown state, yet
    // previous status 0 gives not installed. A stored finalizing state overrides that: with
    // previous status 2 the result is finalizing, not active. Phase 128 likewise turns status 2,
    // otherwise active, into finalizing.
    const std::vector<Row> rows = {
        {"queued", -1, 1, 0, 0, connect::STATE_INSTALL_QUEUED, connect::STATE_NOT_INSTALLED,
         connect::TRANSITION_NORMAL},
        {"active", 3, 2, 1, 2, connect::STATE_INSTALL_ACTIVE, connect::STATE_INSTALL_QUEUED,
         connect::TRANSITION_NORMAL},
        {"finalize phase wins over the status", 4, 2, 2, 128, connect::STATE_INSTALL_FINALIZING,
         connect::STATE_INSTALL_ACTIVE, connect::TRANSITION_NORMAL},
        {"after finalizing the previous state is finalizing", 7, 5, 2, 0, connect::STATE_READY,
         connect::STATE_INSTALL_FINALIZING, connect::TRANSITION_NORMAL},
        {"after cancelling the transition is cancelled", 6, 0, 4, 0, connect::STATE_NOT_INSTALLED,
         connect::STATE_INSTALL_CANCELLING, connect::TRANSITION_CANCELLED},
        {"paused", 4, 3, 2, 0, connect::STATE_INSTALL_PAUSED, connect::STATE_INSTALL_ACTIVE,
         connect::TRANSITION_NORMAL},
        {"unknown status number", 4, 6, 9, 0, connect::STATE_UNKNOWN, connect::STATE_UNKNOWN,
         connect::TRANSITION_NORMAL},
    };
    // The install status that produces each stored state (finalizing: through the phase).
    auto reach = [&](int state) {
        switch (state) {
        case connect::STATE_INSTALL_QUEUED:
            updated(info("a", "A", 1));
            break;
        case connect::STATE_INSTALL_ACTIVE:
            updated(info("a", "A", 2));
            break;
        case connect::STATE_INSTALL_CANCELLING:
            updated(info("a", "A", 4));
            break;
        case connect::STATE_INSTALL_FINALIZING:
            updated(info("a", "A", 2, 0, 128));
            break;
        default:
            break;
        }
        // A failed ASSERT leaves only the lambda, so the row still goes on and may report further
        // failures.
        ASSERT_EQ(tracker->at("a").state(), state);
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Googletest has already run SetUp, so each row first tears down and then seeds afresh.
        // Otherwise the state left by one row would be the stored state of the next.
        TearDown();
        SetUp();
        if (r.storedState >= 0) {
            reach(r.storedState);
        }
        // The offer id differs from the "A" used by reach, which shows that an entry replaces the
        // stored offer id while the content id from the offer map stays.
        updated(info("a", "OA", r.installStatus, r.previousStatus, r.phase));
        const ContentStatus s = tracker->at("a");
        EXPECT_EQ(s.state(), r.state);
        EXPECT_EQ(s.prev_state(), r.prevState);
        EXPECT_EQ(s.transition_code(), r.transition);
        EXPECT_EQ(s.content_id(), "MA");
        EXPECT_EQ(tracker->offerIdOf("a"), "OA");
    }
}

TEST_F(Tracker, FullStatusChangesReachTheListeners) {
    seen.clear();
    content::InstallStatus answer;
    // The entry for "new" has no offer in the map and is tracked all the same, with an empty
    // content id. The entry with an empty slug is ignored.
    answer.installInfos = {info("a", "OA", 5), info("new", "ON", 2), info("", "skipped", 5)};
    service.installStatusListeners.notifyListeners(answer);
    EXPECT_EQ(tracker->at("a").state(), connect::STATE_READY);
    EXPECT_EQ(tracker->at("b").state(), connect::STATE_NOT_INSTALLED);
    EXPECT_EQ(tracker->at("new").content_id(), "");
    EXPECT_FALSE(tracker->contains(""));
    EXPECT_EQ(tracker->offerIdOf("a"), "OA");
    // a and new through their entries, b because the answer left it out: streams must see it.
    ASSERT_EQ(seen.size(), 3u);
    // Games the answer leaves out are told after those it lists, so b comes third.
    EXPECT_EQ(seen[2].content_id(), "MB");
    EXPECT_EQ(seen[2].state(), connect::STATE_NOT_INSTALLED);
    seen.clear();
    service.installStatusListeners.notifyListeners(answer);
    // a and new were reset and set back (told again); b did not change (not told).
    EXPECT_EQ(seen.size(), 2u);
    // A game listed as not installed whose state alone differed is told once.
    updated(info("b", "OB", 2));
    // Clearing here drops the notification from the update above, which made b active. What
    // follows counts only the effect of the next answer.
    seen.clear();
    answer.installInfos = {info("b", "OB", 0)};
    service.installStatusListeners.notifyListeners(answer);
    // a and new were omitted (changed to not installed), b's entry changed only its state: all told.
    ASSERT_EQ(seen.size(), 3u);
    // A total of three could also come from b being told twice and another game not at all, so b
    // is counted on its own.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const ContentStatus& s) { return s.content_id() == "MB"; }),
              1);
    // An empty answer leaves every state at not installed.
    service.installStatusListeners.notifyListeners(content::InstallStatus{});
    for (const ContentStatus& s : tracker->all()) {
        EXPECT_EQ(s.state(), connect::STATE_NOT_INSTALLED);
    }
}

TEST_F(Tracker, ProgressSizesAndErrors) {
    seen.clear();
    download::DownloadProgressUpdate progress{"OA", "a", 10, 100, 1.5F, 7};
    service.downloadProgressListeners.notifyListeners(progress);
    service.downloadProgressListeners.notifyListeners(progress);
    // The second, identical update changes nothing and is not told.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(tracker->at("a").progress_numerator(), 10);
    EXPECT_EQ(tracker->at("a").progress_denominator(), 100);
    progress.slug = "untracked";
    service.downloadProgressListeners.notifyListeners(progress);
    // Progress and size updates never create an entry, unlike a full status answer, which adds
    // games it doesn't know.
    EXPECT_FALSE(tracker->contains("untracked"));
    // Only a new offer id: stored, nobody told.
    progress = {"OA2", "a", 10, 100, 0.0F, 0};
    // The last two fields drop from 1.5 and 7 to 0 as well, and still nobody is told: like the
    // offer id, they don't count as a change of status.
    service.downloadProgressListeners.notifyListeners(progress);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(tracker->offerIdOf("a"), "OA2");

    download::DownloadSize sizes;
    sizes.entries = {{"OB", "b", 500}, {"X", "untracked", 1}};
    service.downloadSizeListeners.notifyListeners(sizes);
    EXPECT_EQ(tracker->at("b").progress_denominator(), 500);
    EXPECT_FALSE(tracker->contains("untracked"));

    // The error shows up in the transition code. The denominator of 500 set by the size update
    // must survive both this and the next install update.
    service.installErrorListeners.notifyListeners(content::InstallErrorOccurred{"OB", "b", 1, 2});
    EXPECT_EQ(tracker->at("b").transition_code(), connect::TRANSITION_ERROR_OCCURRED);
    // The next install update replaces the error with a normal transition; progress stays.
    updated(info("b", "OB", 2));
    EXPECT_EQ(tracker->at("b").transition_code(), connect::TRANSITION_NORMAL);
    EXPECT_EQ(tracker->at("b").progress_denominator(), 500);
}

// The foreign listener tells removing one's own apart from clearing the list: after the reset its
// list must hold 1, while the other four are empty.
TEST_F(Tracker, UnsubscribesExactlyItsOwnListeners) {
    (void)service.installStatusListeners.addListener([](const content::InstallStatus&) {});
    EXPECT_EQ(service.downloadProgressListeners.size(), 1u);
    tracker.reset();
    EXPECT_EQ(service.downloadProgressListeners.size(), 0u);
    EXPECT_EQ(service.downloadSizeListeners.size(), 0u);
    EXPECT_EQ(service.installErrorListeners.size(), 0u);
    EXPECT_EQ(service.installUpdatedListeners.size(), 0u);
    EXPECT_EQ(service.installStatusListeners.size(), 1u);
}

} // namespace
