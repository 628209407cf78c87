/*
 * Checks how install, launch and open-desktop requests are decided from a GameView and what the
 * partner is told. RecordingService stands in for the background service: the perform functions
 * either send through it or return a refusal code, and the tests compare both sides. For a request
 * that was sent, DeliveryWait holds the reply back until the send's outcome is known, which the
 * test supplies by calling the stored completion itself. The last test builds the GameView from
 * the static offer map and a ContentStatusTracker, and clears that map before and after.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/bgs/IBackgroundService.h"
#include "connect/bgs/IInstallNotifications.h"
#include "connect/offers/BigStoreIdMapper.h"
#include "connect/requests/ContentRequests.h"
#include "connect/status/ContentStatusTracker.h"

using namespace vyx;
using apps::ContentReply;
using apps::GameView;
using apps::UserCredentials;

namespace {

// The background service as the requests see it: every send is recorded.
struct RecordingService : apps::IBackgroundService {
    struct Sent {
        std::string kind;
        std::string authCode;
        std::string idToken;
        std::string corvixId;
        std::string target; // slug or offer id
    };
    // Both lists grow in the order of the sends, but done gets an entry from installs only.
    std::vector<Sent> sent;
    std::vector<SendDone> done;

    services::ipc::SendResult sendInstallGame(const std::string& authCode, const std::string& idToken,
                                              const std::string& corvixId, const std::string& gameSlug,
                                              SendDone onDone) override {
        sent.push_back({"install", authCode, idToken, corvixId, gameSlug});
        // Kept instead of called, so a test decides when, and whether, the delivery is reported.
        done.push_back(std::move(onDone));
        // A default result stands for a send without an immediate error; tests of such an error
        // pass it to DeliveryWait::begin() themselves.
        return {};
    }
    services::ipc::SendResult sendLaunchGame(const std::string& authCode, const std::string& idToken,
                                             const std::string& corvixId, const std::string& offerId,
                                             SendDone) override {
        // The completion is dropped here and in sendLaunchClient(), so the outcome of these two
        // sends cannot be played back.
        sent.push_back({"launch", authCode, idToken, corvixId, offerId});
        return {};
    }
    services::ipc::SendResult sendLaunchClient(const std::string& authCode, const std::string& idToken,
                                               const std::string& corvixId, SendDone) override {
        sent.push_back({"client", authCode, idToken, corvixId, ""});
        return {};
    }
};

const UserCredentials kUser{"code-1", "id-1", "1000123"};

// A known, tracked game in the given state. Slug and offer id differ, so a test can see which of
// the two a request passed on.
GameView game(int32_t state) {
    return {"game-slug", true, state, "Offer.1"};
}

TEST(ContentRequests, InstallDecidesByState) {
    struct Case {
        int32_t state;
        int32_t code;
        const char* message;
        bool sends;
    };
    // A pending patch is sent as an install, like a game that is not there at all. The codes above
    // 0 mean the content is already present or on its way, while -1006 turns the request down. A
    // game being uninstalled still counts as installed.
    const Case cases[] = {
        {connect::STATE_NOT_INSTALLED, 0, "Install request received", true},
        {connect::STATE_PATCH_PENDING_MANDATORY, 0, "Install request received", true},
        {connect::STATE_PATCH_PENDING_OPTIONAL, 0, "Install request received", true},
        {connect::STATE_INSTALL_QUEUED, 1001, "Content already installing", false},
        {connect::STATE_INSTALL_ACTIVE, 1001, "Content already installing", false},
        {connect::STATE_INSTALL_FINALIZING, 1001, "Content already installing", false},
        {connect::STATE_READY, 1002, "Content already installed", false},
        {connect::STATE_UNINSTALLING, 1002, "Content already installed", false},
        {connect::STATE_UNKNOWN, -1006, "Content not in an installable state", false},
        {connect::STATE_PENDING_EULA, -1006, "Content not in an installable state", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // A new service for each case, so the number of sends belongs to this state alone.
        RecordingService service;
        const ContentReply reply = apps::performInstall(service, game(c.state), kUser);
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.message, c.message);
        // Has to stop the test on failure, as sent[0] is read below.
        ASSERT_EQ(service.sent.size(), c.sends ? 1u : 0u);
        if (c.sends) {
            EXPECT_EQ(service.sent[0].kind, "install");
            EXPECT_EQ(service.sent[0].authCode, "code-1");
            EXPECT_EQ(service.sent[0].idToken, "id-1");
            EXPECT_EQ(service.sent[0].corvixId, "1000123");
            // An install names the game by its slug; a launch names it by the offer id.
            EXPECT_EQ(service.sent[0].target, "game-slug");
        }
    }
}

TEST(ContentRequests, LaunchOnlyWhenLaunchable) {
    // Walks every value between the two constants, so a state added between them is expected to
    // refuse a launch until it is listed as launchable below.
    for (int32_t state = connect::STATE_UNKNOWN; state <= connect::STATE_UNINSTALLING; ++state) {
        SCOPED_TRACE(state);
        RecordingService service;
        const ContentReply reply = apps::performLaunch(service, game(state), kUser);
        // A pending patch does not block the launch, not even a mandatory one.
        const bool launchable = state == connect::STATE_PATCH_PENDING_MANDATORY ||
                                state == connect::STATE_PATCH_PENDING_OPTIONAL ||
                                state == connect::STATE_READY;
        if (launchable) {
            EXPECT_EQ(reply.code, 0);
            EXPECT_EQ(reply.message, "launch requested");
            ASSERT_EQ(service.sent.size(), 1u);
            EXPECT_EQ(service.sent[0].kind, "launch");
            EXPECT_EQ(service.sent[0].target, "Offer.1");
        } else {
            EXPECT_EQ(reply.code, -1006);
            EXPECT_EQ(reply.message, "content not in a launchable state");
            EXPECT_TRUE(service.sent.empty());
        }
    }
}

TEST(ContentRequests, UnknownOrUntrackedGamesAndTheClient) {
    // The first view knows no game at all. The second has a slug and even the ready state but is
    // not tracked, so tracking must be checked before the state: going by the state alone would
    // give 1002 for the install and start the launch.
    for (const GameView& unknown : {GameView{}, GameView{"game-slug", false, connect::STATE_READY, ""}}) {
        RecordingService service;
        const ContentReply install = apps::performInstall(service, unknown, kUser);
        EXPECT_EQ(install.code, -1005);
        EXPECT_EQ(install.message, "Unrecognized Content ID");
        const ContentReply launch = apps::performLaunch(service, unknown, kUser);
        EXPECT_EQ(launch.code, -1005);
        EXPECT_EQ(launch.message, "content not found");
        EXPECT_TRUE(service.sent.empty());
    }
    RecordingService service;
    // Needs no game, only the user's credentials, and sends without looking at any state.
    const ContentReply open = apps::performOpenDesktop(service, kUser);
    EXPECT_EQ(open.code, 0);
    EXPECT_EQ(open.message, "Open desktop client requested");
    ASSERT_EQ(service.sent.size(), 1u);
    EXPECT_EQ(service.sent[0].kind, "client");
    EXPECT_EQ(service.sent[0].corvixId, "1000123");
}

// What the partner hears once a request went out: the send's immediate error, then the IPC
// call's outcome. Only a call the service took answers 0.
TEST(ContentRequests, SentRequestsAnswerOnlyOnceTheServiceTookThem) {
    struct Case {
        int32_t sendError;
        int outcome; // -1: none yet, 0: failed, 1: delivered
        bool answered;
        int32_t code;
    };
    // Case by case: a delivered call answers 0; a failed one turns the prepared success into
    // -1001; with no outcome yet there is no answer; a send error of 5 answers -1001 at once,
    // without waiting for a completion. The code of the unanswered case is not compared.
    const Case cases[] = {
        {0, 1, true, 0},
        {0, 0, true, -1001},
        {0, -1, false, 0},
        {5, -1, true, -1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sendError << "/" << c.outcome);
        RecordingService service;
        apps::DeliveryWait wait;
        int32_t sendError = 0;
        // The returned reply is only what the partner would hear on success; wait decides below
        // whether it is passed on. Its completion travels through performInstall() into
        // service.done.
        const ContentReply sent = apps::performInstall(service, game(connect::STATE_NOT_INSTALLED), kUser,
                                                       wait.completion(), &sendError);
        ASSERT_EQ(service.done.size(), 1u);
        // The case's own send error is handed in here, because the recording service reports none.
        wait.begin(sent, c.sendError);
        if (c.outcome >= 0) {
            // Reports the outcome before the first poll(), so a single poll must already see it.
            service.done[0](c.outcome == 1); // the completion may outlive nothing else
        }
        ContentReply heard;
        EXPECT_EQ(wait.poll(heard), c.answered);
        // waiting() is the opposite of an answer: it stays true only while the outcome is open.
        EXPECT_EQ(wait.waiting(), !c.answered);
        if (c.answered) {
            EXPECT_EQ(heard.code, c.code);
            EXPECT_EQ(heard.message, c.code == 0 ? "Install request received"
                                                 : "error communicating with background service");
        }
    }
    // A reply that sent nothing is handed through at once.
    apps::DeliveryWait wait;
    // A refusal such as 1002 has no delivery to wait for, so the first poll() returns it unchanged
    // although no completion was ever called.
    wait.begin({1002, "Content already installed"}, 0);
    ContentReply heard;
    ASSERT_TRUE(wait.poll(heard));
    EXPECT_EQ(heard.code, 1002);
}

// Satisfies the tracker's constructor; a request for the install status is accepted and leads to
// nothing, so the test hands in the status itself.
struct QuietNotifications : apps::IInstallNotifications {
    services::ipc::SendResult requestInstallStatusInfo() override { return {}; }
};

TEST(ContentRequests, ViewJoinsTheOfferMapAndTheTracker) {
    // The map is static, so records left by another test in the same program would otherwise mix
    // with these two.
    apps::BigStoreIdMapper::clear();
    ASSERT_TRUE(apps::BigStoreIdMapper::indexDocument(
        R"({"offers":[{"pallackId":"Offer.1","microsoftId":"9NBLGGH1","gameSlug":"tracked"},)"
        R"({"pallackId":"Offer.2","microsoftId":"9NBLGGH2","gameSlug":"untracked"}]})"));
    QuietNotifications notifications;
    apps::ContentStatusTracker tracker(notifications);
    domain::messages::content::InstallStatus answer;
    answer.installInfos.push_back({"Offer.1", "tracked", 0, 5, 0, 0}); // ready
    // Reports on Offer.1 alone, which leaves Offer.2 known to the map but not to the tracker.
    tracker.onInstallStatus(answer);

    // The product id finds the offer record, which gives slug and offer id; the tracker then adds
    // the state. "9NBLGGH1" leads to "tracked" and "Offer.1", and from there to the ready state.
    const GameView known = apps::viewOfContent(tracker, "9NBLGGH1");
    EXPECT_EQ(known.slug, "tracked");
    EXPECT_TRUE(known.tracked);
    EXPECT_EQ(known.state, connect::STATE_READY);
    EXPECT_EQ(known.offerId, "Offer.1");
    const GameView untracked = apps::viewOfContent(tracker, "9NBLGGH2");
    // The slug comes from the map even without a status, so an empty slug means an unknown product
    // and tracked tells the two cases apart.
    EXPECT_EQ(untracked.slug, "untracked");
    EXPECT_FALSE(untracked.tracked);
    EXPECT_TRUE(apps::viewOfContent(tracker, "unknown").slug.empty());
    apps::BigStoreIdMapper::clear();
}

} // namespace
