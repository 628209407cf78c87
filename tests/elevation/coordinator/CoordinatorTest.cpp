#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "elevation/coordinator/GameElevationProxyCoordinator.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"

namespace {

using vyx::apps::GameElevationProxyCoordinator;
using Status = GameElevationProxyCoordinator::LaunchStatus;
namespace platform = vyx::services::platform;

class FixedSessions : public platform::ISessionSource {
public:
    explicit FixedSessions(std::vector<platform::SessionInfo> sessions) : mSessions(std::move(sessions)) {}
    std::vector<platform::SessionInfo> sessions() override { return mSessions; }

private:
    std::vector<platform::SessionInfo> mSessions;
};

// The unprivileged user games are started as: made here when running as root, else ourselves.
uint32_t gameUser() {
    static uint32_t uid = [] {
        if (geteuid() == 0) {
            vyx::test::runQuietly("id -u vyxgametest || useradd -M -N -s /usr/sbin/nologin vyxgametest");
            if (const passwd* pw = getpwnam("vyxgametest")) {
                return static_cast<uint32_t>(pw->pw_uid);
            }
        }
        return static_cast<uint32_t>(geteuid());
    }();
    return uid;
}

class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A signing CA and a copy of sleep signed under it.
        const std::string d = dir.path();
        ASSERT_TRUE(vyx::test::runQuietly(
            "cd '" + d +
            "' && chmod 755 . && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=GameCA "
            "&& "
            "cp /bin/sleep game && chmod 755 game && "
            "openssl cms -sign -binary -in game -signer ca.pem -inkey ca.key -outform DER -out game.sig && "
            "cp /bin/sleep unsigned"));
    }

    std::unique_ptr<GameElevationProxyCoordinator> make(std::vector<platform::SessionInfo> sessions) {
        GameElevationProxyCoordinator::Services services;
        services.sessions = std::make_unique<FixedSessions>(std::move(sessions));
        services.verifier = platform::makeSignatureVerifier(dir.file("ca.pem"));
        auto coordinator = std::make_unique<GameElevationProxyCoordinator>(std::move(services));
        coordinator->addStatusListener([this](Status s) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(s);
        });
        return coordinator;
    }

    GameElevationProxyCoordinator::LaunchRequest request(const std::string& executable) {
        GameElevationProxyCoordinator::LaunchRequest r;
        r.executable = executable;
        r.commandLine = gameLine();
        r.workingDirectory = "/";
        r.authToken = "secret-token";
        r.launchCode = "lc";
        r.contentId = "cid";
        r.connectionId = "conn";
        r.sessionKey = "sk";
        return r;
    }

    // Ticks until the machine is in `state` (bounded); returns the states seen on the way.
    bool tickUntil(GameElevationProxyCoordinator& c, const std::string& state) {
        for (int i = 0; i < 300; ++i) {
            c.tick();
            if (c.currentStateName() == state) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::vector<Status> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }

    // The game: "sleep" for 30 s and a fraction of a second unique to this test process, so that
    // tests running side by side as the same user never see or end each other's games.
    static std::string gameLine() { return "sleep 30 0.0" + std::to_string(getpid()); }
    static std::string gamePattern() { return "'^sleep 30 0\\.0" + std::to_string(getpid()) + "$'"; }

    static bool userRunsSleep(uint32_t uid) {
        // Started from an opened file, the program's short name is the descriptor's: match argv.
        return vyx::test::runQuietly("pgrep -u " + std::to_string(uid) + " -f " + gamePattern());
    }

    vyx::test::RecordingLogger logger;
    vyx::test::TempDir dir;
    std::mutex mutex;
    std::vector<Status> statuses;
};

TEST_F(CoordinatorTest, StartsIdleAndIgnoresResumeOutsideAGame) {
    auto c = make({});
    EXPECT_EQ(c->currentStateName(), "idle");
    EXPECT_EQ(c->status(), Status::None);
    EXPECT_FALSE(c->requestResume());
    c->tick();
    EXPECT_EQ(c->currentStateName(), "idle");
}

TEST_F(CoordinatorTest, FailuresEndInErrorThenIdle) {
    struct Case {
        std::vector<platform::SessionInfo> sessions;
        std::string executable;
        bool dropRequiredField;
    };
    const Case cases[] = {
        {{{"1", gameUser(), false}}, "game", false},    // no active session
        {{{"1", gameUser(), true}}, "unsigned", false}, // signature does not verify
        {{{"1", gameUser(), true}}, "missing", false},  // file cannot be read
        {{{"1", gameUser(), true}}, "game", true},      // environment cannot be built
    };
    for (const Case& c : cases) {
        auto coordinator = make(c.sessions);
        auto r = request(dir.file(c.executable));
        if (c.dropRequiredField) {
            r.sessionKey.clear();
        }
        ASSERT_TRUE(coordinator->requestLaunch(r));
        EXPECT_FALSE(coordinator->requestLaunch(r)); // only one launch at a time
        ASSERT_TRUE(tickUntil(*coordinator, "error")) << c.executable;
        ASSERT_TRUE(tickUntil(*coordinator, "idle"));
        EXPECT_EQ(coordinator->status(), Status::None);
    }
    EXPECT_TRUE(logger.contains("Error building environment block."));
    EXPECT_FALSE(logger.contains("secret-token"));
}

TEST_F(CoordinatorTest, LaunchesAsTheSessionUserSuspendedThenResumedUntilExit) {
    const uint32_t uid = gameUser();
    auto c = make({{"1", 65534, false}, {"2", uid, true}});
    ASSERT_TRUE(c->requestLaunch(request(dir.file("game"))));
    ASSERT_TRUE(tickUntil(*c, "inGame"));
    c->tick();
    EXPECT_EQ(seen(), (std::vector<Status>{Status::Created, Status::Running}));
    EXPECT_FALSE(userRunsSleep(uid)); // created suspended: not yet the game
    ASSERT_TRUE(c->requestResume());
    for (int i = 0; i < 300 && !userRunsSleep(uid); ++i) {
        c->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(userRunsSleep(uid));
    EXPECT_EQ(c->currentStateName(), "inGame");
    ASSERT_TRUE(vyx::test::runQuietly("pkill -KILL -u " + std::to_string(uid) + " -f " + gamePattern()));
    ASSERT_TRUE(tickUntil(*c, "idle"));
    EXPECT_EQ(seen(), (std::vector<Status>{Status::Created, Status::Running, Status::NotRunning}));
    EXPECT_EQ(c->status(), Status::None);
}

TEST_F(CoordinatorTest, GameNeverResumedIsKilledWhenTheLaunchIsDestroyed) {
    const uint32_t uid = gameUser();
    auto c = make({{"1", uid, true}});
    ASSERT_TRUE(c->requestLaunch(request(dir.file("game"))));
    ASSERT_TRUE(tickUntil(*c, "inGame"));
    c.reset();
    // The suspended child never became sleep, and nothing of the launch is left.
    EXPECT_FALSE(userRunsSleep(uid));
    std::ifstream children("/proc/self/task/" + std::to_string(gettid()) + "/children");
    std::string remaining;
    std::getline(children, remaining);
    EXPECT_EQ(remaining, "");
}

} // namespace
