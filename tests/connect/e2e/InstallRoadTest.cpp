// The road of a partner's Install, Launch, OpenDesktop and AccountLink through the real program:
// the partner's Python client -> Portavo -> the identity stand-in (sign-in pages, tokens, GraphQL)
// and the background service's stand-in (mutual TLS, records what it is sent).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QFile>
#include <QWebChannel>

#include <nlohmann/json.hpp>

#include "connect/e2e/PortavoInstance.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/PeerProcess.h"

namespace {

using namespace vyx::test::e2e;
using nlohmann::json;

constexpr const char* kSecretV1 = "e2e-pcsign-secret-one";
constexpr const char* kSecretV2 = "e2e-pcsign-secret-two";
constexpr const char* kClientId = "e2e-client";
constexpr const char* kClientSecret = "e2e-client-secret";

// Polls `condition` every 100 ms for up to `seconds`.
bool eventually(const std::function<bool()>& condition, int seconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// A stand-in as a child process: commands go to its standard input (closing it ends the process),
// its first output line is its port.
class Peer : public vyx::test::PeerProcess {
public:
    // Up to 60 s for the port line.
    explicit Peer(std::vector<std::string> args) : PeerProcess(std::move(args), 60000) {}

    uint16_t port() const { return static_cast<uint16_t>(PeerProcess::port()); }
    bool send(const json& command) const { return writeLine(command.dump()); }
};

// One plain HTTP/1.1 exchange with a loopback server; the reply's body ("" on any failure).
std::string httpCall(uint16_t port, const std::string& method, const std::string& path,
                     const std::string& body = "") {
    return vyx::test::httpReplyBody(vyx::test::loopbackHttpExchange(port, method, path, body));
}

std::string encryptedSecret(const std::string& secret) {
    std::string text = commandOutput("printf '%s' " + quoted(secret) + " | openssl enc -aes-256-cbc -K " +
                                     PCSIGN_KEY_HEX + " -iv " + PCSIGN_IV_HEX + " | base64 -w0");
    return text;
}

// Qt's own qwebchannel.js, which the stand-in's sign-in pages load.
bool writeWebChannelScript(const std::string& path) {
    // Keeps the library (and the resource inside it) linked in.
    (void)QWebChannel::staticMetaObject.className();
    return QFile::copy(QStringLiteral(":/qtwebchannel/qwebchannel.js"), QString::fromStdString(path));
}

// Products of the offer map: a game to install and an installed one.
constexpr const char* kOffers =
    R"({"offers":[)"
    R"({"pallackId":"Offer.New","microsoftId":"9P.NEW","gameSlug":"new-game"},)"
    R"({"pallackId":"Offer.Ready","microsoftId":"9P.READY","gameSlug":"ready-game"}]})";

json installInfo(const std::string& slug, const std::string& offerId, int installStatus) {
    return {{"offerId", offerId}, {"slug", slug}, {"detailedState", {{"installStatus", installStatus}}}};
}

class InstallRoad : public ::testing::Test, public Instance {
protected:
    void SetUp() override {
        prepare();
        ASSERT_TRUE(writeWebChannelScript(dir.file("qwebchannel.js")));
        identity = std::make_unique<Peer>(std::vector<std::string>{
            "/usr/bin/python3", IDENTITY_SERVICE_SCRIPT, "-", "-", kSecretV1, kSecretV2, kClientId,
            kClientSecret, "--page-script", dir.file("qwebchannel.js")});
        ASSERT_GT(identity->port(), 0);
        startBgs(0, {installInfo("new-game", "Offer.New", 0), installInfo("ready-game", "Offer.Ready", 5)});
        grpcPort = freeLoopbackPort();
        const std::string base = "http://127.0.0.1:" + std::to_string(identity->port());
        install(
            "grpcPort = " + std::to_string(grpcPort),
            "bgsIpcPort = " + std::to_string(bgs->port()) + "\nclientId = \"" + kClientId +
                "\"\nclientSecret.production = \"" + kClientSecret + "\"\nlogin.url = \"" + base + "\"\n",
            "[pcSign]\nencryptedV1 = \"" + encryptedSecret(kSecretV1) + "\"\nencryptedV2 = \"" +
                encryptedSecret(kSecretV2) + "\"\n[graphql]\nurl = \"" + base +
                "/graphql\"\n[Ecommerce]\nurl = \"" + base + "\"\n[portavo]\nofferMapping.url = \"" + base +
                "/offers\"\n[browser]\nrememberMeCookie = " + "\"remember_me\"\n",
            "portavo-server.key,portavo-server.pem,portavo-CA.crt,ipcclient.key,ipcclient.crt,ipcserver.pem");
    }

    // (Re)starts the background service's stand-in on `port` (0: any free one), answering the full
    // status with `infos`.
    void startBgs(uint16_t port, const json& infos) {
        bgs.reset();
        std::vector<std::string> args = {"/usr/bin/python3", BGS_STANDIN_SCRIPT, BGS_STUBS_DIR, DEVCERT_DIR,
                                         dir.file("bgs.jsonl")};
        if (port != 0) {
            args.push_back(std::to_string(port));
        }
        bgs = std::make_unique<Peer>(args);
        ASSERT_GT(bgs->port(), 0);
        ASSERT_TRUE(bgsCommand({{"cmd", "status"}, {"installInfos", infos}}));
    }

    // Starts the program (again) and waits until it serves with the games known.
    void run() {
        ASSERT_TRUE(queueReplies("/offers", {{{"status", 200}, {"body", kOffers}}}));
        start();
        ASSERT_TRUE(logShows("Portavo Server started")) << log();
        ASSERT_EQ(call("ready"), "OK 0 ready") << log();
        ASSERT_TRUE(eventually([&] { return call("state", "9P.READY") == "STATE 10"; })) << log();
    }

    std::string call(const std::string& action, const std::string& argument = "",
                     const std::string& second = "") {
        return client(grpcPort, Cert::Partner, action, argument, second);
    }

    bool queueReplies(const std::string& path, const json& replies) const {
        return httpCall(identity->port(), "POST", "/__control",
                        json{{"path", path}, {"replies", replies}}.dump()) == "{}";
    }

    // The identity requests seen so far to `path`: sign-in pages (true) or the program's own calls.
    std::vector<json> identityRequests(const std::string& path, bool pages) const {
        std::vector<json> out;
        const json all = json::parse(httpCall(identity->port(), "GET", "/__requests"), nullptr, false);
        if (all.is_array()) {
            for (const json& r : all) {
                if (r.value("path", "") == path && r["query"].contains("code_challenge") == pages) {
                    out.push_back(r);
                }
            }
        }
        return out;
    }

    // What the background service's stand-in recorded that `wanted` picks.
    std::vector<json> bgsRecords(const std::function<bool(const json&)>& wanted) const {
        std::vector<json> out;
        std::ifstream in(dir.file("bgs.jsonl"));
        std::string line;
        while (std::getline(in, line)) {
            const json entry = json::parse(line, nullptr, false);
            if (entry.is_object() && wanted(entry)) {
                out.push_back(entry);
            }
        }
        return out;
    }

    // The calls of one message type that the background service's stand-in received.
    std::vector<json> bgsRequests(const std::string& type) const {
        return bgsRecords([&](const json& entry) {
            return entry.value("event", "") == "request" &&
                   entry.value("typeUrl", "") == "type.googleapis.com/vyx.services.ipc." + type;
        });
    }

    // Sends a command to the background service's stand-in and waits until it has carried it out:
    // it runs commands in order, so a recorded sync mark after it proves it done.
    bool bgsCommand(const json& command) {
        const int id = ++bgsSyncs;
        const auto synced = [&] {
            return !bgsRecords([&](const json& e) {
                        return e.value("event", "") == "synced" && e.value("id", 0) == id;
                    }).empty();
        };
        return bgs->send(command) && bgs->send({{"cmd", "sync"}, {"id", id}}) && eventually(synced, 30);
    }

    // Pushes a new installation state of the new game and waits until the program reports it.
    void pushNewGameState(int installStatus, int state) {
        ASSERT_TRUE(bgs->send(
            {{"cmd", "push"},
             {"type", "InstallUpdatedNotif"},
             {"message", {{"installInfos", {installInfo("new-game", "Offer.New", installStatus)}}}}}));
        ASSERT_TRUE(eventually([&] { return call("state", "9P.NEW") == "STATE " + std::to_string(state); }))
            << installStatus;
    }

    std::unique_ptr<Peer> identity;
    std::unique_ptr<Peer> bgs;
    int bgsSyncs = 0;
    uint16_t grpcPort = 0;
};

// One sign-in through the linking page serves every later request with the same partner token; the
// reply follows the game's state as the background service reports it.
TEST_F(InstallRoad, InstallsLaunchesAndOpensForOneSignIn) {
    run();
    EXPECT_EQ(call("install", "partner-a", "9P.NEW"), "OK 0 Install request received") << log();
    const std::vector<json> pages = identityRequests("/connect/linking/ondevice", true);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]["query"].value("xbox_pc_token", ""), "partner-a");
    EXPECT_TRUE(pages[0].value("pc_sign_valid", false));
    std::vector<json> installs = bgsRequests("InstallGameReq");
    ASSERT_EQ(installs.size(), 1u);
    const json first = installs[0]["message"];
    EXPECT_EQ(first.value("gameSlug", ""), "new-game");
    EXPECT_EQ(first["userInfo"].value("corvixId", ""), "1001");
    EXPECT_EQ(first["userInfo"].value("authCode", "").rfind("code-", 0), 0u);
    EXPECT_FALSE(first["userInfo"].value("idToken", "").empty());

    // The same token again: no second sign-in, a code of its own.
    EXPECT_EQ(call("install", "partner-a", "9P.NEW"), "OK 0 Install request received");
    EXPECT_EQ(identityRequests("/connect/linking/ondevice", true).size(), 1u);
    EXPECT_EQ(identityRequests("/connect/token", false).size(), 1u);
    EXPECT_EQ(identityRequests("/connect/auth", false).size(), 2u);
    installs = bgsRequests("InstallGameReq");
    ASSERT_EQ(installs.size(), 2u);
    EXPECT_NE(installs[1]["message"]["userInfo"].value("authCode", ""),
              first["userInfo"].value("authCode", ""));

    struct Case {
        int installStatus; // as the background service reports it
        int state;         // as the partner sees it
        const char* reply;
    };
    const Case cases[] = {
        {1, 3, "OK 1001 Content already installing"}, {2, 4, "OK 1001 Content already installing"},
        {5, 10, "OK 1002 Content already installed"}, {9, 0, "OK -1006 Content not in an installable state"},
        {0, 1, "OK 0 Install request received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installStatus);
        pushNewGameState(c.installStatus, c.state);
        EXPECT_EQ(call("install", "partner-a", "9P.NEW"), c.reply);
    }
    EXPECT_EQ(call("install", "partner-a", "9P.UNMAPPED"), "OK -1005 Unrecognized Content ID");
    EXPECT_EQ(call("install", "", "9P.NEW"), "OK -1007 token is empty");
    EXPECT_EQ(bgsRequests("InstallGameReq").size(), 3u);

    EXPECT_EQ(call("launch", "partner-a", "9P.READY"), "OK 0 launch requested");
    const std::vector<json> launches = bgsRequests("LaunchGameReq");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["message"].value("offerId", ""), "Offer.Ready");
    EXPECT_EQ(call("launch", "partner-a", "9P.NEW"), "OK -1006 content not in a launchable state");
    EXPECT_EQ(call("opendesktop", "partner-a"), "OK 0 Open desktop client requested");
    const std::vector<json> opens = bgsRequests("LaunchClientReq");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["message"]["userInfo"].value("corvixId", ""), "1001");
    // Still the one sign-in.
    EXPECT_EQ(identityRequests("/connect/linking/ondevice", true).size(), 1u);
}

// The background service appearing only after start-up, and coming back after a restart with other
// states: each time the program asks it for the full status, and partners see what it reports.
TEST_F(InstallRoad, StateFollowsTheBackgroundServiceThatAppearsLateAndRestarts) {
    const uint16_t bgsPort = bgs->port();
    bgs.reset();
    ASSERT_TRUE(queueReplies("/offers", {{{"status", 200}, {"body", kOffers}}}));
    start();
    ASSERT_TRUE(logShows("[Portavo] Failed to connect to IPC background server.")) << log();
    ASSERT_EQ(call("ready"), "OK 0 ready") << log();
    EXPECT_NE(call("state", "9P.READY"), "STATE 10");

    startBgs(bgsPort, {installInfo("new-game", "Offer.New", 0), installInfo("ready-game", "Offer.Ready", 5)});
    EXPECT_TRUE(eventually([&] { return call("state", "9P.READY") == "STATE 10"; })) << log();
    EXPECT_TRUE(eventually([&] { return call("state", "9P.NEW") == "STATE 1"; }));
    EXPECT_EQ(call("launch", "partner-a", "9P.READY"), "OK 0 launch requested") << log();

    // A restart (the old process killed) that comes back with the games the other way round; a
    // partner watches the game through it.
    const std::string watched = dir.file("monitor.txt");
    ASSERT_EQ(std::system(("/usr/bin/python3 " + quoted(PORTAVO_CLIENT_SCRIPT) + " " +
                           quoted(PORTAVO_STUBS_DIR) + " " + std::to_string(grpcPort) + " " +
                           quoted(std::string(DEVCERT_DIR) + "/portavo-server.pem") + " " +
                           quoted(std::string(DEVCERT_DIR) + "/partner-client.crt") + " " +
                           quoted(std::string(DEVCERT_DIR) + "/partner-client.key") + " monitor 9P.NEW >" +
                           quoted(watched) + " 2>&1 &")
                              .c_str()),
              0);
    ASSERT_TRUE(eventually([&] { return readFile(watched) == "STATUS 9P.NEW 1 0/0\n"; }, 60))
        << readFile(watched);
    const size_t asked = bgsRequests("InstallStatusInfoReq").size();
    startBgs(bgsPort, {installInfo("new-game", "Offer.New", 5), installInfo("ready-game", "Offer.Ready", 0)});
    EXPECT_TRUE(eventually([&] {
        return readFile(watched) == "STATUS 9P.NEW 1 0/0\nSTATUS 9P.NEW 10 0/0\n";
    })) << readFile(watched);
    EXPECT_TRUE(eventually([&] { return call("state", "9P.NEW") == "STATE 10"; })) << log();
    EXPECT_TRUE(eventually([&] { return call("state", "9P.READY") == "STATE 1"; }));
    EXPECT_GT(bgsRequests("InstallStatusInfoReq").size(), asked);
    EXPECT_EQ(call("launch", "partner-a", "9P.NEW"), "OK 0 launch requested");
    EXPECT_EQ(call("launch", "partner-a", "9P.READY"), "OK -1006 content not in a launchable state");
}

// A send the background service fails, or does not answer in time, is reported as such; the
// program goes on serving.
TEST_F(InstallRoad, BackgroundServiceFaultsAnswerMinus1001) {
    run();
    const std::string unreachable = "OK -1001 error communicating with background service";
    ASSERT_TRUE(bgsCommand({{"cmd", "fail"}, {"type", "InstallGameReq"}, {"count", 1}}));
    EXPECT_EQ(call("install", "partner-a", "9P.NEW"), unreachable) << log();
    ASSERT_TRUE(bgsCommand({{"cmd", "hold"}, {"type", "LaunchGameReq"}, {"count", 1}, {"seconds", 20}}));
    EXPECT_EQ(call("launch", "partner-a", "9P.READY"), unreachable);
    ASSERT_TRUE(bgsCommand({{"cmd", "fail"}, {"type", "LaunchClientReq"}, {"count", 1}}));
    EXPECT_EQ(call("opendesktop", "partner-a"), unreachable);
    EXPECT_EQ(call("echo", "still here"), "OK 0 still here");
    EXPECT_EQ(call("install", "partner-a", "9P.NEW"), "OK 0 Install request received");
    EXPECT_EQ(call("opendesktop", "partner-a"), "OK 0 Open desktop client requested");
    EXPECT_EQ(bgsRequests("InstallGameReq").size(), 2u);
    EXPECT_EQ(identityRequests("/connect/linking/ondevice", true).size(), 1u);
}

// AccountLink always signs in anew: silently through the bridge's own device-linking call, or
// through the linking page.
TEST_F(InstallRoad, AccountLinkSilentAndThroughThePage) {
    run();
    EXPECT_EQ(call("silentlink", "partner-s"), "OK 1 account link established") << log();
    const std::vector<json> linked = identityRequests("/connect/linking/ondevice", false);
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0]["headers"].value("xbox_pc_token", ""), "partner-s");
    EXPECT_EQ(linked[0]["query"].value("external_party", ""), "xbox");
    EXPECT_TRUE(identityRequests("/connect/linking/ondevice", true).empty());
    // The silently linked user installs without a page.
    EXPECT_EQ(call("install", "partner-s", "9P.NEW"), "OK 0 Install request received");
    EXPECT_TRUE(identityRequests("/connect/linking/ondevice", true).empty());

    EXPECT_EQ(call("accountlink", "partner-p"), "OK 1 account link established");
    EXPECT_EQ(call("accountlink", "partner-p"), "OK 1 account link established");
    const std::vector<json> pages = identityRequests("/connect/linking/ondevice", true);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1]["query"].value("xbox_pc_token", ""), "partner-p");
    EXPECT_EQ(identityRequests("/connect/linking/ondevice", false).size(), 1u);
}

// A failing, slow or confused identity service fails the call it serves; the next call works.
TEST_F(InstallRoad, IdentityFaultsFailTheCallAndTheProgramKeepsServing) {
    run();
    struct Case {
        const char* path;
        json reply;
        const char* action;
        const char* failure;
    };
    const std::string authFailed = "OK -1000 authentication failed";
    const Case cases[] = {
        {"/connect/auth", {{"status", 500}}, "install", "OK -1000 authentication failed"},
        {"/connect/auth",
         {{"status", 200}, {"body", "{not json"}, {"headers", {{"X-Garbage", "1"}}}},
         "install",
         "OK -1000 authentication failed"},
        // Past the bridge's 30 s limit for an identity request.
        {"/connect/auth",
         {{"delay_ms", 40000}, {"silent", true}},
         "install",
         "OK -1000 authentication failed"},
        {"/connect/token", {{"status", 500}}, "install", "OK -1000 authentication failed"},
        {"/connect/linking/ondevice", {{"status", 500}}, "silentlink", "OK -1000 authentication failed"},
        {"/connect/linking/ondevice",
         {{"status", 302}, {"headers", {{"Location", "qrc:///x#nothing=1"}}}},
         "silentlink",
         "OK -1000 authentication failed"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.reply.dump());
        // A token of its own each time, so that every case signs in from the start.
        const std::string token = "partner-" + std::to_string(++round);
        ASSERT_TRUE(queueReplies(c.path, json::array({c.reply})));
        EXPECT_EQ(call(c.action, token, "9P.NEW"), c.failure) << log();
        EXPECT_EQ(call("echo", "serving"), "OK 0 serving");
        const std::string healthy = std::string(c.action) == "install" ? "OK 0 Install request received"
                                                                       : "OK 1 account link established";
        EXPECT_EQ(call(c.action, token, "9P.NEW"), healthy);
    }
}

// An identity request still in flight when the program is stopped ends as any aborted request does,
// with its WARN line, before the program exits.
TEST_F(InstallRoad, StoppingAbortsAnIdentityRequestInFlight) {
    run();
    ASSERT_TRUE(queueReplies("/connect/auth", json::array({{{"delay_ms", 40000}, {"silent", true}}})));
    std::string reply;
    std::thread partner([&] { reply = call("install", "partner-a", "9P.NEW"); });
    const bool held = eventually([&] { return identityRequests("/connect/auth", false).size() == 1; });
    kill(pid, SIGTERM);
    // Only that it ended: after a web page the leak checker may report blocks of a library that was
    // unloaded before exit.
    const int code = waitForExit();
    partner.join();
    ASSERT_TRUE(held) << log();
    EXPECT_NE(code, 999);
    EXPECT_NE(reply.rfind("OK 0", 0), 0u);
    // The HTTP client's stop aborts the request still in flight, which logs its failure.
    const std::string text = log();
    const size_t stopping = text.find("Uninitializing Http Service");
    ASSERT_NE(stopping, std::string::npos) << text;
    EXPECT_NE(text.find("HttpRequest send failed", stopping), std::string::npos) << text;
}

// The remember-me cookie that the sign-in page set survives a restart: the next run's sign-in page
// is asked with it.
TEST_F(InstallRoad, RestartKeepsTheRememberedSignIn) {
    run();
    EXPECT_EQ(call("install", "partner-a", "9P.NEW"), "OK 0 Install request received") << log();
    const std::string cookieFile = commandOutput("find " + quoted(dir.file("home")) + " -name cookie.ini");
    ASSERT_FALSE(cookieFile.empty()) << log();
    EXPECT_NE(readFile(cookieFile.substr(0, cookieFile.find('\n'))).find("remember_me"), std::string::npos);
    EXPECT_EQ(call("hangup"), "OK 0 Shutdown request received");
    // Only that it ended: after a web page the leak checker may report blocks of a library that was
    // unloaded before exit, which no suppression can name (the exit code is checked without pages).
    ASSERT_NE(waitForExit(), 999);
    const size_t firstRunPages = identityRequests("/connect/linking/ondevice", true).size();
    ASSERT_EQ(firstRunPages, 1u);

    exited = false;
    run();
    EXPECT_EQ(call("install", "partner-a", "9P.NEW"), "OK 0 Install request received") << log();
    const std::vector<json> pages = identityRequests("/connect/linking/ondevice", true);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]["headers"].value("cookie", ""), "");
    EXPECT_NE(pages[1]["headers"].value("cookie", "").find("remember_me=keep-"), std::string::npos);
}

// The desktop session ends under the program (its X server killed) at each step of a partner's
// sign-in: the program ends in order within a few seconds (the bound here is only an upper one,
// below the last-resort end after 30 s), on the main thread, with its last line written and what
// it saved kept.
TEST_F(InstallRoad, LosingTheDisplayEndsTheProgramAtEveryStepOfASignIn) {
    enum class Step { NoSignIn, PageOpen, CodeExchange, AfterAccountLink };
    struct Case {
        Step step;
        const char* name;
    };
    const Case cases[] = {{Step::NoSignIn, "no sign-in"},
                          {Step::PageOpen, "sign-in page open"},
                          {Step::CodeExchange, "code exchange"},
                          {Step::AfterAccountLink, "right after an AccountLink"}};
    captureStderr = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vyx::test::XvfbServer x;
        ownDisplay = x.start("1280x1024x24");
        ASSERT_FALSE(ownDisplay.empty()) << "cannot start Xvfb";
        exited = false;
        (void)runQuietly("rm -rf " + quoted(dir.file("home")));
        run();
        std::string reply;
        std::thread partner;
        if (c.step == Step::PageOpen || c.step == Step::CodeExchange) {
            // The step is held at the identity service while the display goes.
            const char* held = c.step == Step::PageOpen ? "/connect/linking/ondevice" : "/connect/token";
            const bool pages = c.step == Step::PageOpen;
            const size_t before = identityRequests(held, pages).size();
            ASSERT_TRUE(queueReplies(held, json::array({{{"delay_ms", 60000}}})));
            partner = std::thread([&] { reply = call("accountlink", "partner-lost"); });
            ASSERT_TRUE(eventually([&] { return identityRequests(held, pages).size() > before; }, 120))
                << log();
        } else if (c.step == Step::AfterAccountLink) {
            ASSERT_EQ(call("accountlink", "partner-lost"), "OK 1 account link established") << log();
        }
        const auto lost = std::chrono::steady_clock::now();
        x.stop(SIGKILL);
        const int code = waitForExit();
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost);
        if (partner.joinable()) {
            partner.join();
        }
        EXPECT_EQ(code, 0) << standardError();
        EXPECT_LT(tookMs.count(), 20000);
        std::printf("%s: ended %lld ms after the display was lost\n", c.name,
                    static_cast<long long>(tookMs.count()));
        const std::string text = log();
        const size_t warned = text.find("The connection to the display was lost; shutting down");
        const size_t stopped = text.find("Servers stopped; the program ends with 0");
        ASSERT_NE(warned, std::string::npos) << text;
        ASSERT_NE(stopped, std::string::npos) << text;
        EXPECT_LT(warned, stopped);
        EXPECT_LT(text.find("Ipc Server stopping"), stopped);
        EXPECT_EQ(text.find("did not stop the servers in time"), std::string::npos);
        EXPECT_NE(reply.rfind("OK 1", 0), 0u) << reply;
        if (c.step == Step::AfterAccountLink) {
            // The remembered sign-in that the AccountLink saved is kept.
            const std::string cookieFile =
                commandOutput("find " + quoted(dir.file("home")) + " -name cookie.ini");
            ASSERT_FALSE(cookieFile.empty());
            EXPECT_NE(readFile(cookieFile.substr(0, cookieFile.find('\n'))).find("remember_me"),
                      std::string::npos);
        }
        const std::string errors = standardError();
        for (const char* bad : {"AddressSanitizer", "runtime error", "ThreadSanitizer"}) {
            EXPECT_EQ(errors.find(bad), std::string::npos) << bad << "\n" << errors;
        }
    }
}

// The value of `name` in a form-encoded body ("" when missing).
std::string formValue(const std::string& body, const std::string& name) {
    std::istringstream fields(body);
    std::string field;
    while (std::getline(fields, field, '&')) {
        if (field.rfind(name + "=", 0) == 0) {
            return field.substr(name.size() + 1);
        }
    }
    return std::string();
}

// Every step of a sign-in belongs to the partner call it serves. A partner killed while the token
// endpoint holds its code exchange (the answer 7 s or 12 s late), or while its authorization code is
// fetched, takes that request with it at once; the next partner gets a sign-in of its own (its own
// page's code exchanged, its own token used) and never the departed partner's late answer.
TEST_F(InstallRoad, APartnerKilledDuringItsSignInTakesItsRequestsWithIt) {
    run();
    struct Case {
        const char* path; // the held request
        int delayMs;
    };
    const Case cases[] = {{"/connect/token", 7000}, {"/connect/token", 12000}, {"/connect/auth", 20000}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.delayMs));
        ++round;
        const std::string first = "partner-" + std::to_string(round) + "-leaves";
        const std::string second = "partner-" + std::to_string(round) + "-stays";
        const size_t before = identityRequests(c.path, false).size();
        ASSERT_TRUE(queueReplies(c.path, json::array({{{"delay_ms", c.delayMs}}})));

        // The first partner as a process of its own, killed while its request is held.
        std::vector<std::string> args = {"/usr/bin/python3",
                                         PORTAVO_CLIENT_SCRIPT,
                                         PORTAVO_STUBS_DIR,
                                         std::to_string(grpcPort),
                                         std::string(DEVCERT_DIR) + "/portavo-server.pem",
                                         std::string(DEVCERT_DIR) + "/partner-client.crt",
                                         std::string(DEVCERT_DIR) + "/partner-client.key",
                                         "install",
                                         first,
                                         "9P.NEW"};
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t partner = -1;
        const int spawned = posix_spawn(&partner, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        const bool held = eventually([&] { return identityRequests(c.path, false).size() > before; });
        kill(partner, SIGKILL);
        waitpid(partner, nullptr, 0);
        ASSERT_TRUE(held) << log();

        EXPECT_EQ(call("install", second, "9P.NEW"), "OK 0 Install request received") << log();

        // The held request was closed by the program, unanswered, before the next sign-in began.
        json heldRequest;
        ASSERT_TRUE(eventually(
            [&] {
                heldRequest = identityRequests(c.path, false)[before];
                return heldRequest.contains("abandoned_seq");
            },
            30))
            << heldRequest.dump();
        EXPECT_FALSE(heldRequest.contains("access_token"));
        json secondPage;
        for (const json& page : identityRequests("/connect/linking/ondevice", true)) {
            if (page["query"].value("xbox_pc_token", "") == second) {
                secondPage = page;
            }
        }
        ASSERT_TRUE(secondPage.is_object()) << "no sign-in page for the second partner";
        EXPECT_LT(heldRequest.value("abandoned_seq", 0), secondPage.value("seq", 0));

        // The second partner's own page code was exchanged, and its token fetched the code it used.
        json secondExchange;
        for (const json& exchange : identityRequests("/connect/token", false)) {
            if (formValue(exchange.value("body", ""), "code") == secondPage.value("code", "-")) {
                secondExchange = exchange;
            }
        }
        ASSERT_TRUE(secondExchange.is_object()) << "the second partner's code was never exchanged";
        const std::string token = secondExchange.value("access_token", "");
        ASSERT_FALSE(token.empty());
        const std::vector<json> codes = identityRequests("/connect/auth", false);
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.back()["query"].value("access_token", ""), token);
        EXPECT_GT(codes.back().value("seq", 0), secondExchange.value("seq", 0));
    }
    EXPECT_EQ(call("echo", "serving"), "OK 0 serving");
    // No remember-me cookie was there at start: nothing about one is logged.
    EXPECT_EQ(log().find("Rememberme"), std::string::npos) << log();
}

// The request log of a whole Install road: one line when each call arrives and one when it is
// answered, with method, id, code and duration, and never the partner's token.
TEST_F(InstallRoad, EveryCallIsLoggedWhenItArrivesAndWhenItIsAnswered) {
    run();
    EXPECT_EQ(call("install", "partner-logged-token", "9P.NEW"), "OK 0 Install request received") << log();
    EXPECT_EQ(call("install", "partner-logged-token", "9P.UNMAPPED"), "OK -1005 Unrecognized Content ID");
    const std::string text = log();
    const auto lineWith = [&](const std::string& a, const std::string& b) {
        std::istringstream lines(text);
        std::string line;
        std::vector<std::string> found;
        while (std::getline(lines, line)) {
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    };
    const std::vector<std::string> received = lineWith("\tINFO ", " Install received");
    const std::vector<std::string> answered = lineWith("\tINFO ", " Install answered with code ");
    ASSERT_EQ(received.size(), 2u) << text;
    ASSERT_EQ(answered.size(), 2u) << text;
    EXPECT_NE(answered[0].find(" answered with code 0 after "), std::string::npos) << answered[0];
    EXPECT_NE(answered[1].find(" answered with code -1005 after "), std::string::npos) << answered[1];
    for (size_t i = 0; i < 2; ++i) {
        // The same request id on both lines of a call.
        const size_t at = received[i].find("Request ");
        ASSERT_NE(at, std::string::npos);
        const std::string id = received[i].substr(at, received[i].find(" Install") - at);
        EXPECT_NE(answered[i].find(id + " Install answered"), std::string::npos)
            << id << " / " << answered[i];
        EXPECT_NE(answered[i].find(" ms"), std::string::npos);
    }
    EXPECT_EQ(lineWith("Request ", " Echo received").size(), lineWith("Request ", " Echo answered").size());
    EXPECT_EQ(text.find("partner-logged-token"), std::string::npos);
}

// A sign-in that cannot go on answers the partner -1000 at once instead of after the sign-in bound,
// and one WARN line in the log says why.
TEST(PromptAnswers, ASignInThatCannotProceedAnswersMinus1000WithItsReason) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
    struct Case {
        const char* name;
        std::string loginUrl;
        const char* action;
        std::string warning;
    };
    const Case cases[] = {
        {"no identity address", "", "install",
         "Sign-in cannot start: no identity service address is configured (app.login.url)"},
        {"identity refusing connections", refused, "silentlink",
         " url=" + refused + "/connect/linking/ondevice status="},
        {"page host unreachable", refused, "install",
         "Sign-in page could not be loaded: " + refused + "/connect/linking/ondevice ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance portavo;
        portavo.prepare();
        const uint16_t port = freeLoopbackPort();
        portavo.install("grpcPort = " + std::to_string(port),
                        "clientId = \"" + std::string(kClientId) + "\"\nlogin.url = \"" + c.loginUrl + "\"\n",
                        "[pcSign]\nencryptedV1 = \"" + encryptedSecret(kSecretV1) + "\"\nencryptedV2 = \"" +
                            encryptedSecret(kSecretV2) + "\"\n");
        portavo.start();
        ASSERT_TRUE(portavo.logShows("Portavo Server started")) << portavo.log();
        ASSERT_EQ(portavo.client(port, Instance::Cert::Partner, "ready"), "OK 0 ready") << portavo.log();
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(portavo.client(port, Instance::Cert::Partner, c.action, "partner-token", "9P.NEW"),
                  "OK -1000 authentication failed")
            << portavo.log();
        // Far below the five-minute bound of a page that waits for the user; generous, because the
        // first page starts the web engine, which takes a while in a sanitized build under load.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
        const std::string text = portavo.log();
        const size_t at = text.find(c.warning);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.rfind("\tWARN ", at), std::string::npos);
        EXPECT_GT(text.rfind("\tWARN ", at), text.rfind('\n', at)) << "not a WARN line";
        EXPECT_EQ(text.find("partner-token"), std::string::npos);
        EXPECT_EQ(text.find("msg= "), std::string::npos) << "a failure without its reason";
        // The program goes on serving.
        EXPECT_EQ(portavo.client(port, Instance::Cert::Partner, "echo", "still here"), "OK 0 still here");
    }
}

// Started with nothing configured, the program says in INFO lines what is off; the only WARN or
// ERROR lines are those about the absent background service, and standard error stays empty.
TEST(QuietStart, NothingConfiguredGivesNoWarningAndNothingOnStandardError) {
    Instance portavo;
    portavo.prepare();
    portavo.captureStderr = true;
    const uint16_t port = freeLoopbackPort();
    portavo.install("grpcPort = " + std::to_string(port));
    portavo.start();
    ASSERT_TRUE(portavo.logShows("Portavo Server started")) << portavo.log();
    ASSERT_EQ(portavo.client(port, Instance::Cert::Partner, "ready"), "OK 0 ready") << portavo.log();
    EXPECT_EQ(portavo.client(port, Instance::Cert::Partner, "echo", "hello"), "OK 0 hello");
    EXPECT_EQ(portavo.client(port, Instance::Cert::Partner, "state", "9P.NEW"), "NONE");
    EXPECT_EQ(portavo.client(port, Instance::Cert::Partner, "hangup"), "OK 0 Shutdown request received");
    EXPECT_EQ(portavo.waitForExit(), 0);
    const std::string text = portavo.log();
    for (const char* off :
         {"[Telemetry] No Vorn address", "[Telemetry] No SKELL address", "GraphQL service has no address",
          "Identity service has no address", "No offer map address"}) {
        EXPECT_NE(text.find(off), std::string::npos) << off;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const bool loud = line.find("\tWARN ") != std::string::npos ||
                          line.find("\tERROR ") != std::string::npos ||
                          line.find("\tFATAL ") != std::string::npos;
        if (loud) {
            // The game client and its background service: not installed, not there, the calls it missed.
            const bool aboutTheService = line.find("ackground") != std::string::npos ||
                                         line.find("Pallack\\ClientPath") != std::string::npos ||
                                         line.find("SCM") != std::string::npos ||
                                         line.find("vyx.services.ipc.") != std::string::npos;
            EXPECT_TRUE(aboutTheService) << line;
        }
        EXPECT_EQ(line.find("\\x0A"), std::string::npos) << line;
    }
    EXPECT_EQ(portavo.standardError(), "");
}

} // namespace
